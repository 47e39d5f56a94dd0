/*
 * Appends log lines to one file per UTC day, named by the base name plus the date, in a given
 * folder. append buffers lines in pending_ and writes them out once 64 KiB have gathered or when
 * flush is called. Before buffering, append checks each line's time against next_boundary_, so a
 * line from a new day opens the new file. open sets up the first file and boundary. Moves hand the
 * descriptor over and leave -1 behind, so only one object closes it.
 */
#include "holdkit/logging/rolling_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace holdkit::log {
namespace {

constexpr size_t kFlushThreshold = 64 * 1024;

int open_append(const std::filesystem::path& path) {
    int fd;
    do {
        // Retried when a signal interrupts the call. O_APPEND makes every write go to the current
        // end of the file, even when another process appends too.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::filesystem::path day_file(const std::filesystem::path& folder, const std::string& name, TimePoint now) {
    return folder / (name + "." + utc_date(now));
}

// Opens the day's file; when that fails, creates the folder and tries once more.
Result<int, LogFileError> open_day_file(const std::filesystem::path& folder, const std::filesystem::path& path) {
    // The first attempt assumes the folder exists; the folders are created only when that attempt
    // fails.
    if (int fd = open_append(path); fd >= 0) return fd;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err{LogFileError{"failed to create log directory", IoError::from_error_code(ec)}};
    int fd = open_append(path);
    // The error is read from the errno left by the failed open.
    if (fd < 0) return Err{LogFileError{"failed to create initial log file", IoError::last_os_error()}};
    return fd;
}

}  // namespace

void debug_write(std::string& out, const LogFileError& e) {
    debug::Record(out, "LogFileError").field("context", e.context).field("source", e.source).finish();
}

// The stream lock is held across the write and the flush, so the whole text goes out in one piece.
void write_locked(std::FILE* stream, std::string_view text) {
    ::flockfile(stream);
    ::fwrite_unlocked(text.data(), 1, text.size(), stream);
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
}

RollingFile::RollingFile(std::filesystem::path folder, std::string name, std::FILE* diagnostics)
    : folder_(std::move(folder)), name_(std::move(name)), diagnostics_(diagnostics) {}

Result<RollingFile, LogFileError> RollingFile::open(std::filesystem::path folder, std::string name, TimePoint now,
                                                    std::FILE* diagnostics) {
    RollingFile file(std::move(folder), std::move(name), diagnostics);
    file.path_ = day_file(file.folder_, file.name_, now);
    auto fd = open_day_file(file.folder_, file.path_);
    if (!fd) return Err{std::move(fd).error()};
    file.fd_ = *fd;
    file.next_boundary_ = next_utc_midnight(now);
    return file;
}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      diagnostics_(other.diagnostics_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      next_boundary_(other.next_boundary_),
      pending_(std::move(other.pending_)) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
    if (this != &other) {
        // The current descriptor is closed before this object takes over the other's.
        if (fd_ >= 0) ::close(fd_);
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        diagnostics_ = other.diagnostics_;
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        next_boundary_ = other.next_boundary_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

RollingFile::~RollingFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RollingFile::append(std::string_view line, TimePoint now) {
    // Rolling over happens before the line is added, so the line lands in the file of its own day.
    if (now >= next_boundary_) roll_over(now);
    pending_ += line;
    if (pending_.size() >= kFlushThreshold) (void)flush();
}

void RollingFile::roll_over(TimePoint now) {
    // Lines taken before the boundary belong to the old file.
    (void)flush();
    // After a gap of several days the file is named by today's date, and the next change is tonight.
    next_boundary_ = next_utc_midnight(now);
    const auto path = day_file(folder_, name_, now);
    auto fd = open_day_file(folder_, path);
    // When the new file cannot be opened, the old descriptor and path stay in use. The boundary
    // has already moved on, so the next attempt comes at the following midnight.
    if (!fd) {
        write_locked(diagnostics_, "Couldn't create writer for logs: " + fd.error().source.display() + "\n");
        return;
    }
    ::close(fd_);
    fd_ = *fd;
    path_ = path;
}

Result<void, IoError> RollingFile::flush() {
    std::string_view rest = pending_;
    while (!rest.empty()) {
        // write may take fewer bytes than offered; the loop continues with the rest.
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            auto error = IoError::last_os_error();
            // On an error the unwritten lines are dropped, so later flushes do not resend them.
            pending_.clear();
            return Err{std::move(error)};
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    pending_.clear();
    return Ok;
}

}  // namespace holdkit::log
