/*
 * Frames byte payloads on a file descriptor as packets: a fixed-size header holding the payload
 * length least significant byte first, followed by the payload. The blocking reader fills the
 * header, rejects lengths above MAX_PACKET_SIZE before allocating anything, then fills the
 * payload; the writer sends the header and then the payload, looping over short writes and EINTR.
 * Input that ends partway through a header or a payload is reported as UnexpectedEof, with
 * different messages for the two cases.
 */
#include "holdkit/pipes/packet.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace holdkit::pipes {

PacketHeader encode_packet_length(std::uint64_t length) noexcept {
    PacketHeader header{};
    // Byte i holds bits 8i to 8i+7 of the length, so 258 is encoded as 0x02, 0x01 followed by zero
    // bytes.
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return header;
}

std::uint64_t decode_packet_length(const PacketHeader& header) noexcept {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < header.size(); ++i) length |= std::uint64_t{header[i]} << (8 * i);
    return length;
}

// A descriptor that ends before any header byte also gets this error, so a peer closing between
// packets reads as UnexpectedEof.
IoError header_eof_error() { return IoError::from_kind(IoErrorKind::UnexpectedEof); }
IoError payload_eof_error() { return IoError::custom(IoErrorKind::UnexpectedEof, "early eof"); }
IoError write_zero_error() { return IoError::from_kind(IoErrorKind::WriteZero); }

IoError oversized_packet_error(std::uint64_t length) {
    return IoError::custom(IoErrorKind::InvalidData, "Size is suspiciously big: " + std::to_string(length) +
                                                         ". Limit is " + std::to_string(MAX_PACKET_SIZE) +
                                                         " bytes");
}

Result<void, IoError> check_packet_length(std::uint64_t length) {
    // Checked before the payload buffer is sized, so a corrupt length never triggers a huge
    // allocation.
    if (length > MAX_PACKET_SIZE) return Err{oversized_packet_error(length)};
    return Ok;
}

namespace blocking {
namespace {
// Reads until `buffer` is full or the descriptor reports its end; gives the number of bytes read.
Result<std::size_t, IoError> read_until_full(int fd, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return Err{IoError::last_os_error()};
        }
        // A zero-byte read is end of input; the short count is returned and the caller decides
        // whether that is an error.
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t count = ::write(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return Err{IoError::last_os_error()};
        }
        // A write that accepts nothing would otherwise make this loop spin forever.
        if (count == 0) return Err{write_zero_error()};
        buffer = buffer.subspan(static_cast<std::size_t>(count));
    }
    return Ok;
}
}  // namespace

Result<Payload, IoError> read_packet(int fd) {
    PacketHeader header{};
    auto header_read = read_until_full(fd, header);
    if (!header_read) return Err{std::move(header_read).error()};
    if (*header_read < header.size()) return Err{header_eof_error()};

    const std::uint64_t length = decode_packet_length(header);
    if (auto checked = check_packet_length(length); !checked) return Err{std::move(checked).error()};

    // The buffer is sized to the checked length, and read_until_full fills it in place.
    Payload payload(static_cast<std::size_t>(length));
    auto payload_read = read_until_full(fd, payload);
    if (!payload_read) return Err{std::move(payload_read).error()};
    if (*payload_read < payload.size()) return Err{payload_eof_error()};
    return payload;
}

Result<void, IoError> write_packet(int fd, std::span<const std::uint8_t> payload) {
    const PacketHeader header = encode_packet_length(payload.size());
    // The payload is written only after the whole header has gone out, so a failure never leaves
    // payload bytes without their header.
    if (auto written = write_all(fd, header); !written) return written;
    return write_all(fd, payload);
}
}  // namespace blocking

}  // namespace holdkit::pipes
