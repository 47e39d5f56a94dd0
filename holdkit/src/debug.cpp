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
// very large magnitudes, always with the fewest digits that read back to the same value. Both forms
// are laid out from the shortest scientific digits: the fixed form of to_chars picks the exact value
// among equally long texts, which for large floats is longer than needed (123456792.0, not 123456790.0).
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
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits(text.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const F magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
    }
}

// Which characters beside quote, backslash, tab, CR and LF are written as \u{..} escapes.
enum class Escapes { NonPrintable, ControlsOnly };

void write_quoted(std::string& out, std::string_view utf8, Escapes escapes) {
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
            default: break;
        }
        if (c == '\0' && escapes == Escapes::NonPrintable) {
            out += "\\0";
            continue;
        }
        const bool escaped = escapes == Escapes::ControlsOnly
                                 ? u_charType(c) == U_CONTROL_CHAR
                                 : u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c);
        if (escaped) {
            append_unicode_escape(out, c);
        } else {
            out.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    out += '"';
}

}  // namespace

void write_text(std::string& out, std::string_view utf8) { write_quoted(out, utf8, Escapes::NonPrintable); }
void write_text_escaping_controls(std::string& out, std::string_view utf8) {
    write_quoted(out, utf8, Escapes::ControlsOnly);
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
