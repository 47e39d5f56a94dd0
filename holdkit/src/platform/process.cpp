/*
 * Wraps a few Linux process calls: finding the running executable through /proc/self/exe, setting
 * close-on-exec on a descriptor, ignoring SIGPIPE for the whole process, and reading another
 * process's name from its /proc stat file. Failures come back as an IoError built from errno, or
 * as an empty optional.
 */
#include "holdkit/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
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
        // readlink writes no NUL and fills the whole buffer when the target is as long or longer,
        // so only a strictly shorter result is known to be complete; e.g. with 4096 bytes, a
        // return of 4096 doubles the buffer to 8192 and retries.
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
    // F_SETFD is only called when the flag is missing, and the other descriptor flags are kept.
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

std::optional<std::string> running_process_name(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // "pid (name) state ...": the name may hold anything, the closing parenthesis is the last one.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // A missing or unreadable stat file reads as empty, so find gives npos and the result is
    // empty; close + 2 must index the state letter that follows ") ".
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    // Zombie and dead processes count as not running.
    if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return std::nullopt;
    return stat.substr(open + 1, close - open - 1);
}

}  // namespace holdkit::platform
