#pragma once
// Writer: the one writer of a client's socket. Replies and notifications are queued as whole
// packets (length prefix and payload, nothing else) and written by one task in the order they were
// queued, so two packets never interleave and a notification queued after a reply goes out after
// it. A reply's sender waits for its own packet; a notification is queued and not waited for.
//
// A payload is kept where it was encoded and written from there, a few kilobytes per write, so a
// large list is never copied again; small packets are gathered into blocks of their own. What waits
// is counted against the connection's limits and the shared budget (send_budget.hpp): the
// connection reads no request while more than the bound waits (wait_for_room()). A client that
// takes no byte for the stall time while more than the bound waits, or that falls behind its
// statuses by the hard limit, is closed: the socket is shut down both ways and everything queued
// dropped. Writes are kept small so that the kernel frees what the client has read in small steps,
// which is how a client that reads slowly is told from one that has stopped.
//
// After a failed write the stream may hold part of a packet, so the client could no longer frame
// anything that followed it: everything queued is dropped and every later packet fails at once with
// the same error. Only the first failure is worth reporting; claim_failure_report() says who does.

#include "holdkit/io_error.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "holdkit/result.hpp"
#include "frontend/send_budget.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mediahold {

class Writer : public std::enable_shared_from_this<Writer> {
public:
    using Written = holdkit::Result<void, holdkit::IoError>;
    // The end of one queued packet in the stream, for waiting until it is written.
    struct Ticket {
        std::uint64_t end = 0;
    };
    // Why the writer closed its client's connection.
    enum class Closing {
        Stalled,     // more than the bound waited and the client took nothing for the stall time
        FellBehind,  // the statuses waiting for it passed the hard limit
    };
    // How the writer's failures reach whoever logs them; each is called at most once.
    struct Reports {
        // Notifications were lost to a failed write and no waiting reply reports that failure.
        std::function<void(const holdkit::IoError&)> notifications_lost;
        // The writer closed the connection with `queued` bytes not yet written.
        std::function<void(Closing why, std::size_t queued)> closed;
    };

    // The write side of a client socket; the read side may be in use by a reader at the same time.
    static std::shared_ptr<Writer> start(std::shared_ptr<holdkit::platform::LocalSocket> socket,
                                         std::shared_ptr<SendBudget> budget, Reports reports = {});

    // Queues a reply; wait for it with written(). Fails at once when the writer already failed.
    holdkit::Result<Ticket, holdkit::IoError> queue_reply(std::vector<std::uint8_t> payload);
    // Queues a notification without waiting for it.
    void post_notification(std::vector<std::uint8_t> payload);
    // Returns once the packet is written, or with the error that stopped the writer.
    asio::awaitable<Written> written(Ticket ticket);
    // Returns once no more than the bound waits to be written, or the writer failed.
    asio::awaitable<void> wait_for_room();

    // True once the writer closed the connection itself (see Closing).
    bool closed() const { return closed_; }
    // The error that stopped the writer, if one did.
    const std::optional<holdkit::IoError>& failure() const { return broken_; }
    // True for the first caller after a failure (not a closing, which reported itself).
    bool claim_failure_report();
    // Bytes queued and not yet written.
    std::size_t queued_bytes() const { return static_cast<std::size_t>(queued_end_ - written_end_); }
    SendBudget& budget() { return *budget_; }

    Writer(std::shared_ptr<holdkit::platform::LocalSocket> socket, std::shared_ptr<SendBudget> budget,
           Reports reports);
    ~Writer();

private:
    // A run of bytes to write: small packets gathered, or one large payload as it was encoded.
    struct Block {
        std::vector<std::uint8_t> bytes;
        std::size_t status_bytes = 0;  // of notifications, counted against the hard limit
        bool gathers = false;          // takes further small packets
    };

    // False when the packet was not queued (the writer had failed or just closed).
    bool append(std::vector<std::uint8_t> payload, bool notification);
    // Copies a packet into the block of small packets at the end, or one started for it.
    void gather(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                std::size_t status_bytes);
    // Counts `count` bytes as written and frees the blocks they finish.
    void advance(std::size_t count);
    void fail(holdkit::IoError error);
    void close(Closing why);
    enum class Flush {
        Done,   // everything is written, or the writer failed
        Full,   // the socket takes no more for now
        Burst,  // kBurst bytes went: time to let other work run
    };
    // Writes what the socket takes now, without waiting.
    Flush write_ready();
    // Runs while anything is queued; `self` keeps the writer alive until it is written.
    asio::awaitable<void> write_queued(std::shared_ptr<Writer> self);
    // The next bytes to write, at most kWriteSize of them, in buffers_.
    void gather_next();
    // Unread bytes the socket holds for the client, as the kernel counts them.
    std::size_t socket_backlog() const;
    bool over_bound() const { return queued_bytes() > budget_->limits().bound; }
    void watch_stall();
    void check_stall();
    void wake_waiters();

    std::shared_ptr<holdkit::platform::LocalSocket> socket_;
    std::shared_ptr<SendBudget> budget_;
    Reports reports_;
    std::deque<Block> blocks_;              // what is not yet written, in order
    std::size_t front_written_ = 0;         // bytes of the first block already written
    std::size_t status_bytes_ = 0;          // of notifications in blocks_
    std::vector<asio::const_buffer> buffers_;
    std::uint64_t queued_end_ = 0;         // stream offsets: everything queued so far
    std::uint64_t written_end_ = 0;        //                 everything written so far
    std::uint64_t replies_end_ = 0;        //                 the last reply queued
    std::uint64_t notifications_end_ = 0;  //                 the last notification queued
    std::uint64_t wake_at_ = UINT64_MAX;   //                 where a written() waits, the nearest
    bool room_waited_ = false;             // a wait_for_room() waits
    bool writing_task_ = false;
    bool closed_ = false;
    std::optional<holdkit::IoError> broken_;
    bool failure_reported_ = false;
    asio::steady_timer progress_;  // cancelled when a waiter may go on, or the writer fails

    // Stall watch, while more than the bound waits: the client counts as taking bytes when a write
    // goes through after the socket was full, or when the kernel holds less for it than before.
    asio::steady_timer stall_;
    bool stall_watched_ = false;
    bool blocked_ = false;                        // the socket was full at the last write
    std::size_t backlog_when_seen_ = 0;           // the socket's backlog when last looked at
    std::chrono::steady_clock::time_point taken_;  // the client last took bytes, or went over
};

}  // namespace mediahold
