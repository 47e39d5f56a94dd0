#include "holdkit/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace holdkit::platform {

Result<std::filesystem::path, IoError> current_exe() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return Err{IoError::last_os_error()};
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);  // the link may have been cut short
    }
}

Result<void, IoError> set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return Err{IoError::last_os_error()};
    if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        return Err{IoError::last_os_error()};
    }
    return Ok;
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace holdkit::platform
