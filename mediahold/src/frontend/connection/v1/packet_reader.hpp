#pragma once
// A client's packets read through one buffer.

#include "holdkit/io_error.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace mediahold::connection::v1 {

// Packets off the socket through one small buffer: a read takes whatever has arrived (up to
// kReadChunk bytes), so small packets that came in together cost one read. A payload larger than
// what is buffered is read straight into place, and grows only as its bytes arrive: a client that
// announces a large packet and sends little of it holds little memory. The framing and its errors
// are those of holdkit::pipes::read_packet.
template <holdkit::pipes::AsyncReadStream Stream>
class PacketReader {
public:
    explicit PacketReader(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<holdkit::Result<holdkit::pipes::Payload, holdkit::IoError>> next() {
        using holdkit::Err;
        namespace pipes = holdkit::pipes;
        auto filled = co_await fill(pipes::PACKET_HEADER_SIZE);
        if (!filled) co_return Err{std::move(filled).error()};
        if (available() < pipes::PACKET_HEADER_SIZE) co_return Err{pipes::header_eof_error()};
        pipes::PacketHeader header{};
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), header.size(), header.begin());
        begin_ += header.size();
        const std::uint64_t length = pipes::decode_packet_length(header);
        if (auto checked = pipes::check_packet_length(length); !checked) co_return Err{std::move(checked).error()};

        const auto size = static_cast<std::size_t>(length);
        std::size_t received = std::min(size, available());
        pipes::Payload payload(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                               buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + received));
        begin_ += received;
        while (received < size) {
            // Room for as much again as has come, so a large payload is copied a few times at most.
            payload.resize(std::min(size, std::max(kFirstPayloadGrowth, 2 * received)));
            auto [ec, count] = co_await stream_->async_read_some(asio::buffer(payload) + received,
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
            received += count;
            if (ec == asio::error::eof || (!ec && count == 0)) co_return Err{pipes::payload_eof_error()};
            if (ec) co_return Err{holdkit::IoError::from_error_code(ec)};
        }
        payload.resize(size);
        co_return payload;
    }

private:
    static constexpr std::size_t kReadChunk = 4096;
    static constexpr std::size_t kFirstPayloadGrowth = 16384;

    std::size_t available() const { return buffer_.size() - begin_; }

    // Reads until `wanted` bytes are buffered or the stream ends.
    asio::awaitable<holdkit::Result<void, holdkit::IoError>> fill(std::size_t wanted) {
        while (available() < wanted) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
            begin_ = 0;
            const std::size_t old_size = buffer_.size();
            buffer_.resize(old_size + kReadChunk);
            auto [ec, count] = co_await stream_->async_read_some(asio::buffer(buffer_.data() + old_size, kReadChunk),
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
            buffer_.resize(old_size + count);
            if (ec == asio::error::eof || (!ec && count == 0)) break;
            if (ec) co_return holdkit::Err{holdkit::IoError::from_error_code(ec)};
        }
        co_return holdkit::Result<void, holdkit::IoError>{};
    }

    std::shared_ptr<Stream> stream_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
};

}  // namespace mediahold::connection::v1
