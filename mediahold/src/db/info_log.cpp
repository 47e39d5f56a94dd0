#include "db/info_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace mediahold::db {
namespace {

// The line as RocksDB's own log writes it: local time, thread, message; cut to kMaxLine.
std::string format_line(const char* format, va_list ap) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char prefix[64];
    const int prefix_size = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d-%02d:%02d:%02d.%06ld %lx ",
                                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                          local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec),
                                          static_cast<unsigned long>(::syscall(SYS_gettid)));
    std::string line(prefix, static_cast<std::size_t>(std::max(prefix_size, 0)));
    va_list measure;
    va_copy(measure, ap);
    const int message_size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (message_size > 0) {
        line.resize(line.size() + static_cast<std::size_t>(message_size) + 1);
        std::vsnprintf(line.data() + line.size() - message_size - 1, static_cast<std::size_t>(message_size) + 1,
                       format, ap);
        line.pop_back();  // vsnprintf's terminator
    }
    if (line.size() >= InfoLog::kMaxLine) line.resize(InfoLog::kMaxLine - 1);
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

// One write for the whole of the bytes, or false.
bool write_at(int fd, std::string_view bytes, off_t offset) {
    ssize_t written = 0;
    do {
        written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(bytes.size());
}

// Moves the lines that start in the newest kKeptSize bytes of the file to its start and cuts it
// after them. The file's own pages are written over, so this needs no free space. The new size, or
// -1 when the file could not be read or written.
off_t keep_newest(int fd, off_t size) {
    const off_t from = std::max<off_t>(size - static_cast<off_t>(InfoLog::kKeptSize), 0);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    std::size_t read = 0;
    while (read < tail.size()) {
        const ssize_t n = ::pread(fd, tail.data() + read, tail.size() - read, from + static_cast<off_t>(read));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        read += static_cast<std::size_t>(n);
    }
    // The first line may have begun before `from`: it goes whole.
    const std::size_t first_line = tail.find('\n');
    const std::string_view kept =
        first_line == std::string::npos ? std::string_view() : std::string_view(tail).substr(first_line + 1);
    if (!kept.empty() && !write_at(fd, kept, 0)) return -1;
    if (::ftruncate(fd, static_cast<off_t>(kept.size())) != 0) return -1;
    return static_cast<off_t>(kept.size());
}

// Appends the line, dropping the oldest lines first where it would take the file past kMaxSize. A
// line cut short (by a full disk) is taken back: the file holds whole lines only.
void append_line(int fd, std::string_view line) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    off_t size = info.st_size;
    if (static_cast<std::size_t>(size) + line.size() > InfoLog::kMaxSize) size = keep_newest(fd, size);
    if (size >= 0 && !write_at(fd, line, size)) (void)::ftruncate(fd, size);
}

}  // namespace

InfoLog::InfoLog(const std::filesystem::path& folder) : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {
    fd_ = ::open((folder / "LOG").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

InfoLog::~InfoLog() { close_file(); }

rocksdb::Status InfoLog::CloseImpl() {
    close_file();
    return rocksdb::Status::OK();
}

void InfoLog::close_file() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void InfoLog::Logv(const char* format, va_list ap) {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    // Written or not, that was this open's line.
    append_line(fd_, format_line(format, ap));
    ::close(fd_);
    fd_ = -1;
}

}  // namespace mediahold::db
