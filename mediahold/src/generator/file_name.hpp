#pragma once
// The media generator's executable name, chosen from the running program's own name, and whether a
// process runs as the generator.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace mediahold::generator {

inline constexpr const char* kDevGeneratorName = "stillwright";
inline constexpr const char* kGeneratorName = "Quorvane Stillwright";

// "stillwright" when the program's file stem begins with "mediahold" (case-sensitive), else
// "Quorvane Stillwright", also when the path is missing or has no file name.
std::string generator_file_name(const holdkit::Result<std::filesystem::path, holdkit::IoError>& exe);

// Whether the process with this id runs and was started as a media generator, under either name (as
// far as the kernel keeps of it). An ended one, also one not reaped yet, and any other process that
// took its id since do not.
bool runs_as_generator(pid_t pid);

}  // namespace mediahold::generator
