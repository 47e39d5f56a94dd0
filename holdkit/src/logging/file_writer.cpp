#include "holdkit/logging/file_writer.hpp"

#include <system_error>

namespace holdkit::log {

bool LineQueue::try_push(std::string_view line, TimePoint time) {
    bool wake;
    {
        std::lock_guard guard(lock_);
        if (stop_requested_ || writer_gone_ || lines_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        // Copied into one shared buffer: no allocation per line once the buffers have grown.
        lines_.add(line, time);
        wake = writer_waiting_;
        writer_waiting_ = false;
    }
    // Waking the writer is a system call; only pay it when the writer sleeps.
    if (wake) has_lines_.notify_one();
    return true;
}

std::size_t LineQueue::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

bool LineQueue::take(LineBatch& batch) {
    batch.clear();
    bool stop;
    {
        std::unique_lock guard(lock_);
        while (lines_.empty() && !stop_requested_) {
            writer_waiting_ = true;
            has_lines_.wait(guard);
        }
        writer_waiting_ = false;
        batch.swap(lines_);
        stop = stop_requested_;
    }
    has_room_.notify_all();
    return stop;
}

void LineQueue::confirm_stopped() {
    {
        std::lock_guard guard(lock_);
        writer_gone_ = true;
    }
    stopped_cv_.notify_all();
    has_room_.notify_all();
}

LineQueue::StopRequest LineQueue::request_stop(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    if (writer_gone_) return StopRequest::WriterGone;
    const bool room = has_room_.wait_for(guard, limit, [&] { return lines_.size() < capacity_ || writer_gone_; });
    if (writer_gone_) return StopRequest::WriterGone;
    if (!room) return StopRequest::TimedOut;
    stop_requested_ = true;
    guard.unlock();
    has_lines_.notify_one();
    return StopRequest::Placed;
}

bool LineQueue::wait_stopped(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return stopped_cv_.wait_for(guard, limit, [&] { return writer_gone_; });
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
    if (this != &other) {
        stop();
        queue_ = std::move(other.queue_);
        writer_ = std::move(other.writer_);
        diagnostics_ = other.diagnostics_;
    }
    return *this;
}

void LoggingGuard::stop() {
    if (!queue_) return;
    auto queue = std::move(queue_);
    switch (queue->request_stop(std::chrono::milliseconds(100))) {
        case LineQueue::StopRequest::TimedOut:
            write_locked(diagnostics_, "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
            // The writer still holds the queue; it outlives us.
            if (writer_.joinable()) writer_.detach();
            return;
        case LineQueue::StopRequest::WriterGone:
            break;
        case LineQueue::StopRequest::Placed:
            if (!queue->wait_stopped(std::chrono::seconds(1))) {
                if (writer_.joinable()) writer_.detach();
                return;
            }
            break;
    }
    if (writer_.joinable()) writer_.join();
}

namespace {

constexpr auto kGatherPause = std::chrono::milliseconds(1);

void run_writer(const std::shared_ptr<LineQueue>& queue, RollingFile& file, std::FILE* diagnostics) {
    LineBatch batch;
    for (;;) {
        const bool stop = queue->take(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) file.append(batch.line(i), batch.time(i));
        batch.release_if_large();
        auto flushed = file.flush();
        if (stop) {
            if (!flushed) write_locked(diagnostics, "Failed to flush. Error: " + flushed.error().display() + "\n");
            return;
        }
        // Write errors while running are dropped with their lines: logging never fails the program.
        // A short pause lets a burst gather into one batch, so emitters seldom have to wake us.
        std::this_thread::sleep_for(kGatherPause);
    }
}

}  // namespace

Result<LoggingGuard, LogFileError> start_file_writer(std::shared_ptr<LineQueue> queue, RollingFile file,
                                                     std::FILE* diagnostics) {
    try {
        std::thread writer([queue, file = std::move(file), diagnostics]() mutable {
            try {
                run_writer(queue, file, diagnostics);
            } catch (...) {
                // Out of memory in the writer: the file output ends, the program goes on.
            }
            queue->confirm_stopped();
        });
        return LoggingGuard(std::move(queue), std::move(writer), diagnostics);
    } catch (const std::system_error& e) {
        return Err{LogFileError{"failed to start log writer thread", IoError::from_error_code(e.code())}};
    }
}

}  // namespace holdkit::log
