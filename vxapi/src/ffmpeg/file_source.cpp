/*
 * Opens media files for FFmpeg through a custom read-only I/O context that refuses anything but
 * regular files. regular_file_identity stats a path and records device, inode, size and
 * modification and change times, which callers compare to tell whether a file has changed.
 * FileSource::open checks the path, opens it without blocking and checks the descriptor again. The
 * constructor then wires the static read and seek to the instance. Each read first checks the
 * shared deadline, so a slow open or decode is abandoned.
 */
#include "file_source.hpp"

#include "holdkit/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace vx::ffmpeg {
namespace {

// 128 KiB, allocated with av_malloc because the I/O context owns this buffer and may replace it.
constexpr int io_buffer_size = 128 * 1024;

FileIdentity identity_of(const struct stat& info) {
    // Times become nanoseconds, e.g. 2 s and 5 ns give 2000000005.
    return FileIdentity{
        .device = info.st_dev,
        .inode = info.st_ino,
        .size = info.st_size,
        .modified_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec,
        .changed_ns = static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000LL + info.st_ctim.tv_nsec,
    };
}

holdkit::Err<Failure> os_failure(const std::string& path, int error) {
    // The path is passed through utf8_lossy, so the message stays valid UTF-8 even for a path that
    // is not.
    return fail(vxErrOpenFailed, "Cannot open media file " + holdkit::utf8_lossy(path) + ": " + std::strerror(error));
}

holdkit::Err<Failure> not_regular(const std::string& path) {
    return fail(vxErrNotAllowed, "Media file is not a regular file: " + holdkit::utf8_lossy(path));
}

}  // namespace

Outcome<FileIdentity> regular_file_identity(const std::string& path) {
    // An empty path fails here rather than reaching stat.
    if (path.empty()) return fail(vxErrOpenFailed, "Media file path is empty");
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &info) != 0) return os_failure(path, errno);
    if (!S_ISREG(info.st_mode)) return not_regular(path);
    return identity_of(info);
}

Outcome<std::unique_ptr<FileSource>> FileSource::open(const std::string& path, const Deadline& deadline) {
    // Checked before opening, so that a FIFO or device is never opened at all; checked again on the
    // descriptor in case the path was swapped in between.
    auto checked = regular_file_identity(path);
    if (!checked) return holdkit::Err{std::move(checked).error()};
    // O_NONBLOCK keeps a FIFO that was swapped in after the check from blocking the open;
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return os_failure(path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return not_regular(path);
    }
    // The identity kept is that of the open descriptor, not of the earlier path check.
    return std::unique_ptr<FileSource>(new FileSource(fd, identity_of(info), deadline));
}

FileSource::FileSource(int fd, FileIdentity identity, const Deadline& deadline)
    : fd_(fd), identity_(identity), deadline_(deadline) {
    // The constructor closes fd itself before throwing, since no destructor runs for an object
    // whose constructor failed.
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (buffer == nullptr) {
        ::close(fd_);
        throw std::bad_alloc();
    }
    // Write flag 0 makes the context read-only. This instance is the opaque pointer handed to read
    // and seek, so it must outlive the context.
    io_.reset(avio_alloc_context(buffer, io_buffer_size, 0, this, &FileSource::read, nullptr, &FileSource::seek));
    if (!io_) {
        av_free(buffer);
        ::close(fd_);
        throw std::bad_alloc();
    }
}

FileSource::~FileSource() {
    // The context is freed first, while the descriptor it reads from is still open.
    io_.reset();
    ::close(fd_);
}

int FileSource::read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<FileSource*>(opaque);
    // A passed deadline returns AVERROR_EXIT, which makes FFmpeg give up the current operation.
    if (self->deadline_.passed()) return AVERROR_EXIT;
    for (;;) {
        // pread reads at the kept position_, so the descriptor's own offset is never used. EINTR
        // is retried, and 0 bytes means end of file.
        const ssize_t got = ::pread(self->fd_, buffer, static_cast<size_t>(size), self->position_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return AVERROR(errno);
        if (got == 0) return AVERROR_EOF;
        self->position_ += got;
        return static_cast<int>(got);
    }
}

int64_t FileSource::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    // AVSEEK_FORCE is dropped: every seek here only sets a new position.
    whence &= ~AVSEEK_FORCE;
    int64_t target;
    switch (whence) {
        // The size is the one taken at open, even if the file has grown since.
        case AVSEEK_SIZE: return self->identity_.size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR:
            if (__builtin_add_overflow(self->position_, offset, &target)) return AVERROR(EINVAL);
            break;
        // Example: size 1000 and offset -10 give 990.
        case SEEK_END:
            if (__builtin_add_overflow(static_cast<int64_t>(self->identity_.size), offset, &target))
                return AVERROR(EINVAL);
            break;
        default: return AVERROR(EINVAL);
    }
    // Positions past the end are allowed; a read there returns AVERROR_EOF.
    if (target < 0) return AVERROR(EINVAL);
    self->position_ = target;
    return target;
}

}  // namespace vx::ffmpeg
