/*
 * Counts the bytes waiting for all clients and hands out the single turn to make a long list.
 * Waiters sleep on a timer that never expires; any change that may let one go cancels it, which
 * wakes every waiter to check its own condition again.
 */
#include "frontend/send_budget.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace mediahold {

SendBudget::SendBudget(const asio::any_io_executor& executor, SendLimits limits)
    : limits_(limits), wake_(executor) {
    wake_.expires_at(asio::steady_timer::time_point::max());
}

void SendBudget::release(std::size_t bytes) {
    // Waiters are woken only when this release brings charged_ from at or above the total back
    // below it: with a total of 512 MiB and 514 MiB charged, releasing 3 MiB wakes them, releasing
    // 1 MiB does not.
    const bool was_spent = charged_ >= limits_.total;
    // Clamped, so releasing more than is charged leaves zero instead of wrapping around.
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
            // When the front ticket leaves, the next one may now go, so the waiters are woken to
            // check again.
            if (at == line.begin()) budget.wake_.cancel();
            line.erase(at);
        }
    } leave{*this, ticket};

    for (;;) {
        if (gave_up()) co_return std::nullopt;
        // Only the first ticket in line may take the turn, which keeps lists in the order they
        // were asked for.
        if (waiting_.front() == ticket && !turn_taken_ && charged_ < limits_.total) {
            waiting_.pop_front();
            turn_taken_ = true;
            co_return Turn(shared_from_this());
        }
        co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace mediahold
