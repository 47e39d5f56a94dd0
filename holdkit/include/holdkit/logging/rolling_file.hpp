#pragma once
// The daily log file: "<name>.<YYYY-MM-DD>" (UTC date) in the log folder, opened for appending and
// created when missing; never deleted. The file changes with the first line stamped at or after
// 00:00 UTC. When the new day's file cannot be opened, one message goes to the diagnostics stream and the
// previous file stays in use until the following day boundary.

#include "holdkit/io_error.hpp"
#include "holdkit/logging/line.hpp"
#include "holdkit/result.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace holdkit::log {

// Why the file output could not be opened at start: which step failed, and the system error.
struct LogFileError {
    std::string context;  // "failed to create log directory" / "failed to create initial log file"
    IoError source;
    friend bool operator==(const LogFileError&, const LogFileError&) = default;
};
void debug_write(std::string& out, const LogFileError& e);

class RollingFile {
public:
    // Opens the file of `now`'s day, creating the folder (with its parents) when the file cannot be
    // opened.
    static Result<RollingFile, LogFileError> open(std::filesystem::path folder, std::string name, TimePoint now,
                                                  std::FILE* diagnostics);

    RollingFile(RollingFile&& other) noexcept;
    RollingFile& operator=(RollingFile&& other) noexcept;
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;
    ~RollingFile();

    // Takes one whole line stamped `now`; moves to the new day's file first when the day has
    // changed. Lines are held until flush() (or until enough have gathered) so that a batch costs
    // one write.
    void append(std::string_view line, TimePoint now);
    // Writes what append() holds.
    Result<void, IoError> flush();

    const std::filesystem::path& current_path() const { return path_; }

private:
    RollingFile(std::filesystem::path folder, std::string name, std::FILE* diagnostics);
    void roll_over(TimePoint now);

    std::filesystem::path folder_;
    std::string name_;
    std::FILE* diagnostics_;
    std::filesystem::path path_;
    int fd_ = -1;
    TimePoint next_boundary_{};
    std::string pending_;
};

// Writes a whole text to a stream (standard error in the programs) under the stream's lock, so that
// texts of different threads do not interleave.
void write_locked(std::FILE* stream, std::string_view text);

}  // namespace holdkit::log
