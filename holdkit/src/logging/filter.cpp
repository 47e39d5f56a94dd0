/*
 * Parses a comma-separated filter text into target prefixes with maximum levels, and answers
 * whether an event passes. Filter::parse splits the text, and parse_directive reads each piece as
 * a bare level or as up to two items (a target name and a bracketed span selector) with an
 * optional =level. add keeps one directive per target, sorted longest target first. enabled takes
 * the first directive whose target is a prefix of the event's target, so the most specific
 * directive decides.
 */
#include "holdkit/logging/filter.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>

namespace holdkit::log {
namespace {

// Accepts a single digit 0 to 5, or a level name in any ASCII case, both mapping to 0 (off)
// through 5 (trace). For example, "WARN" and "2" both give 2.
std::optional<int> parse_level(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        const std::string_view name = names[i];
        if (text.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < text.size() && same; ++k) {
            char c = text[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[k];
        }
        if (same) return i;
    }
    return std::nullopt;
}

// A word character as regular expressions know it (letters, marks, digits, connector punctuation),
// plus ":" and "-".
bool is_target_char(UChar32 c) {
    // ASCII is decided by hand here; other code points are looked up in ICU character properties.
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-';
    }
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) ||
           (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// "[name{field=value}]" after the brackets are stripped: a name without braces, then optionally one
// brace group that ends the selector.
bool valid_span_selector(std::string_view inner) {
    const auto open = inner.find('{');
    // With no brace group, the name must not contain a closing brace either.
    if (open == std::string_view::npos) return inner.find('}') == std::string_view::npos;
    // A closing brace before the opening one is rejected, as in "a}b{c}".
    if (inner.find('}', 0) < open) return false;
    const auto close = inner.find('}', open + 1);
    // The first closing brace after the opening one must be the last character. "span{x=1}"
    // passes, while "span{x=1}z" and "span{x" fail.
    return close == inner.size() - 1;
}

struct ParsedDirective {
    std::optional<std::string> target;
    bool has_span = false;
    // Defaults to 5, so a directive that names only a target enables every level for it.
    int level = 5;
};

std::optional<ParsedDirective> parse_directive(std::string_view piece) {
    ParsedDirective d;
    // A piece that is only a level applies to all targets.
    if (auto level = parse_level(piece)) {
        d.level = *level;
        return d;
    }
    size_t pos = 0;
    int items = 0;
    while (pos < piece.size() && piece[pos] != '=') {
        if (piece[pos] == '[') {
            const auto close = piece.find(']', pos + 1);
            // An unclosed bracket makes the whole directive invalid.
            if (close == std::string_view::npos) return std::nullopt;
            if (!valid_span_selector(piece.substr(pos + 1, close - pos - 1))) return std::nullopt;
            d.has_span = true;
            pos = close + 1;
        } else {
            const size_t start = pos;
            const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
            const auto length = static_cast<int32_t>(piece.size());
            while (pos < piece.size()) {
                auto next = static_cast<int32_t>(pos);
                UChar32 c;
                // U8_NEXT sets c negative on an ill-formed sequence, which ends the name like any
                // other non-target character.
                U8_NEXT(bytes, next, length, c);
                if (c < 0 || !is_target_char(c)) break;
                pos = static_cast<size_t>(next);
            }
            // A character that fits neither form, such as a space, leaves no name to take.
            if (pos == start) return std::nullopt;
            d.target = std::string(piece.substr(start, pos - start));
        }
        // A third item makes the piece invalid; name plus span selector, in either order, is the
        // most allowed.
        if (++items > 2) return std::nullopt;
    }
    if (items == 0) return std::nullopt;
    if (pos < piece.size()) {
        // Text after "=" must be a level. "net=" keeps the default of 5, while "net=loud" is
        // rejected.
        const auto level_text = piece.substr(pos + 1);
        if (!level_text.empty()) {
            auto level = parse_level(level_text);
            if (!level) return std::nullopt;
            d.level = *level;
        }
    }
    return d;
}

}  // namespace

void debug_write(std::string& out, const FilterParseError& e) {
    debug::Record(out, "FilterParseError").field("directive", e.directive).field("reason", e.reason).finish();
}

// U8_NEXT gives a negative code point for any ill-formed sequence, which ends the scan with false.
bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

Filter Filter::default_filter() {
    Filter f;
    f.add(std::nullopt, static_cast<int>(Level::Info));
    return f;
}

void Filter::add(std::optional<std::string> target, int level) {
    // The global directive is stored with an empty target, which is a prefix of every target.
    std::string key = target.value_or("");
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const TargetDirective& d) { return d.target == key; });
    if (same != directives_.end()) {
        same->level = level;
    } else {
        directives_.push_back({std::move(key), level});
    }
    // The stable sort by descending target length puts the empty target last and keeps insertion
    // order among equal lengths. max_level_ is then recomputed over all directives.
    std::stable_sort(directives_.begin(), directives_.end(), [](const TargetDirective& a, const TargetDirective& b) {
        return a.target.size() > b.target.size();
    });
    max_level_ = 0;
    for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

Result<Filter, FilterParseError> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    size_t start = 0;
    // The condition is <= so the piece after the last comma is read too. Empty pieces from ",," or
    // a trailing comma are skipped.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const auto piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        auto directive = parse_directive(piece);
        if (!directive) return Err{FilterParseError{std::string(piece), "invalid filter directive"}};
        any = true;
        // A directive with a span selector applies inside matching spans only; events have none.
        if (!directive->has_span) filter.add(std::move(directive->target), directive->level);
    }
    // Text made only of empty pieces yields the default filter. Text whose directives all carry
    // span selectors counts as non-empty, and yields a filter with no directives, which enables
    // nothing.
    if (!any) return default_filter();
    return filter;
}

Result<Filter, FilterParseError> Filter::from_env_value(const char* raw) {
    if (raw == nullptr) return default_filter();
    std::string_view text(raw);
    // Text that is not valid UTF-8 gives the default filter instead of an error.
    if (!is_valid_utf8(text)) return default_filter();
    return parse(text);
}

Result<Filter, FilterParseError> Filter::from_env() { return from_env_value(std::getenv(kFilterVariable)); }

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const auto& d : directives_) {
        // This is a byte prefix match, so a directive for "net" also covers "network".
        if (target.size() >= d.target.size() && target.compare(0, d.target.size(), d.target) == 0) {
            return static_cast<int>(level) <= d.level;
        }
    }
    // Reached only when no directive has an empty target.
    return false;
}

}  // namespace holdkit::log
