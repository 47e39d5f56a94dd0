#pragma once
// Writer: the one writer of a client's socket. Replies and notifications are queued as whole
// packets (length prefix and payload, nothing else) and written by one task in the order they were
// queued, so two packets never interleave and a notification queued after a reply goes out after
// it. A reply's sender waits for its own packet; a notification is queued and not waited for.
//
// What one connection may have queued is bounded: a client that stops reading while statuses keep
// coming would otherwise hold the program's memory without limit. The bound counts what waits
// behind the write in progress, less its largest packet, so a reply of any size reaches a client
// that reads; one that stops reading holds the write in progress, one packet and the bound. Past
// the bound the socket is shut down both ways and the queue dropped.
//
// After a failed write the stream may hold part of a packet, so the client could no longer frame
// anything that followed it: everything queued is dropped and every later packet fails at once with
// the same error. Only the first failure is worth reporting; claim_failure_report() says who does.

#include "holdkit/io_error.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "holdkit/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mediahold {

// Far above any real client: the largest real burst, removing 100,000 references, queues about 6 MB.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

class Writer : public std::enable_shared_from_this<Writer> {
public:
    using Written = holdkit::Result<void, holdkit::IoError>;
    // The end of one queued packet in the stream, for waiting until it is written.
    struct Ticket {
        std::uint64_t end = 0;
    };
    // How the writer's failures reach whoever logs them; each is called at most once.
    struct Reports {
        // Notifications were lost to a failed write and no waiting reply reports that failure.
        std::function<void(const holdkit::IoError&)> notifications_lost;
        // The queue would have passed its bound: the socket is shut down, `queued` bytes dropped.
        std::function<void(std::size_t queued)> overflowed;
    };

    // The write side of a client socket; the read side may be in use by a reader at the same time.
    static std::shared_ptr<Writer> start(std::shared_ptr<holdkit::platform::LocalSocket> socket, Reports reports,
                                         std::size_t max_queued = kMaxQueuedBytes);

    // Queues a reply; wait for it with written(). Fails at once when the writer already failed.
    holdkit::Result<Ticket, holdkit::IoError> queue_reply(std::span<const std::uint8_t> payload);
    // Queues a notification without waiting for it.
    void post_notification(std::span<const std::uint8_t> payload);
    // Returns once the packet is written, or with the error that stopped the writer.
    asio::awaitable<Written> written(Ticket ticket);

    // True for the first caller after a failure (not an overflow, which reported itself).
    bool claim_failure_report();
    // Bytes queued and not yet written.
    std::size_t queued_bytes() const { return static_cast<std::size_t>(queued_end_ - written_end_); }

    Writer(std::shared_ptr<holdkit::platform::LocalSocket> socket, Reports reports, std::size_t max_queued);

private:
    // False when the packet was not queued (the writer had failed or just overflowed).
    bool append(std::span<const std::uint8_t> payload);
    void fail(holdkit::IoError error);
    // Runs while anything is queued; `self` keeps the writer alive until it is written.
    asio::awaitable<void> write_queued(std::shared_ptr<Writer> self);

    std::shared_ptr<holdkit::platform::LocalSocket> socket_;
    Reports reports_;
    std::size_t max_queued_;
    std::vector<std::uint8_t> queued_;   // packets not yet handed to the socket
    std::size_t largest_queued_ = 0;     // the largest packet in queued_
    std::vector<std::uint8_t> writing_;  // the packets of the write in progress
    std::uint64_t queued_end_ = 0;       // stream offsets: everything queued so far
    std::uint64_t written_end_ = 0;      //                 everything written so far
    std::uint64_t replies_end_ = 0;      //                 the last reply queued
    std::uint64_t notifications_end_ = 0;  //               the last notification queued
    bool writing_task_ = false;
    std::optional<holdkit::IoError> broken_;
    bool failure_reported_ = false;
    asio::steady_timer progress_;  // cancelled whenever written_end_ advances or the writer fails
};

}  // namespace mediahold
