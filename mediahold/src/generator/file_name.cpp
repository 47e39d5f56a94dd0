#include "generator/file_name.hpp"

#include "holdkit/path_text.hpp"

namespace mediahold::generator {

std::string generator_file_name(const holdkit::Result<std::filesystem::path, holdkit::IoError>& exe) {
    if (!exe || !exe->has_filename()) return kGeneratorName;
    const std::string stem = holdkit::path_display(exe->stem());
    return stem.starts_with("mediahold") ? kDevGeneratorName : kGeneratorName;
}

}  // namespace mediahold::generator
