/*
 * Copies bytes into a string, keeping each well-formed character byte for byte and replacing each
 * ill-formed sequence that ICU's U8_NEXT reports with U+FFFD.
 */
#include "holdkit/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace holdkit {

std::string utf8_lossy(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        // U8_NEXT sets c negative on ill-formed input and has already moved i past the bad bytes.
        if (c < 0) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

}  // namespace holdkit
