#pragma once
// Protocol Buffers wire primitives: keys, varints, fixed-width values, UTF-8 checks.

#include "holdkit/varint.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace proto::wire {

static_assert(std::endian::native == std::endian::little, "fixed-width values are copied as they lie in memory");

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

constexpr std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

constexpr std::uint64_t make_key(std::uint32_t tag, WireType type) {
    return (std::uint64_t{tag} << 3) | static_cast<std::uint64_t>(type);
}

constexpr std::size_t varint_len(std::uint64_t v) {
    // 1 byte per started group of 7 bits; 0 takes one byte.
    return (static_cast<std::size_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}

// Writes without bounds checks: the caller sized the buffer from the measured length.
inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

inline std::uint8_t* write_bytes(std::uint8_t* p, const void* data, std::size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    return p + n;
}

// Strict UTF-8 from the first byte that is not ASCII on.
bool is_utf8_slow(const std::uint8_t* data, std::size_t size);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Plain ASCII, the common
// case, is checked here eight bytes at a time.
inline bool is_utf8(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) return is_utf8_slow(p, static_cast<std::size_t>(end - p));
    }
    for (; p < end; ++p) {
        if (*p >= 0x80) return is_utf8_slow(p, static_cast<std::size_t>(end - p));
    }
    return true;
}
inline bool is_utf8(std::string_view text) {
    return is_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The text with every ill-formed sequence replaced by U+FFFD (maximal subparts, as ICU and the
// Unicode standard recommend).
std::string to_valid_utf8(std::string_view text);

}  // namespace proto::wire
