/*
 * Creates, parses, prints and hashes 16-byte UUIDs. new_v4 fills the bytes from getrandom, falls
 * back to std::random_device, and then sets the version and variant bits. parse accepts four
 * layouts, chosen by length: 32 hex digits, 36 hyphenated, 38 in braces, and 45 with a urn:uuid:
 * prefix. When none of them matches, explain rescans the text and records its first fault as a
 * UuidError, which display turns into a message. write_to and to_string print lowercase hyphenated
 * text.
 */
#include "holdkit/uuid.hpp"
#include "holdkit/utf8.hpp"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace holdkit {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 characters as 16 pairs, high nibble first, so the caller must pass at least 32; e.g.
// "a5" gives 10*16+5 = 165.
bool parse_simple(std::string_view s, std::array<std::uint8_t, 16>& out) {
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(s[2 * i]);
        const int lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// The hyphens must sit at 8, 13, 18 and 23, giving 8-4-4-4-12 groups; they are dropped and the
// remaining 32 digits go to parse_simple.
bool parse_hyphenated(std::string_view s, std::array<std::uint8_t, 16>& out) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    char digits[32];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36; ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) digits[n++] = s[i];
    return parse_simple(std::string_view(digits, 32), out);
}

// Decodes one UTF-8 character at s[i]; ill-formed bytes give 0 with a length of one.
char32_t decode_char(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // A continuation byte used as a lead, or a sequence cut off at the end, gives 0 with length 1.
    if (n == 0 || i + n > s.size()) return 0;
    // The mask keeps the lead's payload bits: for n = 3, 0x7F >> 3 = 0x0F keeps the four low bits
    // of 1110xxxx.
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    length = n;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        const char32_t cp = decode_char(s, i, n);
        // decode_char returns 0 both for a real NUL and for bad bytes, so a 0 passes only when the
        // byte itself is NUL.
        if (cp == 0 && s[i] != '\0') return false;
        i += n;
    }
    return true;
}

// Works out why a text that did not parse is wrong.
UuidError explain(std::string_view input) {
    UuidError err;
    if (!valid_utf8(input)) return err;  // Other

    std::string_view body = input;
    std::size_t offset = 0;
    bool simple = true;
    // Braces or the urn:uuid: prefix are stripped before the scan; offset maps positions back to
    // the full input, and wrapped forms are never judged as simple.
    if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
        body = input.substr(1, input.size() - 2);
        offset = 1;
        simple = false;
    } else if (input.substr(0, 9) == "urn:uuid:") {
        body = input.substr(9);
        offset = 9;
        simple = false;
    }

    std::size_t hyphens = 0;
    std::size_t group_bounds[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < body.size();) {
        std::size_t n = 0;
        const char32_t cp = decode_char(body, i, n);
        if (cp == '-') {
            if (hyphens < 4) group_bounds[hyphens] = i;
            ++hyphens;
        } else if (cp >= 0x80 || hex_value(static_cast<char>(cp)) < 0) {
            err.kind = UuidError::Kind::Char;
            err.character = cp;
            err.index = i + offset + 1;
            return err;
        }
        i += n;
    }

    // Only unwrapped text with no hyphen is judged by its total length; e.g. 31 hex digits give
    // SimpleLength 31.
    if (hyphens == 0 && simple) {
        err.kind = UuidError::Kind::SimpleLength;
        err.length = input.size();
        return err;
    }
    // The reported group count is the hyphen count plus one; e.g. two hyphens give 3.
    if (hyphens != 4) {
        err.kind = UuidError::Kind::GroupCount;
        err.count = hyphens + 1;
        return err;
    }
    static constexpr std::size_t block_starts[5] = {0, 9, 14, 19, 24};
    for (std::size_t i = 0; i < 4; ++i) {
        // Each hyphen must sit just before the next block start of the 8-4-4-4-12 layout; the
        // first misplaced hyphen names its group.
        if (group_bounds[i] != block_starts[i + 1] - 1) {
            err.kind = UuidError::Kind::GroupLength;
            err.group = i;
            // A hyphen that comes too early makes the group shorter; one too late, longer.
            const std::size_t group_start = i == 0 ? 0 : group_bounds[i - 1] + 1;
            // E.g. a body starting "1234567-" has its first hyphen at 7, so group 0 is reported
            // with length 7 and index offset + 1.
            err.length = group_bounds[i] - group_start;
            err.index = offset + block_starts[i] + 1;
            return err;
        }
    }
    // All four hyphens are in place, so only the last group can have the wrong length; e.g. 11
    // trailing digits make a 35-character body, giving length 35 - 24 = 11.
    err.kind = UuidError::Kind::GroupLength;
    err.group = 4;
    err.length = body.size() - block_starts[4];
    err.index = offset + block_starts[4] + 1;
    return err;
}

}  // namespace

std::string UuidError::display() const {
    static constexpr std::size_t group_lengths[5] = {8, 4, 4, 4, 12};
    std::string out;
    switch (kind) {
        case Kind::Char:
            out = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `";
            append_utf8(out, character);
            out += "` at " + std::to_string(index);
            break;
        case Kind::SimpleLength:
            out = "invalid length: expected length 32 for simple format, found " + std::to_string(length);
            break;
        case Kind::GroupCount:
            out = "invalid group count: expected 5, found " + std::to_string(count);
            break;
        case Kind::GroupLength:
            out = "invalid group length in group " + std::to_string(group) + ": expected " +
                  std::to_string(group_lengths[group < 5 ? group : 4]) + ", found " + std::to_string(length);
            break;
        case Kind::Other: out = "failed to parse a UUID"; break;
    }
    return out;
}

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked for, so the loop continues from where it
        // stopped; an error or a zero return ends it.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < bytes.size()) {
        // getrandom is missing or interrupted for good: fall back to the library's entropy source.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    // E.g. 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // E.g. 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    bool ok = false;
    // The length picks the layout; text of any other length, or malformed text, goes to explain
    // for the reason.
    switch (text.size()) {
        case 32: ok = parse_simple(text, bytes); break;
        case 36: ok = parse_hyphenated(text, bytes); break;
        case 38:
            ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), bytes);
            break;
        case 45: ok = text.substr(0, 9) == "urn:uuid:" && parse_hyphenated(text.substr(9), bytes); break;
        default: break;
    }
    if (ok) return Uuid(bytes);
    return Err{explain(text)};
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

void Uuid::write_to(char* out) const {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t o = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10; out must hold text_length characters and gets no
        // terminator.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = hex[bytes_[i] >> 4];
        out[o++] = hex[bytes_[i] & 0xF];
    }
}

std::string Uuid::to_string() const {
    std::string out(text_length, '\0');
    write_to(out.data());
    return out;
}

void debug_write(std::string& out, const Uuid& id) {
    char buf[Uuid::text_length];
    id.write_to(buf);
    // The buffer is appended by its size because write_to writes no NUL.
    out.append(buf, sizeof buf);
}

void debug_write(std::string& out, const UuidError& error) { out += error.display(); }

}  // namespace holdkit

std::size_t std::hash<holdkit::Uuid>::operator()(const holdkit::Uuid& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // memcpy copies each 8-byte half into an integer in host byte order; the second half is
    // multiplied before the xor.
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
