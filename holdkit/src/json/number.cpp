#include "holdkit/json/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace holdkit::json {
namespace {

// Lays out the shortest digits d (n of them) of a value d x 10^k, with K = n + k.
void lay_out(std::string& out, std::string_view digits, int K, int plain_max, int plain_min) {
    const int n = static_cast<int>(digits.size());
    const int k = K - n;
    if (k >= 0 && K <= plain_max) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (K > 0 && K <= plain_max) {
        out += digits.substr(0, static_cast<std::size_t>(K));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(K));
    } else if (K <= 0 && K >= plain_min) {
        out += "0.";
        out.append(static_cast<std::size_t>(-K), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        char buf[8];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, K - 1);
        out.append(buf, end);
    }
}

template <class F>
void write_float(std::string& out, F value, int plain_max, int plain_min) {
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in the form d[.ddd]e[+-]XX.
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const auto e = text.find('e');
    char digits[24];
    std::size_t n = 0;
    for (char c : text.substr(0, e))
        if (c != '.') digits[n++] = c;
    while (n > 1 && digits[n - 1] == '0') --n;  // to_chars never pads, but stay safe
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    lay_out(out, std::string_view(digits, n), exponent + 1, plain_max, plain_min);
}

}  // namespace

void write_f32(std::string& out, float value) { write_float(out, value, 13, -5); }
void write_f64(std::string& out, double value) { write_float(out, value, 16, -4); }

void write_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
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
