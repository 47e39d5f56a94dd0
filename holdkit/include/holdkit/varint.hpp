#pragma once
// Base-128 varints, as Protocol Buffers and RocksDB's MANIFEST both write them: seven bits a byte,
// least significant first, the top bit set on every byte but the last.

#include <cstdint>

namespace holdkit {

// Reads one varint of at most ten bytes from [p, end) and moves p past it. A varint cut off by the
// end, longer than ten bytes, or overflowing 64 bits is refused: false, and p stays.
inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
    if (p < end && *p < 0x80) {
        out = *p++;
        return true;
    }
    std::uint64_t value = 0;
    const std::uint8_t* q = p;
    for (unsigned i = 0; i < 10; ++i) {
        if (q == end) return false;
        const std::uint8_t byte = *q++;
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (byte < 0x80) {
            if (i == 9 && byte > 1) return false;
            out = value;
            p = q;
            return true;
        }
    }
    return false;
}

}  // namespace holdkit
