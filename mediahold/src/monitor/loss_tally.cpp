/*
 * Rate-limits the lines about lost events. lost and overflowed record what happened while lock_ is
 * held. take_line hands out a line only once spacing_ has passed since the last one, and resets
 * the counts when it does.
 */
#include "monitor/loss_tally.hpp"

namespace mediahold::monitor {

LossTally& LossTally::program() {
    static LossTally tally(std::chrono::seconds(20));
    return tally;
}

void LossTally::overflowed() {
    std::lock_guard lock(lock_);
    ++overflows_;
}

std::optional<LossTally::Line> LossTally::lost(const std::string& root, Lost cause, Clock::time_point now) {
    std::lock_guard lock(lock_);
    // Only the first loss since the last line sets the path and cause. Later losses only add their
    // root to shows_, where a repeated root counts once.
    if (!waiting_) waiting_ = Line{.path = root, .cause = cause};
    shows_.insert(root);
    return take_line(now);
}

std::optional<LossTally::Line> LossTally::flush(Clock::time_point now) {
    std::lock_guard lock(lock_);
    return take_line(now);
}

std::optional<LossTally::Clock::time_point> LossTally::due() const {
    std::lock_guard lock(lock_);
    if (!waiting_) return std::nullopt;
    // Before any line, this returns the clock's epoch, which is already due. After a line at t
    // with 20 s spacing, the next is due at t + 20 s.
    return last_line_ ? *last_line_ + spacing_ : Clock::time_point{};
}

std::optional<LossTally::Line> LossTally::take_line(Clock::time_point now) {
    // With 20 s spacing and the last line at 100 s, a loss at 110 s returns nothing. A flush at
    // 120 s then returns the waiting line.
    if (!waiting_ || (last_line_ && now < *last_line_ + spacing_)) return std::nullopt;
    Line line = std::move(*waiting_);
    waiting_.reset();
    line.shows = shows_.size();
    line.overflows = overflows_;
    shows_.clear();
    overflows_ = 0;
    last_line_ = now;
    return line;
}

}  // namespace mediahold::monitor
