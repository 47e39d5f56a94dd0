// One client stream as the media manager reads it: a handshake message, then packets until the stream
// fails or ends, delivered in chunks of a size the input chooses, with one read failing where the
// input chooses. The handshake reader takes exactly its 8 bytes and accepts only the three command
// words, the packet reader keeps to packet boundaries, chunking never changes what is read, and a
// failed read ends the reading with its own error after nothing but packets the stream really held.
#include "failing_stream.hpp"

#include "holdkit/display.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/version.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using fuzzing::FailingStream;
using fuzzing::ReadFailure;

constexpr std::size_t kHeaderSize = 8;

struct Outcome {
    std::string handshake;
    std::vector<holdkit::pipes::Payload> packets;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// The error a failed read ends the reading with; the end of the stream is the framing's own.
std::optional<holdkit::IoError> injected(const FailingStream& stream, const std::optional<ReadFailure>& failure) {
    if (!stream.failed() || failure->error == asio::error::eof) return std::nullopt;
    return holdkit::IoError::from_error_code(failure->error);
}

// The handshake's text, or none when the stream goes no further.
std::optional<std::string> read_handshake(asio::io_context& context, FailingStream& stream,
                                          const std::vector<std::uint8_t>& input,
                                          const std::optional<ReadFailure>& failure, Outcome& outcome) {
    auto read = holdkit::testing::run_awaitable(context, holdkit::version::read_version_command(stream));
    if (!read) std::abort();  // the reader hung
    if (stream.consumed() > holdkit::version::VERSION_MESSAGE_SIZE) std::abort();
    const std::size_t reachable = failure ? std::min(input.size(), failure->offset) : input.size();
    if (!*read) {
        const auto* io = read->error().io();
        if ((io != nullptr) != (reachable < holdkit::version::VERSION_MESSAGE_SIZE)) std::abort();
        if (const auto error = injected(stream, failure); error && io->error != *error) std::abort();
        outcome.handshake = read->error().display();
        return std::nullopt;
    }
    if (stream.consumed() != holdkit::version::VERSION_MESSAGE_SIZE || stream.failed()) std::abort();
    const auto& message = **read;
    const auto word = holdkit::version::command_word(message.command);
    if (!std::equal(word.begin(), word.end(), input.begin())) std::abort();
    if (message.version.major != input[5] || message.version.minor != input[6] || message.version.patch != input[7])
        std::abort();
    return holdkit::display::to_string(message.command) + " " + message.version.display();
}

Outcome read_all(const std::vector<std::uint8_t>& input, std::size_t chunk, const std::optional<ReadFailure>& failure) {
    asio::io_context context;
    FailingStream stream(context.get_executor(), input, chunk, failure);
    Outcome outcome;
    auto handshake = read_handshake(context, stream, input, failure, outcome);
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
            if (const auto error = injected(stream, failure); error && read->error() != *error) std::abort();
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
    // Byte 0 picks the read chunk, bytes 1 and 2 the failing read and its error; the rest is the stream.
    if (size < 3) return 0;
    const std::size_t chunk = std::size_t{data[0]} % 16 + 1;
    const auto failure = fuzzing::read_failure(data[1], data[2]);
    const std::vector<std::uint8_t> input(data + 3, data + size);
    const Outcome outcome = read_all(input, chunk, failure);
    if (outcome != read_all(input, holdkit::testing::kUnlimited, failure)) std::abort();
    if (!failure) return 0;
    // A failing read cuts the reading short; it never changes what came before it.
    const Outcome clean = read_all(input, holdkit::testing::kUnlimited, std::nullopt);
    if (!outcome.error.empty() && outcome.handshake != clean.handshake) std::abort();
    if (outcome.packets.size() > clean.packets.size() ||
        !std::equal(outcome.packets.begin(), outcome.packets.end(), clean.packets.begin()))
        std::abort();
    return 0;
}
