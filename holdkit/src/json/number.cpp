#include "holdkit/json/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

namespace holdkit::json {
namespace {

char* put(char* out, std::string_view text) {
    for (char c : text) *out++ = c;
    return out;
}

char* put_zeros(char* out, int count) {
    for (int i = 0; i < count; ++i) *out++ = '0';
    return out;
}

// Lays out the shortest digits d (n of them) of a value d x 10^k, with K = n + k.
char* lay_out(char* out, std::string_view digits, int K, int plain_max, int plain_min) {
    const int n = static_cast<int>(digits.size());
    const int k = K - n;
    if (k >= 0 && K <= plain_max) {
        out = put(out, digits);
        out = put_zeros(out, k);
        return put(out, ".0");
    }
    if (K > 0 && K <= plain_max) {
        out = put(out, digits.substr(0, static_cast<std::size_t>(K)));
        *out++ = '.';
        return put(out, digits.substr(static_cast<std::size_t>(K)));
    }
    if (K <= 0 && K >= plain_min) {
        out = put(out, "0.");
        out = put_zeros(out, -K);
        return put(out, digits);
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        out = put(out, digits.substr(1));
    }
    *out++ = 'e';
    return std::to_chars(out, out + 8, K - 1).ptr;
}

// Values that are exactly a short decimal m x 10^-p (integers, and 32-bit values such as 0.75)
// skip the general shortest-digits search. With m below 2^23 (2^52 for 64-bit) every other decimal
// of fewer digits lies more than one unit in the last place away, so m's digits are the shortest.
template <class F>
char* format_short_decimal(char* out, F value, int plain_max, int plain_min) {
    constexpr double limit = std::is_same_v<F, float> ? 8388608.0 : 4503599627370496.0;
    // A 32-bit value times 10^p (p <= 7) is exact in a double; a 64-bit one only for p = 0.
    constexpr int max_power = std::is_same_v<F, float> ? 7 : 0;
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    const double v = static_cast<double>(value);
    for (int p = 0; p <= max_power; ++p) {
        const double m = v * powers[p];
        if (m >= limit) return nullptr;
        if (m != std::floor(m)) continue;
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
        const int length = static_cast<int>(end - digits);
        int n = length;
        while (n > 1 && digits[n - 1] == '0') --n;
        return lay_out(out, std::string_view(digits, static_cast<std::size_t>(n)), length - p, plain_max, plain_min);
    }
    return nullptr;
}

template <class F>
char* format_float(char* out, F value, int plain_max, int plain_min) {
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0) return put(out, "0.0");
    if (char* end = format_short_decimal(out, value, plain_max, plain_min)) return end;
    // Shortest round-trip digits in the form d[.ddd]e[+-]XX.
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    char digits[24];
    std::size_t n = 0;
    const char* p = buf;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    while (n > 1 && digits[n - 1] == '0') --n;  // to_chars never pads, but stay safe
    int exponent = 0;
    bool negative_exponent = false;
    if (p < end) ++p;  // 'e'
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;
    return lay_out(out, std::string_view(digits, n), exponent + 1, plain_max, plain_min);
}

}  // namespace

char* format_f32(char* out, float value) { return format_float(out, value, 13, -5); }
char* format_f64(char* out, double value) { return format_float(out, value, 16, -4); }
char* format_u64(char* out, std::uint64_t value) { return std::to_chars(out, out + 24, value).ptr; }
char* format_i64(char* out, std::int64_t value) { return std::to_chars(out, out + 24, value).ptr; }

void write_f32(std::string& out, float value) {
    char buf[max_number_length];
    out.append(buf, format_f32(buf, value));
}

void write_f64(std::string& out, double value) {
    char buf[max_number_length];
    out.append(buf, format_f64(buf, value));
}

void write_u64(std::string& out, std::uint64_t value) {
    char buf[max_number_length];
    out.append(buf, format_u64(buf, value));
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[max_number_length];
    out.append(buf, format_i64(buf, value));
}

float narrow_to_f32(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    // Half an ulp above the largest float; from there on rounding to nearest gives infinity.
    constexpr double overflow_edge = 0x1.ffffffp127;
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    const double magnitude = std::fabs(value);
    if (magnitude <= largest) return static_cast<float>(value);
    const float result = magnitude < overflow_edge ? std::numeric_limits<float>::max()
                                                   : std::numeric_limits<float>::infinity();
    return std::signbit(value) ? -result : result;
}

}  // namespace holdkit::json
