/*
 * Picks the generator's executable name from the running program's file stem, and checks by
 * process name whether a pid runs the generator.
 */
#include "generator/file_name.hpp"

#include "holdkit/path_text.hpp"
#include "holdkit/platform/process.hpp"

#include <optional>
#include <string_view>

namespace mediahold::generator {

std::string generator_file_name(const holdkit::Result<std::filesystem::path, holdkit::IoError>& exe) {
    if (!exe || !exe->has_filename()) return kGeneratorName;
    const std::string stem = holdkit::path_display(exe->stem());
    // The prefix match is exact: a stem "mediahold-dev" gives the dev name, while "MediaHold"
    // gives the other.
    return stem.starts_with("mediahold") ? kDevGeneratorName : kGeneratorName;
}

bool runs_as_generator(pid_t pid) {
    const std::optional<std::string> name = holdkit::platform::running_process_name(pid);
    if (!name) return false;
    // The kernel keeps the first 15 bytes of the name a program was started under.
    constexpr std::size_t kKeptName = 15;
    for (std::string_view generator : {std::string_view(kDevGeneratorName), std::string_view(kGeneratorName)}) {
        // Each name is cut to 15 bytes first, so the longer name matches its truncated form.
        if (*name == generator.substr(0, kKeptName)) return true;
    }
    return false;
}

}  // namespace mediahold::generator
