#pragma once
// The file output's queue and its one writer thread. Emitting threads put whole lines into a queue
// of at most 128000 lines without ever waiting; when it is full the line is dropped. The writer takes
// lines in queue order and appends them to the daily file. The guard owns the thread: dropping it
// asks the writer to stop after everything queued so far has been written.

#include "holdkit/logging/rolling_file.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace holdkit::log {

// Lines taken from the queue in one go, kept back to back in one buffer, each with the time it
// was stamped with.
class LineBatch {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view line(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    TimePoint time(std::size_t i) const { return times_[i]; }
    void add(std::string_view line, TimePoint time) {
        text_ += line;
        ends_.push_back(text_.size());
        times_.push_back(time);
    }
    void clear() {
        text_.clear();
        ends_.clear();
        times_.clear();
    }
    // After a burst, gives back memory that ordinary traffic does not need.
    void release_if_large() {
        if (text_.capacity() > kKeptBytes) *this = LineBatch();
    }
    void swap(LineBatch& other) noexcept {
        text_.swap(other.text_);
        ends_.swap(other.ends_);
        times_.swap(other.times_);
    }

private:
    static constexpr std::size_t kKeptBytes = 1024 * 1024;
    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<TimePoint> times_;
};

class LineQueue {
public:
    static constexpr std::size_t kCapacity = 128000;

    explicit LineQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Never waits. False when the line was dropped: the queue is full or the writer stops.
    bool try_push(std::string_view line, TimePoint time);
    std::size_t capacity() const { return capacity_; }
    std::size_t dropped() const;

    // Writer side: waits for lines or the stop request and moves everything queued into `batch`.
    // Returns true when the stop request came after the lines taken.
    bool take(LineBatch& batch);
    void confirm_stopped();

    enum class StopRequest { Placed, TimedOut, WriterGone };
    // Places the stop request, waiting at most `limit` for room in the queue.
    StopRequest request_stop(std::chrono::milliseconds limit);
    // Waits at most `limit` for the writer to confirm that everything before the request is written.
    bool wait_stopped(std::chrono::milliseconds limit);

private:
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable has_lines_;
    std::condition_variable has_room_;
    std::condition_variable stopped_cv_;
    LineBatch lines_;
    std::size_t dropped_ = 0;
    bool stop_requested_ = false;
    bool writer_gone_ = false;
    bool writer_waiting_ = false;
};

// Owns the writer thread; dropping it stops the thread (see ~LoggingGuard).
class LoggingGuard {
public:
    LoggingGuard() = default;
    LoggingGuard(std::shared_ptr<LineQueue> queue, std::thread writer, std::FILE* diagnostics)
        : queue_(std::move(queue)), writer_(std::move(writer)), diagnostics_(diagnostics) {}
    LoggingGuard(LoggingGuard&& other) noexcept = default;
    LoggingGuard& operator=(LoggingGuard&& other) noexcept;
    LoggingGuard(const LoggingGuard&) = delete;
    LoggingGuard& operator=(const LoggingGuard&) = delete;
    // Places the stop request (at most 100 ms; on failure a message to the diagnostics stream and no
    // further wait), then waits at most 1 s for the writer to finish what was queued before it.
    ~LoggingGuard() { stop(); }

private:
    void stop();

    std::shared_ptr<LineQueue> queue_;
    std::thread writer_;
    std::FILE* diagnostics_ = nullptr;
};

// Starts the writer thread on `file`, fed by `queue`. Fails when the thread cannot be started.
Result<LoggingGuard, LogFileError> start_file_writer(std::shared_ptr<LineQueue> queue, RollingFile file,
                                                     std::FILE* diagnostics);

}  // namespace holdkit::log
