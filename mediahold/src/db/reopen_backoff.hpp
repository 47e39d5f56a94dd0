#pragma once
// When a store whose writes are held back may try its next reopen: at once after the write that
// held them back, then after each reopen that failed a wait twice as long as the one before, from
// `first` up to `most`. On a full disk every reopen fails until space is freed, and each one costs
// the database thread a second or more and RocksDB's log a line; between them a write fails at once.

#include <algorithm>
#include <chrono>

namespace mediahold::db {

// The first wait and the longest.
struct ReopenSpacing {
    std::chrono::steady_clock::duration first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration most = std::chrono::seconds(30);
};

class ReopenBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // Applies to the wait under way too.
    void set_spacing(ReopenSpacing spacing) { spacing_ = spacing; }

    // Whether a reopen may be tried at `now`.
    bool due(Clock::time_point now) const { return failures_ == 0 || now - last_failure_ >= wait(); }

    // A reopen that ended at `now` failed.
    void failed(Clock::time_point now) {
        ++failures_;
        last_failure_ = now;
    }

    // Writes go through again: the next failure is retried at once.
    void reset() { failures_ = 0; }

private:
    Clock::duration wait() const {
        Clock::duration wait = std::min(spacing_.first, spacing_.most);
        for (unsigned i = 1; i < failures_ && wait > Clock::duration::zero() && wait < spacing_.most; ++i) wait *= 2;
        return std::min(wait, spacing_.most);
    }

    ReopenSpacing spacing_;
    unsigned failures_ = 0;  // reopens failed in a row
    Clock::time_point last_failure_;
};

}  // namespace mediahold::db
