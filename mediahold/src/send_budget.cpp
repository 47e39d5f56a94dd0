/*
 * Reads the client send limits from the environment and rations sending through a shared byte
 * budget, handed out one turn at a time in ticket order. take_turn queues a ticket and loops,
 * waiting on one timer that never expires by itself; release, Turn::give_back and a head waiter
 * that leaves cancel it, waking every waiter to check again.
 */
#include "send_budget.hpp"

#include "holdkit/logging/event.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace mediahold {

namespace {

constexpr std::string_view kTarget = "mediahold::send_budget";

// The variable's number, when it is set to one.
template <class Number>
void read_variable(const char* name, Number& number) {
    const char* text = std::getenv(name);
    // An unset or empty variable keeps the default.
    if (!text || !*text) return;
    const std::string_view value(text);
    Number parsed{};
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Trailing text such as "10k" fails the full-length check and keeps the default.
    if (ec != std::errc() || end != value.data() + value.size()) {
        HOLD_WARN(kTarget, "Ignoring a client limit that is not a number.", holdkit::log::value("variable", name),
                  holdkit::log::value("value", value));
        return;
    }
    number = parsed;
}

}  // namespace

SendLimits SendLimits::from_environment() {
    SendLimits limits;
    read_variable("MEDIAHOLD_CLIENT_BOUND", limits.bound);
    read_variable("MEDIAHOLD_CLIENT_HARD_LIMIT", limits.hard_limit);
    read_variable("MEDIAHOLD_CLIENTS_TOTAL", limits.total);
    auto stall_ms = limits.stall_time.count();
    read_variable("MEDIAHOLD_CLIENT_STALL_MS", stall_ms);
    limits.stall_time = std::chrono::milliseconds(stall_ms);
    return limits;
}

SendBudget::SendBudget(const asio::any_io_executor& executor, SendLimits limits)
    : limits_(limits), wake_(executor) {
    wake_.expires_at(asio::steady_timer::time_point::max());
}

void SendBudget::release(std::size_t bytes) {
    const bool was_spent = charged_ >= limits_.total;
    // Clamped, so releasing more than is charged stops at zero.
    charged_ -= std::min(bytes, charged_);
    if (was_spent && charged_ < limits_.total && !waiting_.empty()) wake_.cancel();
}

void SendBudget::Turn::give_back() {
    if (!budget_) return;
    budget_->turn_taken_ = false;
    budget_->wake_.cancel();
    budget_.reset();
}

asio::awaitable<std::optional<SendBudget::Turn>> SendBudget::take_turn(std::function<bool()> gave_up) {
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    // Leaves the line on every way out, the coroutine's destruction included.
    struct Leave {
        SendBudget& budget;
        std::uint64_t ticket;
        ~Leave() {
            auto& line = budget.waiting_;
            const auto at = std::find(line.begin(), line.end(), ticket);
            if (at == line.end()) return;
            // Only the head leaving can unblock the next waiter, so only then are the others
            // woken.
            if (at == line.begin()) budget.wake_.cancel();
            line.erase(at);
        }
    } leave{*this, ticket};

    for (;;) {
        if (gave_up()) co_return std::nullopt;
        // With a total of 100 and 100 charged, even the head waits until a release brings the
        // charge below 100.
        if (waiting_.front() == ticket && !turn_taken_ && charged_ < limits_.total) {
            waiting_.pop_front();
            turn_taken_ = true;
            co_return Turn(shared_from_this());
        }
        // as_tuple keeps a cancel from throwing, and every wake checks gave_up first.
        co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace mediahold
