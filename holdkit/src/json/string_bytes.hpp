#pragma once
// How the JSON reader and writer treat each byte of a string's text.

#include <array>
#include <cstdint>

namespace holdkit::json::detail {

inline constexpr std::uint8_t kPlainByte = 0;      // copied as it is
inline constexpr std::uint8_t kEscapedByte = 1;    // quote, backslash or control character
inline constexpr std::uint8_t kNonAsciiByte = 2;   // part of a multi-byte sequence (checked)

inline constexpr std::array<std::uint8_t, 256> string_byte_classes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = kEscapedByte;
    t['"'] = kEscapedByte;
    t['\\'] = kEscapedByte;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = kNonAsciiByte;
    return t;
}();

}  // namespace holdkit::json::detail
