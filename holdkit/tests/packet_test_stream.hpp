#pragma once
// An in-memory Asio stream whose reads and writes move at most a set number of bytes each, for the
// framing and handshake tests and fuzzers. Every completion is posted, as a real stream's would be.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace holdkit::testing {

inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

class ChunkedStream {
public:
    using executor_type = asio::any_io_executor;

    ChunkedStream(executor_type executor, std::vector<std::uint8_t> input, std::size_t read_chunk = kUnlimited,
                  std::size_t write_chunk = kUnlimited)
        : executor_(std::move(executor)), input_(std::move(input)), read_chunk_(read_chunk),
          write_chunk_(write_chunk) {}

    executor_type get_executor() const { return executor_; }

    // Bytes handed out so far; what a reader has not consumed is still in the stream.
    std::size_t consumed() const { return position_; }
    const std::vector<std::uint8_t>& written() const { return written_; }
    std::size_t read_calls() const { return read_calls_; }
    std::size_t write_calls() const { return write_calls_; }
    // The next read or write fails with this error.
    void fail_next_with(std::error_code ec) { failure_ = ec; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& target) {
                ++read_calls_;
                std::error_code ec;
                std::size_t count = 0;
                if (failure_) {
                    ec = *std::exchange(failure_, std::nullopt);
                } else if (asio::buffer_size(target) > 0) {
                    const std::size_t available = std::min(read_chunk_, input_.size() - position_);
                    count = asio::buffer_copy(target, asio::buffer(input_.data() + position_, available));
                    position_ += count;
                    if (count == 0) ec = asio::error::eof;
                }
                complete(std::move(handler), ec, count);
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& source) {
                ++write_calls_;
                std::error_code ec;
                std::size_t count = 0;
                if (failure_) {
                    ec = *std::exchange(failure_, std::nullopt);
                } else {
                    count = std::min(write_chunk_, asio::buffer_size(source));
                    const std::size_t start = written_.size();
                    written_.resize(start + count);
                    asio::buffer_copy(asio::buffer(written_.data() + start, count), source, count);
                }
                complete(std::move(handler), ec, count);
            },
            token, buffers);
    }

private:
    template <class Handler>
    void complete(Handler handler, std::error_code ec, std::size_t count) {
        auto executor = asio::get_associated_executor(handler, executor_);
        asio::post(executor, [handler = std::move(handler), ec, count]() mutable { std::move(handler)(ec, count); });
    }

    executor_type executor_;
    std::vector<std::uint8_t> input_;
    std::size_t position_ = 0;
    std::size_t read_chunk_;
    std::size_t write_chunk_;
    std::vector<std::uint8_t> written_;
    std::optional<std::error_code> failure_;
    std::size_t read_calls_ = 0;
    std::size_t write_calls_ = 0;
};

// Runs one coroutine to its end on `context` and gives its result; none when the loop ran out of work
// first (a hang on an in-memory stream shows as a failure, not a stalled test).
template <class T>
std::optional<T> run_awaitable(asio::io_context& context, asio::awaitable<T> task) {
    std::optional<T> out;
    bool finished = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&finished](std::exception_ptr error) {
            finished = true;
            if (error) std::rethrow_exception(error);
        });
    context.restart();
    while (!finished && context.run_one() > 0) {
    }
    context.poll();
    return out;
}

}  // namespace holdkit::testing
