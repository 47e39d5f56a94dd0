#include "generator/file_name.hpp"

#include "holdkit/path_text.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

namespace mediahold::generator {

std::string generator_file_name(const holdkit::Result<std::filesystem::path, holdkit::IoError>& exe) {
    if (!exe || !exe->has_filename()) return kGeneratorName;
    const std::string stem = holdkit::path_display(exe->stem());
    return stem.starts_with("mediahold") ? kDevGeneratorName : kGeneratorName;
}

bool runs_as_generator(pid_t pid) {
    if (pid <= 0) return false;
    // "pid (name) state ...": the name may hold anything, the closing parenthesis is the last one.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
        return false;
    }
    if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return false;
    const std::string_view name(stat.data() + open + 1, close - open - 1);
    // The kernel keeps the first 15 bytes of the name a program was started under.
    constexpr std::size_t kKeptName = 15;
    for (std::string_view generator : {std::string_view(kDevGeneratorName), std::string_view(kGeneratorName)}) {
        if (name == generator.substr(0, kKeptName)) return true;
    }
    return false;
}

}  // namespace mediahold::generator
