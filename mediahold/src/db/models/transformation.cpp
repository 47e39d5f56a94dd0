/*
 * Converts FlipMode to and from its stored text, such as "Vertical | Horizontal", and connects
 * that form to JSON through FlipModeCodec. It also gives Transformation its debug text and JSON
 * entry points. The one flags table serves both directions: flip_mode_text walks it in order to
 * name bits, and parse_flip_mode looks names up in it. Bits with no name travel as lowercase
 * hexadecimal parts.
 */
#include "db/models/transformation.hpp"

#include <array>

namespace mediahold::db::models {
namespace {

struct NamedFlag {
    std::string_view name;
    std::uint32_t bits;
};

// In this order; "None" and "Both" are accepted when reading but never written.
constexpr std::array<NamedFlag, 4> flags = {{{"None", 0}, {"Vertical", 1}, {"Horizontal", 2}, {"Both", 3}}};

// The six ASCII white-space characters; other bytes, including non-ASCII ones, are kept.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts digits of either case with no prefix. It stops as soon as the value passes 32 bits, so
// nine digits such as "100000000" fail. Empty digits fail, and `value` is left untouched on any
// failure.
bool parse_hex(std::string_view digits, std::uint32_t& value) {
    if (digits.empty()) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

std::string_view display_text(FlipModeParseError error) {
    switch (error) {
        case FlipModeParseError::EmptyFlag: return "encountered empty flag";
        case FlipModeParseError::InvalidNamedFlag: return "unrecognized named flag";
        case FlipModeParseError::InvalidHexFlag: return "invalid hex flag";
    }
    // Reached only for a value outside the three enumerators.
    return "invalid flag";
}

// Greedy walk: None is skipped for having no bits, and a flag is named only if all its bits are
// set and some are still unnamed. For 3, Vertical and Horizontal take every bit, so Both is never
// written. For 6, Horizontal takes 2 and the remaining 4 becomes "Horizontal | 0x4". For 0 the
// result is "".
std::string flip_mode_text(FlipMode mode) {
    std::string out;
    std::uint32_t remaining = mode.bits;
    for (const NamedFlag& flag : flags) {
        if (remaining == 0) break;
        if (flag.bits == 0 || (mode.bits & flag.bits) != flag.bits || (remaining & flag.bits) == 0) continue;
        if (!out.empty()) out += " | ";
        out += flag.name;
        remaining &= ~flag.bits;
    }
    if (remaining != 0) {
        if (!out.empty()) out += " | ";
        static constexpr char hex[] = "0123456789abcdef";
        char digits[8];
        int n = 0;
        // Nibbles are collected lowest first and then emitted in reverse. Eight slots cover 32
        // bits, and no leading zeros are produced.
        for (std::uint32_t v = remaining; v != 0; v >>= 4) digits[n++] = hex[v & 0xF];
        out += "0x";
        while (n > 0) out += digits[--n];
    }
    return out;
}

// Blank text is the empty set. Otherwise the text is split on '|' and each part is trimmed, so "
// Vertical | 0x4 " gives 1|4 = 5. "Vertical |" or "||" fails with EmptyFlag. Only a lowercase "0x"
// starts a hex part, so "0X4" goes to the name lookup and fails there. Names match case exactly.
// Repeated parts are ORed together and cause no error.
holdkit::Result<FlipMode, FlipModeParseError> parse_flip_mode(std::string_view text) {
    FlipMode mode;
    if (trim(text).empty()) return mode;
    while (true) {
        const auto bar = text.find('|');
        const std::string_view part = trim(text.substr(0, bar));
        if (part.empty()) return holdkit::Err{FlipModeParseError::EmptyFlag};
        if (part.substr(0, 2) == "0x") {
            std::uint32_t bits = 0;
            if (!parse_hex(part.substr(2), bits)) return holdkit::Err{FlipModeParseError::InvalidHexFlag};
            mode.bits |= bits;
        } else {
            bool known = false;
            for (const NamedFlag& flag : flags) {
                if (flag.name == part) {
                    mode.bits |= flag.bits;
                    known = true;
                    break;
                }
            }
            if (!known) return holdkit::Err{FlipModeParseError::InvalidNamedFlag};
        }
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    return mode;
}

void debug_write(std::string& out, FlipMode mode) {
    out += "FlipMode(";
    // flip_mode_text gives "" for no bits, so zero is shown as 0x0 instead.
    out += mode.bits == 0 ? std::string("0x0") : flip_mode_text(mode);
    out += ')';
}

void debug_write(std::string& out, AlphaMode mode) {
    const auto& names = holdkit::json::EnumNames<AlphaMode>::names;
    const auto i = static_cast<std::size_t>(mode);
    // A value with no name shows as "?".
    out += i < names.size() ? names[i] : std::string_view{"?"};
}

void FlipModeCodec::write(holdkit::json::Writer& w, const FlipMode& mode) { w.string(flip_mode_text(mode)); }

bool FlipModeCodec::read(holdkit::json::Reader& r, FlipMode& mode) {
    std::string_view text;
    if (!r.read_string_view(text, "a string value of `|` separated flags")) return false;
    auto parsed = parse_flip_mode(text);
    // The parse error becomes a reader failure carrying its display text.
    if (!parsed) return r.fail_here(std::string(display_text(parsed.error())));
    mode = *parsed;
    return true;
}

void debug_write(std::string& out, const Transformation& transformation) {
    holdkit::json::debug_struct(out, transformation);
}

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Transformation>(const Transformation& record) {
    // The figure passed grows by 384 per effect: 512 with no effects, 1280 with two.
    return holdkit::json::to_json(record, 512 + 384 * record.effects.size());
}

template <>
holdkit::Result<Transformation, holdkit::json::Error> record_from_json<Transformation>(std::string_view bytes) {
    return holdkit::json::from_json<Transformation>(bytes);
}

}  // namespace mediahold::db::models
