#include "holdkit/logging/pipeline.hpp"

namespace holdkit::log {

void Pipeline::dispatch(Level level, std::string_view target, std::string_view message,
                        std::span<const FieldText> fields) const {
    std::string line;
    line.reserve(160 + message.size());
    write_line(line, clock_(), level, target, message, fields, colour_);
    write_diagnostic(console_, line);
    if (file_) file_->try_push(std::move(line));
}

}  // namespace holdkit::log
