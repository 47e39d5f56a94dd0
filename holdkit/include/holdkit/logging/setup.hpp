#pragma once
// Logging set-up, once per process and before anything else logs:
//
//   auto guard = holdkit::log::setup_logging({"com.halcyforge.media-manager", "media-manager.txt"});
//   if (!guard) { /* print "Error: " + debug form, exit 1 */ }
//
// Installs the library-record bridge, the filter (MEDIAHOLD_LOG) and two outputs with the same line
// layout: standard error (written by the emitting thread) and the daily file
// <local data dir>/Halcyforge/Quorvane/Logs/<log_file_name>.<YYYY-MM-DD> (written by a thread of
// its own). Hold the returned guard until the program ends: dropping it writes out what is queued.

#include "holdkit/logging/file_writer.hpp"
#include "holdkit/logging/filter.hpp"
#include "holdkit/logging/line.hpp"
#include "holdkit/logging/rolling_file.hpp"
#include "holdkit/result.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace holdkit::log {

struct LoggingConfig {
    std::string app_id;         // reverse-domain identifier of the program; not used by the set-up
    std::string log_file_name;  // first part of every log file name
};

// A global event pipeline was installed already.
struct SetGlobalDefaultError {
    friend bool operator==(const SetGlobalDefaultError&, const SetGlobalDefaultError&) = default;
};
// The library-record bridge was installed already.
struct SetLoggerError {
    friend bool operator==(const SetLoggerError&, const SetLoggerError&) = default;
};
void debug_write(std::string& out, const SetGlobalDefaultError&);
void debug_write(std::string& out, const SetLoggerError&);

// Why setup_logging failed. No display text: callers print the debug form, e.g. Log(SetLoggerError),
// InvalidConfiguration, BadEnvironment(FilterParseError { directive: "x=verbose", ... }).
class LoggingSetupError {
public:
    struct GlobalDispatch {
        SetGlobalDefaultError error;
        friend bool operator==(const GlobalDispatch&, const GlobalDispatch&) = default;
    };
    struct Log {
        SetLoggerError error;
        friend bool operator==(const Log&, const Log&) = default;
    };
    struct InvalidConfiguration {
        friend bool operator==(const InvalidConfiguration&, const InvalidConfiguration&) = default;
    };
    struct BadEnvironment {
        FilterParseError error;
        friend bool operator==(const BadEnvironment&, const BadEnvironment&) = default;
    };
    // The log folder or the day's file could not be created, or the writer thread not started.
    struct LogFile {
        LogFileError error;
        friend bool operator==(const LogFile&, const LogFile&) = default;
    };
    using Variant = std::variant<GlobalDispatch, Log, InvalidConfiguration, BadEnvironment, LogFile>;

    template <class V>
        requires std::constructible_from<Variant, V&&>
    LoggingSetupError(V&& v) : value_(std::forward<V>(v)) {}

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value_);
    }
    const Variant& value() const { return value_; }

    friend bool operator==(const LoggingSetupError&, const LoggingSetupError&) = default;

private:
    Variant value_;
};
void debug_write(std::string& out, const LoggingSetupError& e);

// What tests and benchmarks replace; the programs use the defaults.
struct SetupOptions {
    Clock clock = system_clock();
    std::FILE* console = stderr;      // the standard-error output
    std::FILE* diagnostics = stderr;  // the set-up's and the writer's own messages
};

inline constexpr const char* kLogFolderParts[] = {"Halcyforge", "Quorvane", "Logs"};

Result<LoggingGuard, LoggingSetupError> setup_logging(const LoggingConfig& config);
Result<LoggingGuard, LoggingSetupError> setup_logging(const LoggingConfig& config, SetupOptions options);

}  // namespace holdkit::log
