/*
 * Implements the byte-level UTF-8 checker that is_utf8 falls back to once it meets a non-ASCII
 * byte. ASCII runs are skipped eight bytes at a time; otherwise sequence_len judges one sequence
 * by its lead byte and the allowed range of its second byte, and a zero stops the scan. Repair is
 * handed to holdkit's lossy conversion.
 */
#include "codec/wire.hpp"

#include "holdkit/utf8.hpp"

namespace proto::wire {

namespace {

// Length of the well-formed sequence at p (1 to 4), or 0 when the bytes there are ill-formed.
std::size_t sequence_len(const std::uint8_t* p, const std::uint8_t* end) {
    const std::uint8_t b0 = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    if (b0 < 0x80) return 1;
    // 0x80 to 0xBF are stray continuation bytes, and 0xC0 or 0xC1 could only start an overlong
    // two-byte form of ASCII.
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (b0 < 0xF0) {
        if (avail < 3 || !cont(p[2])) return 0;
        const std::uint8_t b1 = p[1];
        // E0 needs A0 to BF as its second byte to rule out overlong forms, and ED needs 80 to 9F
        // to keep out the surrogates D800 to DFFF.
        if (b0 == 0xE0) return b1 >= 0xA0 && b1 <= 0xBF ? 3 : 0;
        if (b0 == 0xED) return b1 >= 0x80 && b1 <= 0x9F ? 3 : 0;
        return cont(b1) ? 3 : 0;
    }
    if (b0 < 0xF5) {
        if (avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
        const std::uint8_t b1 = p[1];
        // F0 needs 90 to BF to avoid overlong forms, and F4 needs 80 to 8F so that nothing goes
        // past U+10FFFF; lead bytes from F5 up fall through to 0.
        if (b0 == 0xF0) return b1 >= 0x90 && b1 <= 0xBF ? 4 : 0;
        if (b0 == 0xF4) return b1 >= 0x80 && b1 <= 0x8F ? 4 : 0;
        return cont(b1) ? 4 : 0;
    }
    return 0;
}

}  // namespace

bool is_utf8_slow(const std::uint8_t* p, std::size_t size) {
    const std::uint8_t* end = p + size;
    while (p < end) {
        // Plain ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        // The ASCII loop can consume the input exactly to its end, and sequence_len reads p[0], so
        // it must not be called at end.
        if (p == end) break;
        const std::size_t n = sequence_len(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) { return holdkit::utf8_lossy(text); }

}  // namespace proto::wire
