#include "jpeg_writer.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/generator_temporary.hpp"

#include <turbojpeg.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stillwright {
namespace {

constexpr int kQuality = 70;

struct TjHandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

// A descriptor that is closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a late write may surface only at close.
    holdkit::Result<void, holdkit::IoError> close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return holdkit::Err{holdkit::IoError::last_os_error()};
        return holdkit::Ok;
    }

private:
    int fd_;
};

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::string path_;
};

holdkit::Result<std::vector<unsigned char>, JpegError> encode(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                              std::uint32_t height) {
    TjHandle handle(tjInitCompress());
    if (!handle) return holdkit::Err{JpegError{EncoderFailure{tjGetErrorStr2(nullptr)}}};
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    // Sides above INT_MAX cannot reach here: the renderer never makes frames that large, and TurboJPEG
    // refuses anything above 65500 with its own message.
    const int w = width > 0x7fffffffu ? 0x7fffffff : static_cast<int>(width);
    const int h = height > 0x7fffffffu ? 0x7fffffff : static_cast<int>(height);
    const int rc = tjCompress2(handle.get(), pixels.data(), w, 0, h, TJPF_BGRA, &raw, &size, TJSAMP_420, kQuality,
                               TJFLAG_ACCURATEDCT);
    TjBuffer jpeg(raw);
    if (rc != 0) return holdkit::Err{JpegError{EncoderFailure{tjGetErrorStr2(handle.get())}}};
    return std::vector<unsigned char>(jpeg.get(), jpeg.get() + size);
}

holdkit::Result<void, holdkit::IoError> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return holdkit::Err{holdkit::IoError::last_os_error()};
        }
        if (n == 0) return holdkit::Err{holdkit::IoError::custom(holdkit::IoErrorKind::WriteZero, "failed to write whole buffer")};
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return holdkit::Ok;
}

// Creates a new file in `folder` that no one else has open. The name is short whatever the output
// name, so any output name the folder allows leaves room for it.
holdkit::Result<std::pair<FileDescriptor, std::string>, holdkit::IoError> create_temporary(const std::string& folder) {
    static unsigned counter = 0;
    for (int attempt = 0;; ++attempt) {
        std::string path = folder + "/" + holdkit::generator_temporary_name(::getpid(), counter++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{FileDescriptor(fd), std::move(path)};
        if (errno != EEXIST || attempt >= 100) return holdkit::Err{holdkit::IoError::last_os_error()};
    }
}

holdkit::Result<void, holdkit::IoError> write_in_place(const std::string& output, std::span<const unsigned char> bytes) {
    FileDescriptor fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return holdkit::Err{holdkit::IoError::last_os_error()};
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    return fd.close();
}

// The file a write to `output` should replace: a symbolic link is followed, so the link stays.
// Nothing when the link leads nowhere that exists yet.
std::optional<std::string> file_behind(const std::string& output) {
    struct stat info {};
    if (::lstat(output.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return output;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(output.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

holdkit::Result<void, holdkit::IoError> replace_file(const std::string& output, std::span<const unsigned char> bytes) {
    const auto target = file_behind(output);
    if (!target) return write_in_place(output, bytes);
    std::string folder = std::filesystem::path(*target).parent_path().string();
    if (folder.empty()) folder = ".";
    auto created = create_temporary(folder);
    if (!created) {
        // A folder that takes no new file may still hold a writable output file.
        const int error = created.error().os_code().value_or(0);
        if (error == EACCES || error == EPERM || error == EROFS) return write_in_place(*target, bytes);
        return holdkit::Err{std::move(created).error()};
    }
    auto [fd, path] = std::move(created).value();
    TemporaryFile temporary(std::move(path));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (auto closed = fd.close(); !closed) return closed;
    if (::rename(temporary.path().c_str(), target->c_str()) != 0) return holdkit::Err{holdkit::IoError::last_os_error()};
    temporary.release();
    return holdkit::Ok;
}

}  // namespace

void debug_write(std::string& out, const JpegError& error) {
    using holdkit::debug::Record;
    using holdkit::debug::Tuple;
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, BadImageData>) {
                Record(out, "BadImageData").field("length", e.length).field("required", e.required).finish();
            } else if constexpr (std::is_same_v<T, ZeroImageDimensions>) {
                Record(out, "ZeroImageDimensions").field("width", e.width).field("height", e.height).finish();
            } else if constexpr (std::is_same_v<T, holdkit::IoError>) {
                Tuple(out, "IoError").value(e).finish();
            } else {
                Tuple(out, "Encoder").value(e.message).finish();
            }
        },
        error.kind);
}

holdkit::Result<void, JpegError> save_snapshot_jpeg(JpegJob job) {
    // width × 4 × height in 64 bits; on overflow the check fails with the wrapped product shown.
    std::uint64_t required = 0;
    const bool overflow = __builtin_mul_overflow(std::uint64_t{job.width} * 4u, std::uint64_t{job.height}, &required);
    if (overflow || job.pixels.size() < required)
        return holdkit::Err{JpegError{BadImageData{job.data_size, std::uint64_t{job.width} * job.height * 4u}}};
    // Checked before any file is touched, so a snapshot already in place survives.
    if (job.width == 0 || job.height == 0) return holdkit::Err{JpegError{ZeroImageDimensions{job.width, job.height}}};

    auto jpeg = encode(job.pixels, job.width, job.height);
    if (!jpeg) return holdkit::Err{std::move(jpeg).error()};
    if (auto replaced = replace_file(job.output, jpeg.value()); !replaced)
        return holdkit::Err{JpegError{std::move(replaced).error()}};
    return holdkit::Ok;
}

void clear_jpeg_environment() {
    for (const char* name : {"TJ_OPTIMIZE", "TJ_ARITHMETIC", "TJ_RESTART", "TJ_PROGRESSIVE"}) ::unsetenv(name);
}

}  // namespace stillwright
