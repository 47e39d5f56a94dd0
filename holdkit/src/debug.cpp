#include "holdkit/debug.hpp"
#include "holdkit/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace holdkit::debug {
namespace {

bool is_printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_unicode_escape(std::string& out, UChar32 c) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

// Floats print in decimal with at least one fractional digit, or in exponent form for very small and
// very large magnitudes, always with the fewest digits that read back to the same value.
template <class F>
void write_floating(std::string& out, F value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    const F magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string_view text(buf, static_cast<std::size_t>(end - buf));
        auto e = text.find('e');
        out.append(text.substr(0, e));
        out += 'e';
        std::string_view exponent = text.substr(e + 1);
        if (exponent.front() == '+') exponent.remove_prefix(1);
        bool negative = exponent.front() == '-';
        if (negative) {
            out += '-';
            exponent.remove_prefix(1);
        }
        while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
        out.append(exponent);
        return;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out.append(text);
    if (text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

void write_text(std::string& out, std::string_view utf8) {
    out += '"';
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        // A run of printable ASCII other than the quote and the backslash stays as it is; only the
        // rest needs the Unicode look-ups.
        std::int32_t start = i;
        while (i < length && bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\') ++i;
        if (i > start) {
            out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            append_utf8(out, 0xFFFD);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
            append_unicode_escape(out, c);
        } else {
            out.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    out += '"';
}

void write_float(std::string& out, float value) { write_floating(out, value); }
void write_double(std::string& out, double value) { write_floating(out, value); }

void debug_write(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void debug_write(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

std::string float_text(float value) { return to_string(value); }
std::string double_text(double value) { return to_string(value); }
std::string quoted(std::string_view utf8) { return to_string(utf8); }

}  // namespace holdkit::debug
