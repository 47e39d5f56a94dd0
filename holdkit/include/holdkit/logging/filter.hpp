#pragma once
// The event filter, built from the MEDIAHOLD_LOG variable: comma-separated directives, each a level
// alone, or a target prefix and/or a span selector "[...]" with an optional "=level". Levels are
// trace, debug, info, warn, error, off in any letter case, or a digit 0 (off) to 5 (trace).
// No directives: INFO and above everywhere. Otherwise the most specific directive (the longest
// target that prefixes the event's target; a bare level is the least specific) decides, and events
// that no directive covers are dropped. Span selectors are parsed, but events carry no spans, so
// they match nothing.

#include "holdkit/logging/event.hpp"
#include "holdkit/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holdkit::log {

inline constexpr const char* kFilterVariable = "MEDIAHOLD_LOG";

// Why a filter text was refused: the piece that is no directive.
struct FilterParseError {
    std::string directive;
    std::string reason;
    friend bool operator==(const FilterParseError&, const FilterParseError&) = default;
};
void debug_write(std::string& out, const FilterParseError& e);

class Filter {
public:
    // INFO and above for every target.
    static Filter default_filter();
    // Parses a directive list (already known to be valid UTF-8).
    static Result<Filter, FilterParseError> parse(std::string_view text);
    // The variable's raw value: unset (nullptr), empty or not UTF-8 gives the default filter.
    static Result<Filter, FilterParseError> from_env_value(const char* raw);
    // Reads MEDIAHOLD_LOG.
    static Result<Filter, FilterParseError> from_env();

    bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive lets through (0 when none).
    int max_level() const noexcept { return max_level_; }

private:
    struct TargetDirective {
        std::string target;  // empty: applies to every target
        int level;           // 0 off .. 5 trace
    };
    void add(std::optional<std::string> target, int level);

    // Longest target first; the catch-all (if any) last.
    std::vector<TargetDirective> directives_;
    int max_level_ = 0;
};

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace holdkit::log
