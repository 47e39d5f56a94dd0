#include "db/info_log.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace mediahold::db {

InfoLog::InfoLog(const std::filesystem::path& folder) : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {
    fd_ = ::open((folder / "LOG").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
    // The line as RocksDB's own log writes it: local time, thread, message.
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
    if (line.empty() || line.back() != '\n') line += '\n';

    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    // One write per line: a line is either appended whole or the log stops here.
    ssize_t written = 0;
    do {
        written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size())) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace mediahold::db
