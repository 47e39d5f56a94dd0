/*
 * Runs a synchronous actor on a thread of its own, fed by a mutex-guarded queue that the senders
 * share. push appends under the lock and raises an atomic flag. pop and await_for first spin
 * briefly on that flag, then sleep on the condition variable. run_sync_thread builds the actor,
 * handles wanted envelopes in order, and settles after a quiet spell. Any exception makes it log,
 * drop the actor and kill the queue. SyncOwner closes the queue on destruction, then joins the
 * thread, or detaches it when destroyed on that thread.
 */
#include "actor/sync_actor.hpp"

#include "actor/failure_text.hpp"
#include "holdkit/logging/event.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

namespace mediahold::actor::detail {

bool SyncQueue::push(std::unique_ptr<SyncEnvelope> envelope) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && !dead_) {
            queue_.push_back(std::move(envelope));
            signalled_.store(true, std::memory_order_release);
            ready_.notify_one();
            return true;
        }
    }
    return false;  // `envelope` goes here, outside the lock
}

std::unique_ptr<SyncEnvelope> SyncQueue::pop() {
    std::unique_lock lock(mutex_);
    look_again(lock);
    ready_.wait(lock, [&] { return has_work_or_ended(); });
    // The wait ends only with work, a close or a kill. Dead yields null even if envelopes
    // remained, and closed yields null only once drained.
    if (dead_ || queue_.empty()) return nullptr;
    auto envelope = std::move(queue_.front());
    queue_.pop_front();
    // Set again by the next push (or by close and kill, which end the waiting for good).
    if (queue_.empty() && !closed_) signalled_.store(false, std::memory_order_relaxed);
    return envelope;
}

bool SyncQueue::await_for(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    look_again(lock);
    // wait_for with a predicate returns that predicate: true for work, a close or a kill; false
    // only when `quiet` elapsed with none of these.
    return ready_.wait_for(lock, quiet, [&] { return has_work_or_ended(); });
}

void SyncQueue::look_again(std::unique_lock<std::mutex>& lock) {
    if (has_work_or_ended()) return;
    // An asker often sends its next message as soon as it has the reply: look again for a few
    // microseconds before going to sleep, which would cost a wake-up on each side.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kLookAgain;
    do {
        // The flag is read up to 64 times between clock reads, so steady_clock::now() is called
        // far less often than the flag is checked.
        for (int i = 0; i < 64 && !signalled_.load(std::memory_order_acquire); ++i) __builtin_ia32_pause();
    } while (!signalled_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until);
    lock.lock();
}

bool SyncQueue::has_work_or_ended() const { return !queue_.empty() || closed_ || dead_; }

void SyncQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    signalled_.store(true, std::memory_order_release);
    ready_.notify_all();
}

void SyncQueue::kill() {
    // Declared outside the locked scope so the swapped-out envelopes are destroyed after the mutex
    // is released.
    std::deque<std::unique_ptr<SyncEnvelope>> doomed;
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
        signalled_.store(true, std::memory_order_release);
        doomed.swap(queue_);
        ready_.notify_all();
    }
}

bool SyncQueue::accepting() const {
    std::lock_guard lock(mutex_);
    return !closed_ && !dead_;
}

void run_sync_thread(SyncQueue& queue, SyncHost& host) {
    // Drops the actor before the message in hand, then kills the queue so every queued envelope is
    // destroyed and later pushes return false.
    auto fatal = [&](std::unique_ptr<SyncEnvelope> in_hand, const std::exception_ptr& error) {
        HOLD_ERROR("mediahold::actor", "Synchronous actor failed; its thread ends.",
                   holdkit::log::value("actor", readable_type(host.type_name())),
                   holdkit::log::display("err", exception_text(error)));
        host.drop();
        in_hand.reset();
        queue.kill();
    };
    try {
        host.build();
    } catch (...) {
        fatal(nullptr, std::current_exception());
        return;
    }
    const std::optional<std::chrono::milliseconds> settle_after = host.settle_after();
    bool unsettled = false;  // a message was handled since the last settle
    for (;;) {
        // With kSettleAfter of 200 ms and a message handled at t, settle runs at t+200 ms if
        // nothing arrived. Clearing `unsettled` makes it run once per burst.
        if (unsettled && settle_after && !queue.await_for(*settle_after)) {
            unsettled = false;
            try {
                host.settle();
            } catch (...) {
                fatal(nullptr, std::current_exception());
                return;
            }
            continue;
        }
        auto envelope = queue.pop();
        if (!envelope) break;
        // An envelope whose asker stopped waiting is discarded unrun and does not count as work
        // needing a settle.
        if (!envelope->wanted()) continue;
        unsettled = true;
        try {
            envelope->run(host.actor());
        } catch (...) {
            fatal(std::move(envelope), std::current_exception());
            return;
        }
    }
    // Reached only when pop returned null; kill still marks the queue dead so accepting() reports
    // false.
    host.drop();
    queue.kill();
}

SyncOwner::SyncOwner(std::shared_ptr<SyncQueue> queue, std::unique_ptr<SyncHost> host) : queue_(std::move(queue)) {
    // The lambda holds its own share of the queue and sole ownership of the host, so both stay
    // alive while the thread runs, even if detached.
    thread_ = std::thread([queue = queue_, host = std::move(host)] { run_sync_thread(*queue, *host); });
}

SyncOwner::~SyncOwner() {
    // Closing first lets the thread drain the queue and get null from pop; without it, join would
    // wait on a pop that never returns.
    queue_->close();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // dropped by its own handler: the thread ends by itself after this message
    } else {
        thread_.join();
    }
}

}  // namespace mediahold::actor::detail
