#pragma once
// The per-user folder that holds the media manager's socket.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <sys/types.h>

namespace holdkit::platform {

// $XDG_RUNTIME_DIR when it is an absolute path to a directory owned by the effective user with no
// group or other permission bits; otherwise /tmp/zq_mm-<uid>, created with mode 0700 when missing and
// refused unless it is a real directory (no symlink) of ours that is closed to others.
Result<std::filesystem::path, IoError> runtime_dir();

// The same rules with the environment value, the temporary root and the user given.
Result<std::filesystem::path, IoError> runtime_dir_for(const char* xdg_runtime_dir,
                                                       const std::filesystem::path& temp_root, uid_t uid);

}  // namespace holdkit::platform
