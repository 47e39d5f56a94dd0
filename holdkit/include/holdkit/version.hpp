#pragma once
// The 8-byte version handshake that opens every local-socket connection, before any packet:
// a 5-byte command word ("mmver", "mmvac", "mmvna") and the major, minor and patch bytes.

#include "holdkit/io_error.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

namespace holdkit::version {

inline constexpr std::size_t VERSION_MESSAGE_SIZE = 8;

using CommandWord = std::array<std::uint8_t, 5>;
using VersionMessageBytes = std::array<std::uint8_t, VERSION_MESSAGE_SIZE>;

struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    // Version { 1.0.0 }
    std::string display() const;
    friend bool operator==(const Version&, const Version&) = default;
};

enum class VersionCommand : std::uint8_t {
    Ver = 0,      // "mmver": the client's offer
    VerAck = 1,   // "mmvac": offer accepted
    VerNack = 2,  // "mmvna": offer refused
};

CommandWord command_word(VersionCommand command);
std::optional<VersionCommand> parse_command_word(const CommandWord& word);

// Why a handshake message could not be read or written.
class VersionError {
public:
    struct InvalidCommand {
        CommandWord received;
        friend bool operator==(const InvalidCommand&, const InvalidCommand&) = default;
    };
    struct Io {
        IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };

    VersionError(InvalidCommand e) : value_(std::move(e)) {}
    VersionError(Io e) : value_(std::move(e)) {}

    const InvalidCommand* invalid_command() const { return std::get_if<InvalidCommand>(&value_); }
    const Io* io() const { return std::get_if<Io>(&value_); }

    // "Invalid command: [77, 77, 86, 69, 82]" or "IO error: early eof"
    std::string display() const;
    friend bool operator==(const VersionError&, const VersionError&) = default;

private:
    std::variant<InvalidCommand, Io> value_;
};

struct VersionMessage {
    VersionCommand command;
    Version version;
    friend bool operator==(const VersionMessage&, const VersionMessage&) = default;
};

VersionMessageBytes encode_version_message(VersionCommand command, Version version);
// Decodes 8 received bytes; the command word is the only thing that can be wrong.
Result<VersionMessage, VersionError> decode_version_message(const VersionMessageBytes& bytes);

// "Ver (mmver: [109, 109, 118, 101, 114])"
void display_write(std::string& out, VersionCommand command);
void debug_write(std::string& out, VersionCommand command);
void debug_write(std::string& out, const Version& version);
void debug_write(std::string& out, const VersionError& error);

// Reads exactly one 8-byte handshake message and nothing after it, so a client's first packet stays in
// the stream. A stream that ends within the 8 bytes fails with Io whatever its first bytes were.
template <pipes::AsyncReadStream Stream>
asio::awaitable<Result<VersionMessage, VersionError>> read_version_command(Stream& stream) {
    VersionMessageBytes bytes{};
    auto word = co_await pipes::detail::read_until_full(stream, asio::buffer(bytes.data(), 5));
    if (!word) co_return Err{VersionError::Io{std::move(word).error()}};
    if (*word < 5) co_return Err{VersionError::Io{pipes::payload_eof_error()}};

    auto numbers = co_await pipes::detail::read_until_full(stream, asio::buffer(bytes.data() + 5, 3));
    if (!numbers) co_return Err{VersionError::Io{std::move(numbers).error()}};
    if (*numbers < 3) co_return Err{VersionError::Io{pipes::header_eof_error()}};

    co_return decode_version_message(bytes);
}

IoError version_write_zero_error();  // "failed to write the buffered data"

// Writes one handshake message; the 8 bytes go out in one write unless the stream takes fewer.
template <pipes::AsyncWriteStream Stream>
asio::awaitable<Result<void, VersionError>> write_version_command(Stream& stream, VersionCommand command,
                                                                  Version version) {
    const VersionMessageBytes bytes = encode_version_message(command, version);
    auto written = co_await pipes::detail::write_all(stream, asio::buffer(bytes), &version_write_zero_error);
    if (!written) co_return Err{VersionError::Io{std::move(written).error()}};
    co_return Result<void, VersionError>{};
}

}  // namespace holdkit::version
