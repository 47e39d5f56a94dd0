#pragma once

#include <string>
#include <string_view>

namespace vx::ffmpeg {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal bad subpart).
std::string valid_utf8(std::string_view bytes);

}  // namespace vx::ffmpeg
