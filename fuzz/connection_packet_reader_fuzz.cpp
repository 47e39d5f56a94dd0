// A client's arbitrary bytes, delivered in chunks of a size the input chooses and with one read failing
// where the input chooses, read through the connection's buffered packet reader: the same packets and
// the same closing error as the plain framing reads from them, the failed read's own error when the
// reading reaches it.
#include "failing_stream.hpp"

#include "frontend/connection/v1/packet_reader.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using fuzzing::FailingStream;
using fuzzing::ReadFailure;

struct Reading {
    std::vector<holdkit::pipes::Payload> packets;
    std::optional<holdkit::IoError> error;  // none when the reader hung
    bool failed = false;                    // whether the failing read was reached
    bool operator==(const Reading&) const = default;
};

// Reads packets with `next` until one fails.
template <class Next>
Reading read_with(asio::io_context& context, const FailingStream& stream, Next next) {
    Reading reading;
    for (;;) {
        auto read = holdkit::testing::run_awaitable(context, next());
        if (!read) break;
        if (!*read) {
            reading.error = std::move(*read).error();
            break;
        }
        reading.packets.push_back(std::move(**read));
    }
    reading.failed = stream.failed();
    return reading;
}

Reading read_through_connection(const std::vector<std::uint8_t>& input, std::size_t chunk,
                                const std::optional<ReadFailure>& failure) {
    asio::io_context context;
    auto stream = std::make_shared<FailingStream>(context.get_executor(), input, chunk, failure);
    mediahold::connection::v1::PacketReader<FailingStream> reader(stream);
    return read_with(context, *stream, [&] { return reader.next(); });
}

Reading read_plainly(const std::vector<std::uint8_t>& input, const std::optional<ReadFailure>& failure) {
    asio::io_context context;
    FailingStream stream(context.get_executor(), input, holdkit::testing::kUnlimited, failure);
    return read_with(context, stream, [&] { return holdkit::pipes::read_packet(stream); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 picks the read chunk, bytes 1 and 2 the failing read and its error; the rest is the stream.
    if (size < 3) return 0;
    const std::size_t chunk = std::size_t{data[0]} % 16 + 1;
    const auto failure = fuzzing::read_failure(data[1], data[2]);
    const std::vector<std::uint8_t> input(data + 3, data + size);
    const Reading expected = read_plainly(input, failure);
    if (!expected.error) std::abort();
    if (expected.failed && failure->error != asio::error::eof &&
        *expected.error != holdkit::IoError::from_error_code(failure->error))
        std::abort();
    if (read_through_connection(input, chunk, failure) != expected) std::abort();
    if (read_through_connection(input, holdkit::testing::kUnlimited, failure) != expected) std::abort();
    return 0;
}
