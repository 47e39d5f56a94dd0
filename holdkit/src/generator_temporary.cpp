/*
 * Builds temporary file names of the form ".stillwright-<pid>-<number>.tmp" and reads the writing
 * process id back out of them. A name is recognised only when rebuilding it from the parsed pid
 * and number gives the same text.
 */
#include "holdkit/generator_temporary.hpp"

#include <charconv>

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
    const char* const first = name.data() + kPrefix.size();
    const char* const last = name.data() + name.size() - kSuffix.size();
    pid_t writer = 0;
    const auto [dash, writer_error] = std::from_chars(first, last, writer);
    // from_chars accepts a minus sign for a signed pid, so the check for a non-positive writer
    // turns that away. The pid must also be followed by a dash: in ".stillwright-42-7.tmp" it
    // reads 42 and stops at "-".
    if (writer_error != std::errc{} || dash == last || *dash != '-' || writer <= 0) return std::nullopt;
    unsigned number = 0;
    const auto [rest, number_error] = std::from_chars(dash + 1, last, number);
    // The number must run exactly up to ".tmp", so nothing may sit between them.
    if (number_error != std::errc{} || rest != last) return std::nullopt;
    // Only the form written: no sign, no leading zeros.
    if (generator_temporary_name(writer, number) != name) return std::nullopt;
    return writer;
}

}  // namespace holdkit
