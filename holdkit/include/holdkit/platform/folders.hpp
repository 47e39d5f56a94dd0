#pragma once
// The per-user folders that stand in for the roaming and local application-data folders.

#include <filesystem>
#include <optional>

namespace holdkit::platform {

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; none when neither can be had.
std::optional<std::filesystem::path> roaming_data_dir();
// $XDG_STATE_HOME when absolute, else $HOME/.local/state; none when neither can be had.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace holdkit::platform
