#pragma once
// The stream fuzzers' input stream: the input's bytes in chunks, with one read failing where the input
// says. The failure is tied to a byte, not to a read number: the read that would deliver byte
// `offset` gets the error instead, after every byte before it has come in. So the failure lands in
// the same place however the reads are chunked, and differently chunked readings stay comparable.

#include "../holdkit/tests/packet_test_stream.hpp"

#include <asio/error.hpp>

#include <cstdint>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace fuzzing {

struct ReadFailure {
    std::size_t offset = 0;
    std::error_code error;
};

// Two input bytes pick the failure: where it lands, and which error (or none).
inline std::optional<ReadFailure> read_failure(std::uint8_t where, std::uint8_t which) {
    static const std::error_code errors[] = {
        asio::error::eof,          asio::error::connection_reset, asio::error::broken_pipe,
        asio::error::operation_aborted, asio::error::timed_out,   asio::error::would_block,
        asio::error::interrupted,  asio::error::no_buffer_space,  asio::error::bad_descriptor,
        asio::error::not_connected, std::make_error_code(std::errc::io_error),
    };
    if (which % (std::size(errors) + 1) == 0) return std::nullopt;
    return ReadFailure{where, errors[which % (std::size(errors) + 1) - 1]};
}

class FailingStream {
public:
    using executor_type = asio::any_io_executor;

    FailingStream(executor_type executor, std::vector<std::uint8_t> input, std::size_t chunk,
                  std::optional<ReadFailure> failure)
        : inner_(std::move(executor), std::move(input), chunk), failure_(std::move(failure)) {}

    executor_type get_executor() const { return inner_.get_executor(); }
    std::size_t consumed() const { return inner_.consumed(); }
    // Whether a read got the error.
    bool failed() const { return failed_; }

    template <class Token>
    auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
        if (failure_ && !failed_) {
            if (inner_.consumed() == failure_->offset) {
                inner_.fail_next_with(failure_->error);
                failed_ = true;
            } else if (inner_.consumed() < failure_->offset) {
                buffer = asio::buffer(buffer, failure_->offset - inner_.consumed());
            }
        }
        return inner_.async_read_some(buffer, std::forward<Token>(token));
    }

private:
    holdkit::testing::ChunkedStream inner_;
    std::optional<ReadFailure> failure_;
    bool failed_ = false;
};

}  // namespace fuzzing
