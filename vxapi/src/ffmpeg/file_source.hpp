#pragma once
// A media file opened as a regular file only, read by FFmpeg through our own I/O context, with a
// deadline that aborts reads (and FFmpeg's own loops) once it has passed.

#include "av_handles.hpp"
#include "failure.hpp"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace vx::ffmpeg {

class Deadline {
public:
    void start(std::chrono::steady_clock::duration budget) { end_ = std::chrono::steady_clock::now() + budget; }
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

    // For AVIOInterruptCB: non-zero once the deadline has passed.
    static int interrupt(void* deadline) { return static_cast<const Deadline*>(deadline)->passed() ? 1 : 0; }

private:
    std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::time_point::max();
};

// What tells one version of a file from another: a changed or replaced file does not match.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file at `path` now, or a failure (missing, not a regular file, ...).
Outcome<FileIdentity> regular_file_identity(const std::string& path);

class FileSource {
public:
    // Opens `path` for reading if it is a regular file; pipes, FIFOs, devices, sockets and
    // directories are refused without blocking on them.
    static Outcome<std::unique_ptr<FileSource>> open(const std::string& path, const Deadline& deadline);
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    AVIOContext* io() const { return io_.get(); }
    const FileIdentity& identity() const { return identity_; }

private:
    FileSource(int fd, FileIdentity identity, const Deadline& deadline);
    static int read(void* self, uint8_t* buffer, int size);
    static int64_t seek(void* self, int64_t offset, int whence);

    int fd_;
    FileIdentity identity_;
    const Deadline& deadline_;
    int64_t position_ = 0;
    IoContextPtr io_;
};

}  // namespace vx::ffmpeg
