/*
 * Escapes strings into the writer's output buffer as JSON string literals, and checks whether text
 * is well-formed UTF-8. utf8_sequence_length accepts only shortest-form sequences for U+0000 to
 * U+10FFFF, with no surrogates. is_valid_utf8 and write_string_body both step through text with
 * it. write_string_body reserves the worst case up front, writes through a raw pointer, and adds
 * what it wrote to len_ only at the end.
 */
#include "holdkit/json/writer.hpp"
#include "string_bytes.hpp"

#include <array>
#include <cstring>

namespace holdkit::json {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    // cont indexes s[i + k] with no bound check, so every use comes after the check on left.
    auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so the accepted range begins at
    // 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    // Stray continuation bytes (0x80 to 0xBF) and lead bytes 0xF5 and above end here.
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Grows to double the current size, or to the needed length plus 64 spare bytes when that is
// larger. With out_ at 100 bytes, len_ 90 and n 50, doubling gives 200, which is below 204, so 204
// is used.
void Writer::grow(std::size_t n) {
    std::size_t size = out_.size() * 2;
    if (size < len_ + n + 64) size = len_ + n + 64;
    out_.resize(size);
}

void Writer::write_string_body(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Every byte takes at most 6 output bytes (\u00XX); an ill-formed byte takes 3.
    char* p = room(s.size() * 6 + 2);
    char* const start = p;
    *p++ = '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::uint8_t kind = detail::string_byte_classes[c];
        if (kind == detail::kPlainByte) {
            *p++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (kind == detail::kNonAsciiByte) {
            const std::size_t n = utf8_sequence_length(s, i);
            // An ill-formed byte becomes U+FFFD (EF BF BD) and only that one byte is consumed, so
            // the next byte is tried as a fresh start.
            if (n != 0) {
                std::memcpy(p, s.data() + i, n);
                p += n;
                i += n;
            } else {
                *p++ = '\xEF';
                *p++ = '\xBF';
                *p++ = '\xBD';
                ++i;
            }
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\t': *p++ = 't'; break;
            case '\n': *p++ = 'n'; break;
            case '\f': *p++ = 'f'; break;
            case '\r': *p++ = 'r'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[c >> 4];
                *p++ = hex[c & 0xF];
        }
        ++i;
    }
    *p++ = '"';
    // Only the bytes actually written are counted; the rest of the reserved room stays beyond
    // len_.
    len_ += static_cast<std::size_t>(p - start);
}

}  // namespace holdkit::json
