#include "holdkit/generator_temporary.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace holdkit {

namespace {
constexpr std::string_view kPrefix = ".stillwright-";
constexpr std::string_view kSuffix = ".tmp";
}  // namespace

std::string generator_temporary_name(pid_t writer, unsigned number) {
    return std::string(kPrefix) + std::to_string(writer) + "-" + std::to_string(number) + std::string(kSuffix);
}

std::optional<pid_t> generator_temporary_writer(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    const std::string_view numbers = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const char* const end = numbers.data() + numbers.size();
    std::int64_t writer = 0;
    const auto [dash, writer_error] = std::from_chars(numbers.data(), end, writer);
    if (writer_error != std::errc{} || dash == end || *dash != '-') return std::nullopt;
    std::uint64_t number = 0;
    const auto [rest, number_error] = std::from_chars(dash + 1, end, number);
    if (number_error != std::errc{} || rest != end) return std::nullopt;
    if (writer <= 0 || writer > std::numeric_limits<pid_t>::max() || number > std::numeric_limits<unsigned>::max()) {
        return std::nullopt;
    }
    // Only the form written: no sign, no leading zeros.
    const auto pid = static_cast<pid_t>(writer);
    if (generator_temporary_name(pid, static_cast<unsigned>(number)) != name) return std::nullopt;
    return pid;
}

}  // namespace holdkit
