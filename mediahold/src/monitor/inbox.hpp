#pragma once
// Inbox: the kernel's events for one watch, handed over by the shared reader and waiting for that
// watch's own thread. The reader stages the events of each buffer it reads, as the kernel wrote
// them, and hands them over with one short lock per buffer, waking the thread only when it sleeps
// with nothing to do: a walk, the pairing of renames and the debouncing all run on the watch's
// thread, so one show's slow work never holds up the reading for the others. Bounded: past the
// bound, this watch alone loses its queued events, and its thread learns that it must look at its
// tree again.

#include "holdkit/io_error.hpp"
#include "monitor/inotify.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace mediahold::monitor {

// Why events were lost.
enum class Lost {
    KernelQueue,  // the kernel's queue of the shared instance overflowed: anyone's may be gone
    Inbox,        // this watch's thread fell behind and its inbox reached the bound
};

class Inbox {
public:
    using Clock = std::chrono::steady_clock;

    // Four times what the kernel queues by default (16,384 events of about 32 bytes): a watch busy
    // in a walk of a huge tree holds at most this much before it loses events.
    static constexpr std::size_t kBound = 2 * 1024 * 1024;

    // Reading the kernel's queue stopped for good: because reading failed, or (`while_waiting`)
    // waiting for it did.
    struct Stopped {
        holdkit::IoError error;
        bool while_waiting = false;
    };

    explicit Inbox(std::size_t bound = kBound) : bound_(bound) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // The reader's side, on the reading thread only. `stage` copies the event (the kernel's queue
    // overflowing counts as a loss) and `publish` hands everything staged over.
    void stage(const ::inotify_event& event);
    // False when nothing was staged since the last publish.
    bool staged() const noexcept { return !staged_.empty() || staged_loss_; }
    // True when this hand-over overflowed the bound.
    bool publish();
    // Everything the kernel had queued before `start` has been published.
    void drained(Clock::time_point start);
    void stop(Stopped stopped);

    // What the watch's thread takes in one go.
    struct Taken {
        std::vector<char> events;          // in the kernel's order and form (for_each_event)
        std::optional<Lost> lost;          // events were lost, and what was queued with them dropped
        std::optional<Stopped> stopped;    // once, when reading stopped for good
        Clock::time_point drained;         // the latest start `drained` was told

        // Lets a big buffer go once worked: a burst does not keep its size for good.
        void release_large();
    };
    // Waits until there is something to take, reading stopped, `drained_past` (if any) is reached
    // by what `drained` was told, or `wake_at` (if any) passes, and takes what is there. False
    // once closed.
    bool take(Taken& out, std::optional<Clock::time_point> wake_at, std::optional<Clock::time_point> drained_past);
    // Ends the waiting for good; what is queued, and whatever comes later, is dropped.
    void close();

private:
    const std::size_t bound_;
    // The reader's own.
    std::vector<char> staged_;
    std::optional<Lost> staged_loss_;

    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<char> events_;
    std::optional<Lost> lost_;
    std::optional<Stopped> stopped_;
    Clock::time_point drained_{};
    bool closed_ = false;
};

}  // namespace mediahold::monitor
