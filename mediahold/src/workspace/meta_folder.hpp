#pragma once
// The name of a workspace's meta folder: the show directory's last component, "-", and a 64-bit
// SipHash-1-3 of its canonical path in decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mediahold::workspace {

// Windows: "\" separates (also "/" outside the verbatim prefix), drive and share prefixes count.
// Posix: no prefix, "/" the only separator, "\" an ordinary character.
enum class PathForm { Windows, Posix };

// The hash of a path's bytes under the rules of either form (definition beside the code).
std::uint64_t meta_folder_hash(std::string_view path, PathForm form);
// The hash of a path written with "\" separators (the Windows form, with its prefix kinds).
std::uint64_t meta_folder_hash_windows(std::string_view path);
// The hash of a POSIX path: no prefix, "/" the only separator, "\" an ordinary character.
std::uint64_t meta_folder_hash_posix(std::string_view path);
// The rule of this platform.
inline std::uint64_t meta_folder_hash(std::string_view path) { return meta_folder_hash_posix(path); }

// "<last component>-<hash>", or nothing when the path has no last component (a root).
std::optional<std::string> meta_folder_name(std::string_view canonical_path, PathForm form = PathForm::Posix);

}  // namespace mediahold::workspace
