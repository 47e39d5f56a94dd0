#pragma once
// Process-wide facilities: the program's own executable, descriptor inheritance, broken pipes and
// whether another process still exists.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>

#include <sys/types.h>

namespace holdkit::platform {

// The running program's executable, from /proc/self/exe.
Result<std::filesystem::path, IoError> current_exe();

// Marks a descriptor close-on-exec so that no child process inherits it.
Result<void, IoError> set_close_on_exec(int fd);

// Writes to a closed pipe or socket then fail with EPIPE instead of killing the process.
void ignore_sigpipe();

// Whether a process with this id exists, also one of another user or one that has ended and not been
// reaped yet.
bool process_exists(pid_t pid);

}  // namespace holdkit::platform
