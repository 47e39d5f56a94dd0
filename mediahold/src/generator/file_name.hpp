#pragma once
// The media generator's executable name, chosen from the running program's own name.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <string>

namespace mediahold::generator {

inline constexpr const char* kDevGeneratorName = "stillwright";
inline constexpr const char* kGeneratorName = "Quorvane Stillwright";

// "stillwright" when the program's file stem begins with "mediahold" (case-sensitive), else
// "Quorvane Stillwright", also when the path is missing or has no file name.
std::string generator_file_name(const holdkit::Result<std::filesystem::path, holdkit::IoError>& exe);

}  // namespace mediahold::generator
