#pragma once
// Process-wide facilities: the program's own executable, descriptor inheritance, broken pipes and
// what another process runs as.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace holdkit::platform {

// The running program's executable, from /proc/self/exe.
Result<std::filesystem::path, IoError> current_exe();

// Marks a descriptor close-on-exec so that no child process inherits it.
Result<void, IoError> set_close_on_exec(int fd);

// Writes to a closed pipe or socket then fail with EPIPE instead of killing the process.
void ignore_sigpipe();

// The name that a running process with this id was started under, as far as the kernel keeps it
// (its first 15 bytes); none where no process has the id, or where it has ended and not been reaped yet.
std::optional<std::string> running_process_name(pid_t pid);

}  // namespace holdkit::platform
