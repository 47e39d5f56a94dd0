#pragma once
// The file the media generator writes a snapshot into before renaming it into place:
// ".stillwright-<pid>-<n>.tmp" in the snapshot's folder, with the writer's process id and a number of
// its own, both in decimal. A kill between the write and the rename leaves it behind; the media
// manager tells such files by this exact name when it clears them away.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace holdkit {

std::string generator_temporary_name(pid_t writer, unsigned number);

// The writer's process id when `name` is exactly a name generator_temporary_name gives.
std::optional<pid_t> generator_temporary_writer(std::string_view name);

}  // namespace holdkit
