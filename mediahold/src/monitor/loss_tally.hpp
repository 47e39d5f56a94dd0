#pragma once
// LossTally: keeps the lines that say change events were lost to a few a minute for the whole
// program. An overflow of the shared kernel queue reaches every show, and a long storm overflows it
// many times a second: one line per show per overflow would flood the log. The first loss after a
// quiet spell is said at once; later ones wait for the next line, at least `spacing` after the one
// before, which says how many shows lost events and how many queues overflowed since.

#include "monitor/inbox.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace mediahold::monitor {

class LossTally {
public:
    using Clock = std::chrono::steady_clock;

    struct Line {
        std::string path;  // the watched folder of the first loss the line stands for
        Lost cause = Lost::KernelQueue;  // of that loss
        std::size_t shows = 0;      // watches that lost events
        std::size_t overflows = 0;  // overflows of the kernel's queue or of a watch's own
    };

    explicit LossTally(Clock::duration spacing) : spacing_(spacing) {}
    LossTally(const LossTally&) = delete;
    LossTally& operator=(const LossTally&) = delete;

    // The program's one: twenty seconds apart.
    static LossTally& program();

    // A queue overflowed: the kernel's (once for every watch) or a watch's own.
    void overflowed();
    // The watch of `root` learned that its events were lost. The line to write now, if one is due;
    // if not, the loss waits for the line that `due` tells when to write.
    std::optional<Line> lost(const std::string& root, Lost cause, Clock::time_point now);
    // The line of the losses that wait, once it is due.
    std::optional<Line> flush(Clock::time_point now);
    // When the line of the losses that wait is due; none while none waits.
    std::optional<Clock::time_point> due() const;

private:
    std::optional<Line> take_line(Clock::time_point now);

    const Clock::duration spacing_;
    mutable std::mutex lock_;
    std::optional<Clock::time_point> last_line_;
    std::optional<Line> waiting_;  // the losses since the last line
    std::unordered_set<std::string> shows_;  // of those losses
    std::size_t overflows_ = 0;  // since the last line
};

}  // namespace mediahold::monitor
