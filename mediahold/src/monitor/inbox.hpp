#pragma once
// Inbox: the kernel's events for one watch, handed over by the shared reader and waiting for that
// watch's own thread. The reader only appends a copy under a short lock and wakes the thread: a
// walk, the pairing of renames and the debouncing all run on the watch's thread, so one show's
// slow work never holds up the reading for the others. Bounded like the kernel's queue: past the
// bound, this watch alone loses events and finds one overflow event in their place.

#include "holdkit/io_error.hpp"
#include "monitor/inotify.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

struct inotify_event;

namespace mediahold::monitor {

class Inbox {
public:
    using Clock = std::chrono::steady_clock;

    // Four times what the kernel queues by default: a watch busy in a walk of a huge tree holds
    // at most this many events (a few MiB) before it loses some.
    static constexpr std::size_t kBound = 65536;

    // Reading the kernel's queue stopped for good: because reading failed, or (`while_waiting`)
    // waiting for it did.
    struct Stopped {
        holdkit::IoError error;
        bool while_waiting = false;
    };

    explicit Inbox(std::size_t bound = kBound) : bound_(bound) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // The reader's side. `push` copies the event.
    void push(const ::inotify_event& event);
    // Everything the kernel had queued before `start` has been pushed.
    void drained(Clock::time_point start);
    void stop(Stopped stopped);

    // What the watch's thread takes in one go.
    struct Taken {
        std::vector<InotifyEvent> events;  // in the kernel's order
        std::optional<Stopped> stopped;    // once, when reading stopped for good
        Clock::time_point drained;         // the latest start `drained` was told
    };
    // Waits until there are events, reading stopped, `drained_past` (if any) is reached by what
    // `drained` was told, or `wake_at` passes, and takes what is there. False once closed.
    bool take(Taken& out, Clock::time_point wake_at, std::optional<Clock::time_point> drained_past);
    // Ends the waiting for good; what is queued, and whatever comes later, is dropped.
    void close();

private:
    const std::size_t bound_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<InotifyEvent> events_;
    bool overflowed_ = false;  // the bound was reached: everything is dropped until the next take
    std::optional<Stopped> stopped_;
    Clock::time_point drained_{};
    bool closed_ = false;
};

}  // namespace mediahold::monitor
