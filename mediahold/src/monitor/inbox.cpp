#include "monitor/inbox.hpp"

#include <algorithm>
#include <utility>

namespace mediahold::monitor {

namespace {

// What a worked buffer may keep for the next burst: a few hundred events.
constexpr std::size_t kKept = 16 * 1024;

void release_if_large(std::vector<char>& buffer) {
    if (buffer.capacity() > kKept) std::vector<char>().swap(buffer);
}

}  // namespace

void Inbox::stage(const ::inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        staged_loss_ = Lost::KernelQueue;
        return;
    }
    const char* bytes = reinterpret_cast<const char*>(&event);
    staged_.insert(staged_.end(), bytes, bytes + size_of(event));
}

bool Inbox::publish() {
    bool wake = false;
    bool overflowed = false;
    {
        std::lock_guard lock(lock_);
        if (!closed_) {
            const bool was_empty = events_.empty() && !lost_;
            if (staged_loss_) {
                lost_ = staged_loss_;
            } else if (events_.size() + staged_.size() > bound_) {
                lost_ = Lost::Inbox;
                overflowed = true;
            }
            if (lost_) {
                // The thread walks its tree once it takes this: what is queued would tell it nothing more.
                events_.clear();
                release_if_large(events_);
            } else if (events_.empty()) {
                events_.swap(staged_);  // the thread's emptied buffer takes the next events
            } else {
                events_.insert(events_.end(), staged_.begin(), staged_.end());
            }
            // The thread sleeps only while nothing is queued, so only the first hand-over wakes it.
            wake = was_empty;
        }
    }
    staged_.clear();
    release_if_large(staged_);
    staged_loss_.reset();
    if (wake) ready_.notify_one();
    return overflowed;
}

void Inbox::drained(Clock::time_point start) {
    {
        std::lock_guard lock(lock_);
        drained_ = std::max(drained_, start);
    }
    ready_.notify_one();
}

void Inbox::stop(Stopped stopped) {
    {
        std::lock_guard lock(lock_);
        stopped_ = std::move(stopped);
    }
    ready_.notify_one();
}

void Inbox::Taken::release_large() { release_if_large(events); }

bool Inbox::take(Taken& out, std::optional<Clock::time_point> wake_at,
                 std::optional<Clock::time_point> drained_past) {
    std::unique_lock lock(lock_);
    const auto ready = [&] {
        return closed_ || !events_.empty() || lost_ || stopped_ || (drained_past && drained_ >= *drained_past);
    };
    if (wake_at) {
        ready_.wait_until(lock, *wake_at, ready);
    } else {
        ready_.wait(lock, ready);
    }
    if (closed_) return false;
    out.events.clear();
    out.events.swap(events_);
    out.lost = std::exchange(lost_, std::nullopt);
    out.stopped = std::exchange(stopped_, std::nullopt);
    out.drained = drained_;
    return true;
}

void Inbox::close() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        events_.clear();
        release_if_large(events_);
    }
    ready_.notify_all();
}

}  // namespace mediahold::monitor
