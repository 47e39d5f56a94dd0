#pragma once
// Pure text rules for paths: component-wise equality and removal of the verbatim prefix "\\?\".
// The Windows forms keep the documented Windows behaviour; the POSIX forms are what runs here
// ("/" is the only separator, "\" an ordinary character, no drives and no verbatim prefix).

#include <string>
#include <string_view>

namespace holdkit::path_rules {

namespace windows {

// Equal when the component sequences are equal: "\" and "/" separate (only "\" after "\\?\"),
// empty components, a trailing separator and inner "." components do not count, a drive letter
// compares without regard to case, every other component exactly.
bool paths_equal(std::string_view a, std::string_view b);

// "\\?\C:\dir\file" becomes "C:\dir\file" when every component is an ordinary file name and the
// path is at most 260 UTF-16 units long; any other path comes back unchanged.
std::string remove_verbatim_prefix(std::string_view path);

}  // namespace windows

namespace posix {

bool paths_equal(std::string_view a, std::string_view b);
// POSIX paths have no verbatim prefix: the path comes back unchanged.
std::string remove_verbatim_prefix(std::string_view path);

}  // namespace posix

// The rules of this platform.
inline bool paths_equal(std::string_view a, std::string_view b) { return posix::paths_equal(a, b); }
inline std::string remove_verbatim_prefix(std::string_view path) { return posix::remove_verbatim_prefix(path); }

}  // namespace holdkit::path_rules
