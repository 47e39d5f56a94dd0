// Reads packets from arbitrary bytes, delivered in chunks of a size the input chooses, and checks that
// the reader keeps to its packet boundaries and that chunking never changes what it reads.
#include "holdkit/pipes/packet.hpp"

#include "../holdkit/tests/packet_test_stream.hpp"

#include <cstdlib>
#include <string>

namespace {
struct Outcome {
    std::vector<holdkit::pipes::Payload> packets;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome read_all(const std::vector<std::uint8_t>& input, std::size_t chunk) {
    asio::io_context context;
    holdkit::testing::ChunkedStream stream(context.get_executor(), input, chunk);
    Outcome outcome;
    for (;;) {
        const std::size_t before = stream.consumed();
        auto read = holdkit::testing::run_awaitable(context, holdkit::pipes::read_packet(stream));
        if (!read) std::abort();  // the reader hung
        if (!*read) {
            outcome.error = read->error().debug();
            if (read->error().kind() == holdkit::IoErrorKind::InvalidData && stream.consumed() != before + 8) std::abort();
            if (stream.consumed() > input.size()) std::abort();
            return outcome;
        }
        const auto& payload = **read;
        if (payload.size() > holdkit::pipes::MAX_PACKET_SIZE) std::abort();
        if (stream.consumed() != before + 8 + payload.size()) std::abort();
        outcome.packets.push_back(payload);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} % 16 + 1;
    const std::vector<std::uint8_t> input(data + 1, data + size);
    if (read_all(input, chunk) != read_all(input, holdkit::testing::kUnlimited)) std::abort();
    return 0;
}
