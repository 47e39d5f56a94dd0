#pragma once
// UTF-8 validation with the error text the renderer reports for ill-formed media texts:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zq::vxapi {

// Where well-formed UTF-8 stops: the length of the valid start and, unless the text merely ends
// inside a sequence, how many bytes form the ill-formed piece.
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// The error text for ill-formed UTF-8, or nothing when the text is well formed.
std::optional<std::string> utf8_error(std::string_view bytes);

// The text with each ill-formed piece replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zq::vxapi
