#pragma once
// The text form of one event, the same on standard error and in the log file:
//   2025-03-07T14:05:09.042117Z  INFO mediahold::server: Server started path=/tmp/x count=3
// With colour: dim time stamp, coloured level, dim target and colon, italic field names, dim "=".

#include "holdkit/logging/event.hpp"

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace holdkit::log {

using TimePoint = std::chrono::system_clock::time_point;
// Where time stamps and the file's day come from; tests put a fixed or stepping clock here.
using Clock = std::function<TimePoint()>;
Clock system_clock();

// "2025-03-07T14:05:09.042117Z" (UTC, microseconds truncated).
void write_timestamp(std::string& out, TimePoint time);
// "2025-03-07" (UTC).
std::string utc_date(TimePoint time);
// The first 00:00 UTC after the given time.
TimePoint next_utc_midnight(TimePoint time);

// Appends one whole line, ending in "\n".
void write_line(std::string& out, TimePoint time, Level level, std::string_view target, std::string_view message,
                std::span<const FieldText> fields, bool colour);

// Whether NO_COLOR (its raw value, nullptr when unset) turns colour codes off: set, non-empty, UTF-8.
bool no_color_requested(const char* raw);

}  // namespace holdkit::log
