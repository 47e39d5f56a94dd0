/*
 * Checks how Filter turns the value of the filter variable into decisions per target and level,
 * and which values it refuses. Each case goes through pattern(), which asks enabled() about all
 * five levels and builds a five-character mask, so one string shows the whole outcome for a
 * target. A value that fails to parse comes back as an error naming the piece that failed.
 * max_level reports the most verbose level any directive enables, from 0 for off up to 5 for
 * trace.
 */
#include "holdkit/logging/filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using holdkit::log::Filter;
using holdkit::log::Level;

// pattern() builds its mask in this order, so every expected string reads ERROR, WARN, INFO,
// DEBUG, TRACE from left to right.
constexpr Level kAll[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

// One letter per level, ERROR to TRACE: 'x' passes, '.' is dropped.
std::string pattern(const Filter& f, std::string_view target) {
    std::string out;
    // For example, a filter that passes only ERROR and WARN gives "xx...".
    for (Level l : kAll) out += f.enabled(l, target) ? 'x' : '.';
    return out;
}

struct FilterCase {
    const char* value;  // nullptr: unset
    const char* target;
    const char* expected;
};

TEST(LoggingFilter, ValuesOfTheVariable) {
    // Unset, empty and comma-only values all act like the default, which passes ERROR to INFO for
    // any target ("xxx.."). A bare number counts the levels let through, so "2" gives "xx...". A
    // target with an empty level ("mediahold=") passes every level for that target. Targets match
    // as plain string prefixes, not whole path segments.
    const FilterCase cases[] = {
        {nullptr, "mediahold::server", "xxx.."},
        {"", "stillwright", "xxx.."},
        {",", "mediahold::db::actor", "xxx.."},
        {",,,", "anything", "xxx.."},
        {"mediahold=debug", "mediahold::server", "xxxx."},
        {"mediahold=debug", "mediahold", "xxxx."},
        {"mediahold=debug", "stillwright", "....."},
        {"WARN", "mediahold::server", "xx..."},
        {"WARN", "stillwright", "xx..."},
        {"verbose", "verbose", "xxxxx"},
        {"verbose", "verbose::thing", "xxxxx"},
        {"verbose", "mediahold", "....."},
        {"trace", "x", "xxxxx"},
        {"Debug", "x", "xxxx."},
        {"off", "x", "....."},
        {"0", "x", "....."},
        {"1", "x", "x...."},
        {"2", "x", "xx..."},
        {"3", "x", "xxx.."},
        {"4", "x", "xxxx."},
        {"5", "x", "xxxxx"},
        {"mediahold=", "mediahold::a", "xxxxx"},
        {"mediahold=ErRoR", "mediahold::a", "x...."},
        // The most specific prefix decides, whatever the order.
        {"mediahold=warn,mediahold::db=trace", "mediahold::db::gateway", "xxxxx"},
        {"mediahold=warn,mediahold::db=trace", "mediahold::server", "xx..."},
        {"mediahold::db=trace,mediahold=warn", "mediahold::server", "xx..."},
        {"info,mediahold::server=off", "mediahold::server", "....."},
        {"info,mediahold::server=off", "mediahold::db", "xxx.."},
        // Plain text prefix, as the target names go.
        {"media=debug", "mediahold::server", "xxxx."},
        // A later directive for the same target replaces the earlier one.
        {"mediahold=trace,mediahold=error", "mediahold", "x...."},
        // Span selectors parse but match nothing: no directive covers the event.
        {"[request]", "mediahold", "....."},
        {"[request{id=7}]=debug", "mediahold", "....."},
        {"mediahold[conn]=trace", "mediahold", "....."},
        {"mediahold[conn]=trace,info", "mediahold", "xxx.."},
        {"wörter_1-2::x=debug", "wörter_1-2::x::y", "xxxx."},
    };
    for (const auto& c : cases) {
        // A null value stands for an unset variable, and every value in this table must parse.
        auto filter = Filter::from_env_value(c.value);
        ASSERT_TRUE(filter) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(pattern(*filter, c.target), c.expected)
            << "value " << (c.value ? c.value : "(unset)") << ", target " << c.target;
    }
}

TEST(LoggingFilter, PiecesThatAreNoDirective) {
    // One bad piece anywhere refuses the whole value, even after a good piece as in "ok,bad
    // piece"; a numeric level above 5 and stray or unclosed brackets also fail.
    const char* bad[] = {
        "mediahold=verbose", "=info", "info=debug=trace", "a b", " info", "mediahold.server", "a=6",
        "x[unclosed",        "a[b]c", "[a{b]",            "[a{b}c]", "info,=", "ok,bad piece",
    };
    for (const char* value : bad) {
        auto filter = Filter::from_env_value(value);
        EXPECT_FALSE(filter) << value;
    }
    auto filter = Filter::from_env_value("mediahold=verbose");
    ASSERT_FALSE(filter);
    // The error holds only the failing piece and not the whole value, as the "info,x=loud" case
    // below shows.
    EXPECT_EQ(filter.error().directive, "mediahold=verbose");
    EXPECT_EQ(holdkit::debug::to_string(filter.error()),
              R"(FilterParseError { directive: "mediahold=verbose", reason: "invalid filter directive" })");
    auto second = Filter::from_env_value("info,x=loud");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().directive, "x=loud");
}

TEST(LoggingFilter, ValueThatIsNotUtf8CountsAsUnset) {
    // Bytes that are not UTF-8 make the value count as unset rather than as an error, so the
    // default mask "xxx.." applies.
    auto filter = Filter::from_env_value("mediahold=\xff");
    ASSERT_TRUE(filter);
    EXPECT_EQ(pattern(*filter, "stillwright"), "xxx..");
}

TEST(LoggingFilter, MaxLevelIsTheMostVerboseDirective) {
    // The default passes up to INFO, hence 3. A directive made of a span selector matches no
    // event, so it adds nothing to the maximum.
    EXPECT_EQ(Filter::default_filter().max_level(), 3);
    EXPECT_EQ(Filter::parse("warn,mediahold::db=trace")->max_level(), 5);
    EXPECT_EQ(Filter::parse("off")->max_level(), 0);
    EXPECT_EQ(Filter::parse("[span]=trace")->max_level(), 0);
}

}  // namespace
