#pragma once
// Temporary folders, environment overrides and child processes for the platform tests.

#include "holdkit/testing/temp_dir.hpp"
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace holdkit::testing {


// Sets (or with nullptr unsets) an environment variable until the value goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child and gives its exit status (-1 when it did not exit normally).
inline int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: become another user (only root can).
inline bool become_user(uid_t uid) { return ::setgid(uid) == 0 && ::setuid(uid) == 0; }

}  // namespace holdkit::testing
