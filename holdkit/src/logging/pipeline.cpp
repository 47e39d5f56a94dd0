#include "holdkit/logging/pipeline.hpp"

namespace holdkit::log {

void Pipeline::dispatch(Level level, std::string_view target, std::string_view message,
                        std::span<const FieldText> fields) const {
    // Each thread formats into its own buffer, which keeps its capacity from event to event.
    thread_local std::string line;
    line.clear();
    write_line(line, clock_(), level, target, message, fields, colour_);
    write_diagnostic(console_, line);
    if (file_) file_->try_push(line);
}

}  // namespace holdkit::log
