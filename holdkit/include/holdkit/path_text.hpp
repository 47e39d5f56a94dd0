#pragma once
// The text forms of a path in messages and logs: its bytes as UTF-8, each ill-formed sequence
// replaced by U+FFFD (display), or that text quoted and escaped (debug).

#include <filesystem>
#include <string>

namespace holdkit {

std::string path_display(const std::filesystem::path& path);
std::string path_debug(const std::filesystem::path& path);

}  // namespace holdkit
