#pragma once
// Debouncer: holds watch events per path until that path has been quiet for the debounce time,
// then hands them out together with every other path that fell due. Not thread-safe: the watcher
// guards it with its lock.

#include "monitor/error.hpp"
#include "monitor/watcher.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace mediahold::monitor {

class Debouncer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Debouncer(std::chrono::milliseconds debounce) : debounce_(debounce) {}

    // Queues `event` under its last path (the new path of a rename). A repeat of a queued event is
    // merged into it; a removal drops what was queued for the path, and a path that was created
    // and removed within the window drops out altogether.
    void add(WatchEvent event, Clock::time_point now);
    // Errors are not held back: the next check hands them out.
    void add_error(NotifyError error);

    struct Due {
        std::vector<WatchEvent> events;  // in the order their paths first changed
        std::vector<NotifyError> errors;
    };
    // Takes every path whose last change is at least the debounce time old, and every error.
    Due take_due(Clock::time_point now);

    std::size_t pending_paths() const { return pending_.size(); }
    // Whether anything waits for a check: held paths or errors.
    bool waiting() const { return !pending_.empty() || !errors_.empty(); }

private:
    struct Pending {
        std::vector<WatchEvent> events;
        Clock::time_point last;
        std::uint64_t order = 0;
    };
    std::chrono::milliseconds debounce_;
    std::unordered_map<std::string, Pending> pending_;
    std::vector<NotifyError> errors_;
    std::uint64_t next_order_ = 0;
};

}  // namespace mediahold::monitor
