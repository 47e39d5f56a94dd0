#include "monitor/inbox.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <utility>

namespace mediahold::monitor {

void Inbox::push(const ::inotify_event& event) {
    InotifyEvent copy = InotifyEvent::copy_of(event);  // outside the lock, which the reader holds briefly
    bool wake = false;
    {
        std::lock_guard lock(lock_);
        if (closed_ || overflowed_) return;
        if (events_.size() >= bound_) {
            // As the kernel does: one overflow event in place of everything lost.
            events_.push_back(InotifyEvent{.wd = -1, .mask = IN_Q_OVERFLOW});
            overflowed_ = true;
            return;
        }
        // The thread sleeps only while nothing is queued, so only the first event wakes it.
        wake = events_.empty();
        events_.push_back(std::move(copy));
    }
    if (wake) ready_.notify_one();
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

bool Inbox::take(Taken& out, Clock::time_point wake_at, std::optional<Clock::time_point> drained_past) {
    std::unique_lock lock(lock_);
    ready_.wait_until(lock, wake_at, [&] {
        return closed_ || !events_.empty() || stopped_ || (drained_past && drained_ >= *drained_past);
    });
    if (closed_) return false;
    out.events.clear();
    out.events.swap(events_);  // the emptied buffer takes the next events
    overflowed_ = false;
    out.stopped = std::exchange(stopped_, std::nullopt);
    out.drained = drained_;
    return true;
}

void Inbox::close() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        events_.clear();
    }
    ready_.notify_all();
}

}  // namespace mediahold::monitor
