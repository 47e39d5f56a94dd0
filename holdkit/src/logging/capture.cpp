/*
 * Collects log events in memory as owned copies and offers lookups over them. record copies
 * target, message and fields before taking lock_, so the mutex covers only the append. Every
 * reader and clear takes the same lock. CapturedEvent::text renders one event as level, target,
 * message and name=value fields, and dump joins those lines.
 */
#include "holdkit/logging/capture.hpp"

namespace holdkit::log {
namespace {
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the listed enumerators, which is then shown as TRACE.
    return "TRACE";
}
}  // namespace

// Returns the first field with that name, so a duplicated name yields the earlier value.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

std::string CapturedEvent::text() const {
    std::string out(level_name(level));
    out += ' ';
    out += target;
    out += ": ";
    out += message;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    return out;
}

void CaptureSink::record(Level level, std::string_view target, std::string_view message,
                         std::span<const FieldText> fields) {
    CapturedEvent event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const auto& f : fields) event.fields.push_back({std::string(f.name), f.value});
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
}

// Returns a copy, so the caller can read it while other threads keep recording.
std::vector<CapturedEvent> CaptureSink::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

// Returns the first event, in recording order, whose message matches exactly. With no level given,
// any level matches.
std::optional<CapturedEvent> CaptureSink::find(std::string_view message, std::optional<Level> level) const {
    std::lock_guard guard(lock_);
    for (const auto& e : events_) {
        if (e.message == message && (!level || e.level == *level)) return e;
    }
    return std::nullopt;
}

std::size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message == message ? 1 : 0;
    return n;
}

void CaptureSink::clear() {
    std::lock_guard guard(lock_);
    events_.clear();
}

std::string CaptureSink::dump() const {
    std::lock_guard guard(lock_);
    std::string out;
    for (const auto& e : events_) {
        out += e.text();
        out += '\n';
    }
    return out;
}

}  // namespace holdkit::log
