#pragma once
// Packets: an 8-byte little-endian payload length, then the payload. Used on the local socket and on the
// media generator's standard streams.
//
//   auto payload = co_await holdkit::pipes::read_packet(socket);        // any Asio stream
//   auto written = co_await holdkit::pipes::write_packet(socket, bytes);
//   auto request = holdkit::pipes::blocking::read_packet(STDIN_FILENO); // plain descriptors

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace holdkit::pipes {

// The largest payload length a reader accepts; writers do not check it.
inline constexpr std::uint64_t MAX_PACKET_SIZE = 1048576;
inline constexpr std::size_t PACKET_HEADER_SIZE = 8;

using Payload = std::vector<std::uint8_t>;
using PacketHeader = std::array<std::uint8_t, PACKET_HEADER_SIZE>;

PacketHeader encode_packet_length(std::uint64_t length) noexcept;
std::uint64_t decode_packet_length(const PacketHeader& header) noexcept;

// The framing's own failures.
IoError header_eof_error();                            // "unexpected end of file"
IoError payload_eof_error();                           // "early eof"
IoError oversized_packet_error(std::uint64_t length);  // "Size is suspiciously big: ..."
IoError write_zero_error();                            // "write zero"

// Refuses a length above MAX_PACKET_SIZE, before anything is allocated for it.
Result<void, IoError> check_packet_length(std::uint64_t length);

template <class S>
concept AsyncReadStream = requires(S& stream, asio::mutable_buffer buffer) {
    stream.get_executor();
    stream.async_read_some(buffer, asio::use_awaitable);
};
template <class S>
concept AsyncWriteStream = requires(S& stream, asio::const_buffer buffer) {
    stream.get_executor();
    stream.async_write_some(buffer, asio::use_awaitable);
};

namespace detail {
inline constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Reads into `buffer` until it is full or the stream ends; gives the number of bytes that came in.
// Never asks the stream for more than the buffer holds.
template <AsyncReadStream Stream>
asio::awaitable<Result<std::size_t, IoError>> read_until_full(Stream& stream, asio::mutable_buffer buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto [ec, count] = co_await stream.async_read_some(buffer + filled, as_tuple_awaitable);
        filled += count;
        if (ec == asio::error::eof) break;
        if (ec) co_return Err{IoError::from_error_code(ec)};
        if (count == 0) break;
    }
    co_return filled;
}

// Writes all of `buffer`, continuing over short writes; a write that takes nothing gives `zero_write`.
template <AsyncWriteStream Stream>
asio::awaitable<Result<void, IoError>> write_all(Stream& stream, asio::const_buffer buffer,
                                                 IoError (*zero_write)()) {
    while (buffer.size() > 0) {
        auto [ec, count] = co_await stream.async_write_some(buffer, as_tuple_awaitable);
        if (ec) co_return Err{IoError::from_error_code(ec)};
        if (count == 0) co_return Err{zero_write()};
        buffer += count;
    }
    co_return Result<void, IoError>{};
}
}  // namespace detail

// Reads one whole packet and gives its payload; the stream is left right after it.
template <AsyncReadStream Stream>
asio::awaitable<Result<Payload, IoError>> read_packet(Stream& stream) {
    PacketHeader header{};
    auto header_read = co_await detail::read_until_full(stream, asio::buffer(header));
    if (!header_read) co_return Err{std::move(header_read).error()};
    if (*header_read < header.size()) co_return Err{header_eof_error()};

    const std::uint64_t length = decode_packet_length(header);
    if (auto checked = check_packet_length(length); !checked) co_return Err{std::move(checked).error()};

    Payload payload(static_cast<std::size_t>(length));
    if (payload.empty()) co_return payload;
    auto payload_read = co_await detail::read_until_full(stream, asio::buffer(payload));
    if (!payload_read) co_return Err{std::move(payload_read).error()};
    if (*payload_read < payload.size()) co_return Err{payload_eof_error()};
    co_return payload;
}

// Writes one packet. Asio streams hold no buffered bytes, so there is nothing to flush afterwards.
template <AsyncWriteStream Stream>
asio::awaitable<Result<void, IoError>> write_packet(Stream& stream, std::span<const std::uint8_t> payload) {
    const PacketHeader header = encode_packet_length(payload.size());
    auto header_written = co_await detail::write_all(stream, asio::buffer(header), &write_zero_error);
    if (!header_written) co_return header_written;
    co_return co_await detail::write_all(stream, asio::buffer(payload.data(), payload.size()), &write_zero_error);
}

// The same framing with plain blocking calls on file descriptors (the media generator's standard
// streams). Interrupted calls are resumed.
namespace blocking {
Result<Payload, IoError> read_packet(int fd);
Result<void, IoError> write_packet(int fd, std::span<const std::uint8_t> payload);
}  // namespace blocking

}  // namespace holdkit::pipes
