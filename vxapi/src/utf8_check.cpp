/*
 * Finds the first ill-formed UTF-8 sequence in a byte string. It reports where the sequence starts
 * and either how many bytes make up the bad piece or that the text ends mid-sequence. utf8_error
 * turns that finding into a message, and utf8_lossy hands repair to holdkit. The scan checks the
 * second byte against a range that depends on the lead byte, which shuts out overlong forms,
 * surrogates and code points above U+10FFFF.
 */
#include "vxapi/utf8_check.hpp"

#include "holdkit/utf8.hpp"

#include <cstdint>

namespace zq::vxapi {
namespace {

// A continuation byte has the bit pattern 10xxxxxx, which covers the range 0x80 to 0xBF.
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte after a lead byte (surrogates and overlong forms excluded).
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
    // Narrower ranges for E0 and F0 rule out overlong forms, ED rules out surrogates, and F4 rules
    // out code points past U+10FFFF.
    switch (lead) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return is_continuation(second);
    }
}

// Returns 0 for bytes that cannot start a sequence: stray continuations 0x80 to 0xBF, the overlong
// leads C0 and C1, and F5 to FF.
std::size_t sequence_width(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = at(i);
        const std::size_t width = sequence_width(lead);
        // A bad lead byte is a one-byte fault at its own index; for "A\xFF" that is index 1,
        // length 1.
        if (width == 0) return Utf8Fault{i, 1};
        // The ill-formed piece is as long as the part of the sequence that could still have been valid.
        for (std::size_t k = 1; k < width; ++k) {
            // When the text ends inside a sequence, the length is left empty; for "\xE2\x82" that
            // gives index 0 and no length.
            if (i + k >= bytes.size()) return Utf8Fault{i, std::nullopt};
            const bool fits = k == 1 ? second_byte_fits(lead, at(i + k)) : is_continuation(at(i + k));
            // k counts the bytes that could still have been valid. "\xE0\x80" fails at k = 1,
            // giving length 1, and "\xE2\x82x" fails at k = 2, giving length 2.
            if (!fits) return Utf8Fault{i, k};
        }
        // Reaching this line means the whole sequence was checked, so the scan jumps past all of
        // its bytes.
        i += width;
    }
    return std::nullopt;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto fault = first_utf8_fault(bytes);
    if (!fault) return std::nullopt;
    const std::string index = std::to_string(fault->valid_up_to);
    // For example, "\xF0\x9F\x98" gives "incomplete utf-8 byte sequence from index 0".
    if (!fault->error_len) return "incomplete utf-8 byte sequence from index " + index;
    return "invalid utf-8 sequence of " + std::to_string(*fault->error_len) + " bytes from index " + index;
}

// Repair replaces bad bytes rather than rejecting the text; the expected results in the geometry
// tests pin down how each bad piece is replaced.
std::string utf8_lossy(std::string_view bytes) { return holdkit::utf8_lossy(bytes); }

}  // namespace zq::vxapi
