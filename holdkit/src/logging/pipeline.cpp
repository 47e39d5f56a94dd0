#include "holdkit/logging/pipeline.hpp"

namespace holdkit::log {
namespace {
constexpr std::size_t kKeptCapacity = 64 * 1024;
}

void Pipeline::dispatch(Level level, std::string_view target, std::string_view message,
                        std::span<const FieldText> fields) const {
    // Each thread formats into its own buffer, which keeps its capacity from event to event.
    thread_local std::string line;
    line.clear();
    const TimePoint now = clock_();
    write_line(line, now, level, target, message, fields, colour_);
    write_locked(console_, line);
    // The line goes into the file of the day its time stamp shows.
    if (file_) file_->try_push(line, now);
    // One huge event must not pin its memory for the thread's lifetime.
    if (line.capacity() > kKeptCapacity) std::string().swap(line);
}

}  // namespace holdkit::log
