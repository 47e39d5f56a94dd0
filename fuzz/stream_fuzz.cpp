// One client stream as the media manager reads it: a handshake message, then packets until the stream
// fails or ends, delivered in chunks of a size the input chooses. The handshake reader takes exactly its
// 8 bytes and accepts only the three command words, the packet reader keeps to packet boundaries, and
// chunking never changes what is read.
#include "holdkit/display.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/version.hpp"

#include "../holdkit/tests/packet_test_stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHeaderSize = 8;

struct Outcome {
    std::string handshake;
    std::vector<holdkit::pipes::Payload> packets;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// The handshake's text, or none when the stream goes no further.
std::optional<std::string> read_handshake(asio::io_context& context, holdkit::testing::ChunkedStream& stream,
                                          const std::vector<std::uint8_t>& input, Outcome& outcome) {
    auto read = holdkit::testing::run_awaitable(context, holdkit::version::read_version_command(stream));
    if (!read) std::abort();  // the reader hung
    if (stream.consumed() > holdkit::version::VERSION_MESSAGE_SIZE) std::abort();
    if (!*read) {
        if ((read->error().io() != nullptr) != (input.size() < holdkit::version::VERSION_MESSAGE_SIZE)) std::abort();
        outcome.handshake = read->error().display();
        return std::nullopt;
    }
    if (stream.consumed() != holdkit::version::VERSION_MESSAGE_SIZE) std::abort();
    const auto& message = **read;
    const auto word = holdkit::version::command_word(message.command);
    if (!std::equal(word.begin(), word.end(), input.begin())) std::abort();
    if (message.version.major != input[5] || message.version.minor != input[6] || message.version.patch != input[7])
        std::abort();
    return holdkit::display::to_string(message.command) + " " + message.version.display();
}

Outcome read_all(const std::vector<std::uint8_t>& input, std::size_t chunk) {
    asio::io_context context;
    holdkit::testing::ChunkedStream stream(context.get_executor(), input, chunk);
    Outcome outcome;
    auto handshake = read_handshake(context, stream, input, outcome);
    if (!handshake) return outcome;
    outcome.handshake = *handshake;
    for (;;) {
        const std::size_t before = stream.consumed();
        auto read = holdkit::testing::run_awaitable(context, holdkit::pipes::read_packet(stream));
        if (!read) std::abort();
        if (!*read) {
            outcome.error = read->error().debug();
            if (read->error().kind() == holdkit::IoErrorKind::InvalidData && stream.consumed() != before + kHeaderSize)
                std::abort();
            if (stream.consumed() > input.size()) std::abort();
            return outcome;
        }
        const auto& payload = **read;
        if (payload.size() > holdkit::pipes::MAX_PACKET_SIZE) std::abort();
        if (stream.consumed() != before + kHeaderSize + payload.size()) std::abort();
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
