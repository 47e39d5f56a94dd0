#pragma once
// How much the media manager holds for clients that do not take what is sent to them.
//
// Each connection's Writer counts the bytes queued for its client and not yet written, replies and
// statuses alike, the one being written included. Past its bound a connection reads no further
// request, so a client that asks and does not read is pushed back by the kernel instead of growing
// the program; one that stays past the bound without taking a byte for the stall time is closed.
// Statuses cannot be pushed back: a client that falls behind them by the hard limit is closed
// however it reads.
//
// What all connections hold together is bounded by the total. Only a list of a show's references
// (the reply to Start and ChangeShowDirectory) can be of any size; every other reply is small. A
// list of a few references is made at once, like any other reply. A longer one, once its workspace
// is open, waits for its turn, which comes in the order they were asked for, once no other long
// list is being made and less than the total waits to be sent. A list therefore passes the total by
// at most its own size, and nothing else waits for the turns: not the other requests, not the
// short lists, not the opening of workspaces. A client that hangs up leaves the line at once.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace mediahold {

struct SendLimits {
    // Far above what a client that reads holds: the largest real burst of statuses, removing
    // 100,000 references, queues about 6 MB.
    std::size_t bound = std::size_t{8} << 20;
    std::size_t hard_limit = std::size_t{64} << 20;
    // Longer than a client takes to decode the largest list between two reads.
    std::chrono::milliseconds stall_time{20000};
    // A few lists of a 250,000-reference show (72 MiB each).
    std::size_t total = std::size_t{512} << 20;
};

// The bytes waiting for all clients and the turns of lists, on the loop thread.
class SendBudget : public std::enable_shared_from_this<SendBudget> {
public:
    SendBudget(const asio::any_io_executor& executor, SendLimits limits);

    const SendLimits& limits() const { return limits_; }
    std::size_t charged() const { return charged_; }
    void charge(std::size_t bytes) { charged_ += bytes; }
    void release(std::size_t bytes);

    // Held while one list is made and queued; the next one may start once it is gone.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : budget_(std::move(other.budget_)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                give_back();
                budget_ = std::move(other.budget_);
            }
            return *this;
        }
        ~Turn() { give_back(); }

    private:
        friend class SendBudget;
        explicit Turn(std::shared_ptr<SendBudget> budget) : budget_(std::move(budget)) {}
        void give_back();
        std::shared_ptr<SendBudget> budget_;
    };

    // Waits for the turn to make a list; nullopt once `gave_up` says so, which is asked again after
    // every wake_waiters().
    asio::awaitable<std::optional<Turn>> take_turn(std::function<bool()> gave_up);
    void wake_waiters() { wake_.cancel(); }

private:
    SendLimits limits_;
    std::size_t charged_ = 0;
    bool turn_taken_ = false;
    std::uint64_t next_ticket_ = 0;
    std::deque<std::uint64_t> waiting_;  // tickets of the lists waiting for their turn, in order
    asio::steady_timer wake_;
};

}  // namespace mediahold
