/*
 * Locates per-user data folders from the XDG base-directory variables: an absolute XDG_DATA_HOME
 * or XDG_STATE_HOME is used directly, otherwise the matching folder under an absolute HOME,
 * otherwise none. Empty or relative values are ignored, as that specification requires.
 */
#include "holdkit/platform/folders.hpp"

#include <cstdlib>

namespace holdkit::platform {
namespace {
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative) {
    if (const char* value = std::getenv(variable); value && *value) {
        std::filesystem::path path(value);
        if (path.is_absolute()) return path;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::filesystem::path path(home);
        if (path.is_absolute()) return path / home_relative;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

}  // namespace holdkit::platform
