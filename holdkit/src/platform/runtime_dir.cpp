/*
 * Picks a per-user folder for runtime files. XDG_RUNTIME_DIR is used when it is absolute, is a
 * directory owned by the user and is closed to group and others. Otherwise a per-uid folder under
 * the temp root is used, created with mode 0700 if it is absent. The folder is then checked with
 * lstat, so a symbolic link, a non-directory, a foreign owner or open permissions are refused with
 * PermissionDenied.
 */
#include "holdkit/platform/runtime_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace holdkit::platform {
namespace {
bool closed_to_others(const struct stat& info, uid_t uid) {
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// An unset or relative value is refused before any stat; stat follows links, unlike the lstat
// check on the fallback.
bool usable_xdg_dir(const char* value, uid_t uid) {
    if (value == nullptr || *value != '/') return false;
    struct stat info {};
    return ::stat(value, &info) == 0 && closed_to_others(info, uid);
}

IoError unsafe_folder(const std::filesystem::path& path, std::string_view why) {
    return IoError::custom(IoErrorKind::PermissionDenied, "Runtime folder " + path.string() + " " + std::string(why));
}
}  // namespace

Result<std::filesystem::path, IoError> runtime_dir_for(const char* xdg_runtime_dir,
                                                       const std::filesystem::path& temp_root, uid_t uid) {
    if (usable_xdg_dir(xdg_runtime_dir, uid)) return std::filesystem::path(xdg_runtime_dir);

    // For uid 1000 and /tmp this gives /tmp/zq_mm-1000.
    const std::filesystem::path folder = temp_root / ("zq_mm-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // mkdir's mode is cut by the umask; set it exactly.
        if (::chmod(folder.c_str(), 0700) != 0) return Err{IoError::last_os_error()};
    } else if (errno != EEXIST) {
        // EEXIST falls through to the checks below, so a folder made earlier, by anyone, must pass
        // them before it is used.
        return Err{IoError::last_os_error()};
    }

    struct stat info {};
    // lstat rather than stat, so a link placed at this name is seen as a link and not followed.
    if (::lstat(folder.c_str(), &info) != 0) return Err{IoError::last_os_error()};
    if (S_ISLNK(info.st_mode)) return Err{unsafe_folder(folder, "is a symbolic link")};
    if (!S_ISDIR(info.st_mode)) return Err{unsafe_folder(folder, "is not a directory")};
    if (info.st_uid != uid) return Err{unsafe_folder(folder, "belongs to another user")};
    // Any group or other bit fails here; e.g. mode 0755.
    if (!closed_to_others(info, uid)) return Err{unsafe_folder(folder, "is open to other users")};
    return folder;
}

Result<std::filesystem::path, IoError> runtime_dir() {
    return runtime_dir_for(std::getenv("XDG_RUNTIME_DIR"), "/tmp", ::geteuid());
}

}  // namespace holdkit::platform
