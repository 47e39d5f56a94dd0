// Interim pipeline until logging set-up lands: INFO and above, plain lines on standard error.
#include "holdkit/logging/event.hpp"

#include <cstdio>
#include <mutex>

namespace holdkit::log {

// Passes Info and every level that compares below it; the target is not consulted.
bool enabled(Level level, std::string_view) noexcept { return level <= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message, std::span<const FieldText> fields) {
    static std::mutex lock;
    // Indexed by the level's integer value. Names are padded to five characters so the targets
    // line up.
    static constexpr std::string_view names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    std::string line;
    line += names[static_cast<int>(level)];
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += f.value;
    }
    line += '\n';
    // The line is built first and written with one call under the mutex, so lines from different
    // threads do not interleave.
    std::lock_guard guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace holdkit::log
