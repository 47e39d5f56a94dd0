/*
 * Turns a filesystem path into text for messages: lossy UTF-8 for display, and that display text
 * quoted for debug output.
 */
#include "holdkit/path_text.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/utf8.hpp"

namespace holdkit {

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string path_debug(const std::filesystem::path& path) { return debug::quoted(path_display(path)); }

}  // namespace holdkit
