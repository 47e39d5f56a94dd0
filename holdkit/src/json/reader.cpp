/*
 * Reads JSON values from in-memory text one at a time, for a caller that knows which type it
 * expects next. Each read_ or begin_ method skips blanks, checks the next byte and consumes the
 * value. On failure it returns false after recording the first error, with its line and column, in
 * error_. Numbers are scanned once into a Number that holds the kind, the raw text and a short
 * mantissa and exponent form used by the fast conversion paths. Strings come back as views into
 * the input, or into the shared scratch_ buffer when escapes had to be decoded. Arrays and objects
 * are walked by alternating next_element or next_key calls with value reads, while depth_ counts
 * open containers against max_depth.
 */
#include "holdkit/json/reader.hpp"
#include "string_bytes.hpp"
#include "holdkit/utf8.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include "holdkit/debug.hpp"
#include "holdkit/json/number.hpp"

namespace holdkit::json {
namespace {

// Only the four JSON whitespace bytes count as blanks, so a form feed stops peek_past_blanks and
// is then reported as an unexpected byte.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit; read_hex4 reports that as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of a well-formed multi-byte UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Rejects overlong forms (C0, C1, E0 followed by less than A0, F0 followed by less than 90),
    // encoded surrogates (ED followed by A0 or more) and anything beyond U+10FFFF (F4 followed by
    // 90 or more, F5 and up). Checking left first keeps every lookahead inside the input. A single
    // byte below 0x80 also gives 0.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && at(1) < 0xA0) return 0;
        if (b0 == 0xED && at(1) >= 0xA0) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && at(1) < 0x90) return 0;
        if (b0 == 0xF4 && at(1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Builds the found-value text used in type errors, such as integer `-3`. A float is parsed again
// from its raw text and shown in shortest form, so 0.50 appears as 0.5. Text that does not parse
// to a finite double, such as 1e999, is shown as written.
std::string describe_number(const Number& n) {
    std::string out;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            out = "integer `";
            write_u64(out, n.u);
            break;
        case Number::Kind::Signed:
            out = "integer `";
            write_i64(out, n.i);
            break;
        case Number::Kind::Float: {
            out = "floating point `";
            double d = 0;
            auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
            if (ec == std::errc{} && std::isfinite(d))
                write_f64(out, d);
            else
                out += n.text;
            break;
        }
    }
    out += '`';
    return out;
}

}  // namespace

// Moves pos_ past blanks and returns the next byte as 0 to 255, or -1 at the end of input, so the
// end marker never collides with a real byte.
int Reader::peek_past_blanks() {
    while (pos_ < input_.size() && is_blank(input_[pos_])) ++pos_;
    return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : -1;
}

bool Reader::fail_at(std::size_t index, std::string message) {
    if (error_) return false;
    if (index > input_.size()) index = input_.size();
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (input_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error_ = Error{std::move(message), line, index - line_start};
    return false;
}

// Skips blanks first, so the error points at the offending byte itself rather than at the
// whitespace before it.
bool Reader::fail_at_peek(std::string message) {
    peek();
    return fail_at(pos_ + 1, std::move(message));
}

// Points at the byte just consumed. It is used once a token has been read in full or the input has
// run out.
bool Reader::fail_here(std::string message) { return fail_at(pos_, std::move(message)); }

// Consumes a scalar so the message can say what was found, and places the error just after it.
// Containers are not consumed, so the error points at their opening bracket. If the found scalar
// is itself malformed, for example a bad string, that error is reported instead.
bool Reader::fail_invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case -1: return fail_here("EOF while parsing a value");
        case 'n':
            if (!parse_ident("null")) return false;
            found = "null";
            break;
        case 't':
            if (!parse_ident("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!parse_ident("false")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string_view text;
            if (!parse_string(text)) return false;
            found = "string ";
            holdkit::debug::write_text(found, text);
            break;
        }
        case '[': found = "sequence"; return fail_at_peek("invalid type: sequence, expected " + std::string(expected));
        case '{': return fail_at_peek("invalid type: map, expected " + std::string(expected));
        default:
            // A number goes through the full parse, so an out-of-range float reports number out of
            // range rather than the type mismatch.
            if (c == '-' || is_digit(static_cast<char>(c))) {
                Number n;
                if (!parse_number(n)) return false;
                return fail_number_type(n, expected);
            }
            // Any other byte cannot start a JSON value.
            return fail_at_peek("expected value");
    }
    return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::fail_number_type(const Number& n, std::string_view expected) {
    return fail_here("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

// Compares from the already peeked first byte onward. A mismatch points at the wrong byte, and
// running out of input gives an EOF error.
bool Reader::parse_ident(std::string_view word) {
    // The first byte has been peeked; the rest must follow exactly.
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (pos_ >= input_.size()) return fail_here("EOF while parsing a value");
        if (input_[pos_] != word[k]) return fail_at(pos_ + 1, "expected ident");
        ++pos_;
    }
    return true;
}

bool Reader::read_null() {
    if (peek() != 'n') return fail_invalid_type("unit");
    return parse_ident("null");
}

// value is assigned before the rest of the word is checked, so callers should act on it only when
// this returns true.
bool Reader::read_bool(bool& value) {
    const int c = peek();
    if (c == 't') {
        value = true;
        return parse_ident("true");
    }
    if (c == 'f') {
        value = false;
        return parse_ident("false");
    }
    return fail_invalid_type("a boolean");
}

// Only Float numbers are range-checked here, and the converted double is discarded. Underflow is
// not an error, so 1e-400 passes while 1e400 fails with number out of range.
bool Reader::parse_number(Number& out) {
    if (!scan_number(out)) return false;
    // A number beyond the 64-bit float range has no value at all. Up to 19 digits times at most
    // 10^280 cannot be beyond it.
    if (out.kind == Number::Kind::Float && !(out.simple && out.exp10 <= 280)) {
        double d;
        if (!number_to_f64(out, d)) return false;
    }
    return true;
}

// Precondition: pos_ is on a '-' or a digit, as read_number and skip_value check before calling.
// Follows the JSON number grammar and leaves pos_ just after the number. Besides the kind, it
// records mantissa and exp10 so the fast paths can convert without reparsing: 12.50 gives mantissa
// 1250 and exp10 -2, and 0.001 gives mantissa 1 and exp10 -3.
bool Reader::scan_number(Number& out) {
    const std::size_t start = pos_;
    const std::size_t end = input_.size();
    bool negative = false;
    if (input_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= end) return fail_here("EOF while parsing a value");
    std::uint64_t magnitude = 0;  // the integer part, while it fits
    // Once set, the integer part no longer fits in 64 bits, and the number is classed as a Float.
    bool overflow = false;
    // All significant digits as one integer, while 19 of them fit.
    std::uint64_t mantissa = 0;
    int mantissa_digits = 0;
    bool simple = true;
    std::int64_t exp10 = 0;
    // Leading zeros keep mantissa at 0 and are not counted, so 0.001 still leaves room for 19
    // significant digits. A digit past the 19th clears simple and returns false. Dropped fraction
    // digits then stop moving exp10, which no longer matters because a number that is not simple
    // never uses the short form.
    auto take_digit = [&](std::uint64_t digit) {
        if (mantissa_digits < 19) {
            mantissa = mantissa * 10 + digit;
            if (mantissa != 0) ++mantissa_digits;
            return true;
        }
        simple = false;
        return false;
    };
    // A leading 0 must stand alone, so 01 is rejected at the 1. Its zero is not passed to
    // take_digit because it adds nothing to the mantissa.
    if (input_[pos_] == '0') {
        ++pos_;
        if (pos_ < end && is_digit(input_[pos_])) return fail_at(pos_ + 1, "invalid number");
    } else if (is_digit(input_[pos_])) {
        while (pos_ < end && is_digit(input_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(input_[pos_] - '0');
            // Tests magnitude * 10 + digit against the 64-bit maximum before computing it. For
            // 18446744073709551616, the final 6 sets overflow; a final 5 would still fit.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + digit;
            take_digit(digit);
            ++pos_;
        }
    } else {
        return fail_at(pos_ + 1, "invalid number");
    }
    bool is_float = overflow;
    // A fraction needs at least one digit. 1.e5 is an invalid number, and 1. at the end of input
    // is an EOF error.
    if (pos_ < end && input_[pos_] == '.') {
        ++pos_;
        if (pos_ >= end) return fail_here("EOF while parsing a value");
        if (!is_digit(input_[pos_])) return fail_at(pos_ + 1, "invalid number");
        while (pos_ < end && is_digit(input_[pos_])) {
            // Each kept fraction digit moves the decimal point one place to the left.
            if (take_digit(static_cast<std::uint64_t>(input_[pos_] - '0'))) --exp10;
            ++pos_;
        }
        is_float = true;
    }
    if (pos_ < end && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
        ++pos_;
        bool exp_negative = false;
        if (pos_ < end && (input_[pos_] == '+' || input_[pos_] == '-')) exp_negative = input_[pos_++] == '-';
        if (pos_ >= end) return fail_here("EOF while parsing a value");
        if (!is_digit(input_[pos_])) return fail_at(pos_ + 1, "invalid number");
        // The exponent stops growing once it reaches 100000, so a very long exponent cannot
        // overflow e. The simple test below then excludes such numbers from the short form.
        std::int64_t e = 0;
        while (pos_ < end && is_digit(input_[pos_])) {
            if (e < 100000) e = e * 10 + (input_[pos_] - '0');
            ++pos_;
        }
        exp10 += exp_negative ? -e : e;
        is_float = true;
    }
    out.text = input_.substr(start, pos_ - start);
    out.negative = negative;
    // Exponents at or beyond 100000 in either direction leave simple false and exp10 at 0, which
    // sends the number to the text-based conversion.
    out.simple = simple && exp10 > -100000 && exp10 < 100000;
    out.mantissa = mantissa;
    out.exp10 = static_cast<std::int32_t>(out.simple ? exp10 : 0);
    // -0 becomes Signed 0. -9223372036854775808 becomes the int64 minimum without negating 2^63 as
    // a signed value, which would overflow. Larger negative integers and all overflowing integers
    // become Float.
    if (!is_float && !negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = magnitude;
    } else if (!is_float && magnitude <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::Signed;
        out.i = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
    } else {
        out.kind = Number::Kind::Float;
    }
    return true;
}

namespace {

// Every power of ten up to 10^22 is exact in a double, and up to 10^10 in a float; fast_f64 and
// fast_f32 depend on that exactness.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr float exact_powers_of_ten_f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// Exact mantissa and power of ten both representable: one correctly rounded operation gives the
// nearest value (no library call needed).
bool fast_f64(const Number& n, double& out) {
    // A zero mantissa gives a zero with the number's sign whatever the exponent, so -0.000e5 gives
    // -0.0. Otherwise a mantissa up to 2^53 and an exponent within plus or minus 22 make both
    // operands exact, so the single multiply or divide rounds correctly: 12.50 becomes 1250 / 100.
    if (!n.simple) return false;
    if (n.mantissa == 0) {
        out = n.negative ? -0.0 : 0.0;
        return true;
    }
    if (n.mantissa > (std::uint64_t{1} << 53) || n.exp10 < -22 || n.exp10 > 22) return false;
    double d = static_cast<double>(n.mantissa);
    d = n.exp10 < 0 ? d / exact_powers_of_ten[-n.exp10] : d * exact_powers_of_ten[n.exp10];
    out = n.negative ? -d : d;
    return true;
}

// Same scheme for float: a mantissa up to 2^24 and powers up to 10^10, with a single rounding
// straight to float.
bool fast_f32(const Number& n, float& out) {
    if (!n.simple) return false;
    if (n.mantissa == 0) {
        out = n.negative ? -0.0f : 0.0f;
        return true;
    }
    if (n.mantissa > (std::uint64_t{1} << 24) || n.exp10 < -10 || n.exp10 > 10) return false;
    float f = static_cast<float>(n.mantissa);
    f = n.exp10 < 0 ? f / exact_powers_of_ten_f[-n.exp10] : f * exact_powers_of_ten_f[n.exp10];
    out = n.negative ? -f : f;
    return true;
}

}  // namespace

// Integers convert directly and round to the nearest double above 2^53. Floats try fast_f64 first,
// then from_chars; for text that scan_number accepted, only an out-of-range result reaches the
// scan below.
bool Reader::number_to_f64(const Number& n, double& out) {
    switch (n.kind) {
        case Number::Kind::Unsigned: out = static_cast<double>(n.u); return true;
        case Number::Kind::Signed: out = static_cast<double>(n.i); return true;
        case Number::Kind::Float: break;
    }
    if (fast_f64(n, out)) return true;
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (ec == std::errc{}) return true;
    // Out of range: an overflow is an error, an underflow reads as a zero of the same sign. The
    // decimal exponent of the first significant digit tells which one it was.
    const bool negative = *first == '-';
    // Rescans the text to find the decimal exponent of the first nonzero digit: 12.5e400 gives
    // leading 1, and 0.00123e-400 gives leading -3.
    const char* c = first + (negative ? 1 : 0);
    std::int64_t leading = 0;  // decimal exponent of the first significant digit
    bool found = false;
    const char* int_begin = c;
    while (c < last && is_digit(*c)) ++c;
    const auto int_digits = static_cast<std::int64_t>(c - int_begin);
    // An integer part that is a single 0 holds no significant digit. The grammar forbids other
    // leading zeros, so any other integer part starts with one.
    if (!(int_digits == 1 && *int_begin == '0')) {
        found = true;
        leading = int_digits - 1;
    }
    if (c < last && *c == '.') {
        ++c;
        std::int64_t index = 0;
        for (; c < last && is_digit(*c); ++c, ++index) {
            if (!found && *c != '0') {
                found = true;
                leading = -(index + 1);
            }
        }
    }
    std::int64_t exponent = 0;
    if (c < last && (*c == 'e' || *c == 'E')) {
        ++c;
        bool exp_negative = false;
        if (c < last && (*c == '+' || *c == '-')) exp_negative = *c++ == '-';
        for (; c < last; ++c)
            if (exponent < 1000000) exponent = exponent * 10 + (*c - '0');
        if (exp_negative) exponent = -exponent;
    }
    // Adding the exponent to leading gives the magnitude's order. At 0 or above it was an
    // overflow, which is an error; below 0 it was an underflow, which reads as a signed zero.
    // 12.5e400 gives 1 + 400, so it fails. 0.00123e-400 gives -3 - 400, so it reads as 0.0. Text
    // with no nonzero digit also reads as zero.
    if (found && leading + exponent >= 0) return fail_here("number out of range");
    out = negative ? -0.0 : 0.0;
    return true;
}

// A byte that cannot start a number is reported by describing what was found, with expected as the
// wanted type.
bool Reader::read_number(Number& value, std::string_view expected) {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(value);
    return fail_invalid_type(expected);
}

// Accepts integers up to max. -0 reads as 0; any other negative is an invalid value, as is 300
// when max is 255. Floats, even 1.0, are an invalid type. The message quotes the number exactly as
// written.
bool Reader::read_unsigned(std::uint64_t& value, std::uint64_t max, std::string_view type_name) {
    Number n;
    if (!read_number(n, type_name)) return false;
    if (n.kind == Number::Kind::Float) return fail_number_type(n, type_name);
    if (n.kind == Number::Kind::Signed) {
        if (n.i == 0) {  // -0
            value = 0;
            return true;
        }
    } else if (n.u <= max) {
        value = n.u;
        return true;
    }
    std::string text = "invalid value: integer `";
    text += n.text;
    text += "`, expected ";
    text += type_name;
    return fail_here(std::move(text));
}

// Accepts Signed values within min to max and Unsigned values up to max. Any other integer is an
// invalid value, and the message quotes its text, for example -129 when min is -128.
bool Reader::read_signed(std::int64_t& value, std::int64_t min, std::int64_t max, std::string_view type_name) {
    Number n;
    if (!read_number(n, type_name)) return false;
    if (n.kind == Number::Kind::Float) return fail_number_type(n, type_name);
    if (n.kind == Number::Kind::Signed && n.i >= min && n.i <= max) {
        value = n.i;
        return true;
    }
    if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(max)) {
        value = static_cast<std::int64_t>(n.u);
        return true;
    }
    std::string text = "invalid value: integer `";
    text += n.text;
    text += "`, expected ";
    text += type_name;
    return fail_here(std::move(text));
}

// A null reads as NaN. Every other accepted value converts through number_to_f64, which fails only
// on overflow.
bool Reader::read_f64(double& value) {
    const int c = peek();
    if (c == 'n') {
        value = std::numeric_limits<double>::quiet_NaN();
        return parse_ident("null");
    }
    Number n;
    if (!read_number(n, "f64")) return false;
    return number_to_f64(n, value);
}

bool Reader::read_f32(float& value) {
    const int c = peek();
    if (c == 'n') {
        value = std::numeric_limits<float>::quiet_NaN();
        return parse_ident("null");
    }
    Number n;
    if (!read_number(n, "f32")) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned: value = static_cast<float>(n.u); return true;
        case Number::Kind::Signed: value = static_cast<float>(n.i); return true;
        case Number::Kind::Float: break;
    }
    // Straight to the nearest 32-bit value (no detour through a double rounding).
    if (fast_f32(n, value)) return true;
    // from_chars into float fails for values beyond float range. number_to_f64 then reports a
    // double overflow or gives the double, and narrow_to_f32 narrows it: 3.5e38 fits a double but
    // lies past the float edge, so it reads as infinity, and 1e-50 reads as 0.
    auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
    if (ec == std::errc{}) return true;
    double wide = 0;
    if (!number_to_f64(n, wide)) return false;
    value = narrow_to_f32(wide);
    return true;
}

// Precondition: pos_ is on the opening quote. The result views either the input (when there are no
// escapes) or scratch_, which the next string with escapes overwrites, so callers must copy it
// before reading another string. Invalid UTF-8, raw control bytes, bad escapes and a missing
// closing quote are all errors.
bool Reader::parse_string(std::string_view& out) {
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    const std::size_t end = input_.size();
    // Fast path: no escapes, the text is a view into the input. Eight ordinary bytes at a time
    // where possible; a word that might hold a special byte is looked at byte by byte.
    const char* const base = input_.data();
    const char* p = base + pos_;
    const char* const stop = base + end;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (true) {
        while (stop - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            auto has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
            // XOR turns quote and backslash bytes into zero bytes, and (v - ones) & ~v & highs
            // flags zero bytes. The third term flags bytes below 0x20 and the last flags bytes of
            // 0x80 or more, so a nonzero result means the word needs the byte loop.
            const std::uint64_t special = has_zero_byte(x ^ (ones * '"')) | has_zero_byte(x ^ (ones * '\\')) |
                                          ((x - ones * 0x20) & ~x & highs) | (x & highs);
            if (special != 0) {
                // The lowest flagged byte is a true match (false flags only appear above one).
                p += __builtin_ctzll(special) >> 3;
                break;
            }
            p += 8;
        }
        if (p >= stop) break;
        const auto c = static_cast<unsigned char>(*p);
        // Flagged bytes that the shared table still classes as plain are stepped over, and the
        // word loop resumes from the next byte.
        if (detail::string_byte_classes[c] == detail::kPlainByte) {
            ++p;
            continue;
        }
        if (c == '"') {
            out = std::string_view(base + start, static_cast<std::size_t>(p - base) - start);
            pos_ = static_cast<std::size_t>(p - base) + 1;
            return true;
        }
        // pos_ is left on the special byte so that error columns and the escape path both start
        // from it.
        pos_ = static_cast<std::size_t>(p - base);
        if (c == '\\') break;
        if (c < 0x20) return fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        // A non-ASCII byte must begin one complete, valid UTF-8 sequence, which is skipped whole.
        const std::size_t n = utf8_length(input_, pos_);
        if (n == 0) return fail_at(pos_ + 1, "invalid unicode code point");
        p += n;
    }
    // Reached either on a backslash or at the end of input with no closing quote.
    pos_ = static_cast<std::size_t>(p - base);
    if (pos_ >= end) return fail_here("EOF while parsing a string");

    // The escape-free prefix is copied once, and decoding then continues byte by byte into
    // scratch_.
    scratch_.assign(input_.data() + start, pos_ - start);
    while (pos_ < end) {
        const auto c = static_cast<unsigned char>(input_[pos_]);
        if (c == '"') {
            ++pos_;
            out = scratch_;
            return true;
        }
        if (c < 0x20) return fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            const std::size_t n = utf8_length(input_, pos_);
            if (n == 0) return fail_at(pos_ + 1, "invalid unicode code point");
            scratch_.append(input_.data() + pos_, n);
            pos_ += n;
            continue;
        }
        if (c != '\\') {
            scratch_ += static_cast<char>(c);
            ++pos_;
            continue;
        }
        ++pos_;
        if (pos_ >= end) return fail_here("EOF while parsing a string");
        const char e = input_[pos_++];
        switch (e) {
            case '"': scratch_ += '"'; break;
            case '\\': scratch_ += '\\'; break;
            case '/': scratch_ += '/'; break;
            case 'b': scratch_ += '\b'; break;
            case 'f': scratch_ += '\f'; break;
            case 'n': scratch_ += '\n'; break;
            case 'r': scratch_ += '\r'; break;
            case 't': scratch_ += '\t'; break;
            case 'u': {
                auto read_hex4 = [&](std::uint32_t& unit) {
                    unit = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos_ >= end) return fail_here("EOF while parsing a string");
                        const int h = hex_value(input_[pos_]);
                        if (h < 0) return fail_at(pos_ + 1, "invalid escape");
                        unit = unit * 16 + static_cast<std::uint32_t>(h);
                        ++pos_;
                    }
                    return true;
                };
                std::uint32_t unit = 0;
                if (!read_hex4(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("invalid unicode code point");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pos_ + 1 >= end || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
                        if (pos_ >= end) return fail_here("EOF while parsing a string");
                        return fail_at(pos_ + 1, "lone leading surrogate in hex escape");
                    }
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(scratch_, unit);
                break;
            }
            default: return fail_here("invalid escape");
        }
    }
    return fail_here("EOF while parsing a string");
}

bool Reader::read_string_view(std::string_view& value, std::string_view expected) {
    if (peek() != '"') return fail_invalid_type(expected);
    return parse_string(value);
}

// Copies the view, so the result stays valid after scratch_ is reused.
bool Reader::read_string(std::string& value, std::string_view expected) {
    std::string_view view;
    if (!read_string_view(view, expected)) return false;
    value.assign(view);
    return true;
}

// When depth_ already equals max_depth, this fails before consuming anything and points at the
// bracket. The bracket is consumed without being checked, so callers must have seen [ or { first.
bool Reader::enter(char open) {
    if (depth_ >= max_depth) return fail_at_peek("recursion limit exceeded");
    ++depth_;
    (void)open;
    ++pos_;
    return true;
}

// Skips blanks so that enter consumes the bracket itself.
bool Reader::begin_array() {
    peek();
    return enter('[');
}

bool Reader::begin_object() {
    peek();
    return enter('{');
}

// Call with first set to true straight after begin_array, and false after each element's value.
// has_element false means ] was consumed and depth_ lowered; true leaves pos_ on the element for
// the caller to read. [1,] fails as a trailing comma, and [1 2] with expected `,` or `]`.
bool Reader::next_element(bool first, bool& has_element) {
    int c = peek();
    if (!first) {
        if (c == ',') {
            ++pos_;
            c = peek();
            if (c == ']') return fail_at_peek("trailing comma");
        } else if (c == ']') {
            // fall through to the end below
        } else if (c == -1) {
            return fail_here("EOF while parsing a list");
        } else {
            return fail_at_peek("expected `,` or `]`");
        }
    }
    // Reached with ] on the first call or after the last element, so an empty [] ends here at
    // once.
    if (c == ']') {
        ++pos_;
        --depth_;
        has_element = false;
        return true;
    }
    if (c == -1) return fail_here("EOF while parsing a list");
    has_element = true;
    return true;
}

// Same protocol for objects, except that the key and its colon are also read, leaving pos_ before
// the member value. key may view scratch_, so it must be used or copied before reading the value,
// which may decode another string.
bool Reader::next_key(bool first, std::string_view& key, bool& has_member) {
    int c = peek();
    if (!first) {
        if (c == ',') {
            ++pos_;
            c = peek();
            if (c == '}') return fail_at_peek("trailing comma");
        } else if (c == '}') {
        } else if (c == -1) {
            return fail_here("EOF while parsing an object");
        } else {
            return fail_at_peek("expected `,` or `}`");
        }
    }
    if (c == '}') {
        ++pos_;
        --depth_;
        has_member = false;
        return true;
    }
    if (c == -1) return fail_here("EOF while parsing an object");
    if (c != '"') return fail_at_peek("key must be a string");
    if (!parse_string(key)) return false;
    c = peek();
    if (c == ':') {
        ++pos_;
        has_member = true;
        return true;
    }
    if (c == -1) return fail_here("EOF while parsing an object");
    return fail_at_peek("expected `:`");
}

// Reads an opening brace, one string name and its colon, and leaves the value for the caller.
// end_variant_object then requires }, so only one member is allowed: {"A":1,"B":2} fails with
// expected value at the comma.
bool Reader::begin_variant_object(std::string_view& name) {
    if (!begin_object()) return false;
    if (peek() != '"') return fail_invalid_type("variant identifier");
    if (!parse_string(name)) return false;
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c == -1) return fail_here("EOF while parsing an object");
    return fail_at_peek("expected `:`");
}

bool Reader::end_variant_object() {
    const int c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return true;
    }
    if (c == -1) return fail_here("EOF while parsing an object");
    return fail_at_peek("expected value");
}

// Walks any value without building it. It uses the same container calls, so max_depth also bounds
// how deeply skip_value recurses on the call stack.
bool Reader::skip_value() {
    const int c = peek();
    switch (c) {
        case -1: return fail_here("EOF while parsing a value");
        case 'n': return parse_ident("null");
        case 't': return parse_ident("true");
        case 'f': return parse_ident("false");
        case '"': {
            std::string_view ignored;
            return parse_string(ignored);
        }
        case '[': {
            if (!begin_array()) return false;
            bool has = false;
            for (bool first = true;; first = false) {
                if (!next_element(first, has)) return false;
                if (!has) return true;
                if (!skip_value()) return false;
            }
        }
        case '{': {
            if (!begin_object()) return false;
            bool has = false;
            std::string_view key;
            for (bool first = true;; first = false) {
                if (!next_key(first, key, has)) return false;
                if (!has) return true;
                if (!skip_value()) return false;
            }
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                // Its value is never used, so any well-formed number will do, also one beyond range.
                Number n;
                return scan_number(n);
            }
            return fail_at_peek("expected value");
    }
}

// Call after the top-level value; only blanks may follow it.
bool Reader::finish() {
    if (peek() != -1) return fail_at_peek("trailing characters");
    return true;
}

}  // namespace holdkit::json
