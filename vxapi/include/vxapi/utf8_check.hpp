#pragma once
// UTF-8 validation with the error text the renderer reports for ill-formed media texts:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".

#include <optional>
#include <string>
#include <string_view>

namespace zq::vxapi {

// The error text for ill-formed UTF-8, or nothing when the text is well formed.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace zq::vxapi
