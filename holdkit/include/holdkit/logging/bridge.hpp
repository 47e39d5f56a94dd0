#pragma once
// The bridge for log records of libraries that log through a callback of their own (FFmpeg's av_log
// in the media generator). setup_logging installs it once per process; a second set-up finds it
// installed and fails with Log. Records of every level cross the bridge; the process's filter then
// decides, as for any event.
//
// Hooking a library (the hook lives with the program that links the library, never in holdkit):
//
//   void on_av_log(void* avcl, int level, const char* format, va_list args) {
//       // map AV_LOG_* to a Level, format the text, gather pieces until a full line
//       holdkit::log::forward_library_record(holdkit::log::Level::Warn, "ffmpeg", line);
//   }
//   av_log_set_callback(on_av_log);   // after setup_logging
//
// Check holdkit::log::enabled(level, target) first to skip formatting a record nobody will see.

#include "holdkit/logging/event.hpp"

#include <string_view>

namespace holdkit::log {

// Marks the bridge installed. False when it already was.
bool install_library_bridge() noexcept;
bool library_bridge_installed() noexcept;

// Sends one library record into the pipeline as an event with the record's own level and target
// (e.g. "ffmpeg") and the record's text as the message. The text is one line; a trailing line feed
// is the caller's to strip. Safe from any thread; never waits for the log file.
void forward_library_record(Level level, std::string_view target, std::string_view message);

}  // namespace holdkit::log
