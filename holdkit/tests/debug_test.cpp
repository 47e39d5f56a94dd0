/*
 * Pins down the text that holdkit::debug produces: quoting and escaping of strings, shortest
 * round-trip printing of double and float, and the layouts of records, tuples, optionals and
 * lists. The local debug_write overload for Inner shows how a type plugs into these helpers, and
 * to_string then uses it for optional and vector elements.
 */
#include "holdkit/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using holdkit::debug::to_string;

TEST(DebugText, EscapesAsTheLogsShowThem) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // é is printable
        {"e\xcc\x81", R"("e\u{301}")"},                      // combining acute accent
        {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},                 // no-break space
        {"soft\xc2\xadhyphen", R"("soft\u{ad}hyphen")"},     // format character
        {"it's", R"("it's")"},                               // single quote stays
        {"bad\xff", "\"bad\xef\xbf\xbd\""},                  // ill-formed byte reads as U+FFFD
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},        // emoji is printable
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.input), c.expected) << c.input;
}

TEST(DebugNumbers, ShortestRoundTripInDebugLayout) {
    struct Case {
        double value;
        bool as_float;
        std::string expected;
    };
    // Whole numbers keep ".0"; 1e-5 and 1.5e16 take exponent form with no plus sign or padding,
    // while 0.0001 and 1e15 stay positional; the literal 9007199254740993 is not exactly a double
    // and rounds to 2^53 = 9007199254740992.
    const Case cases[] = {
        {1.0, false, "1.0"},
        {0.25, false, "0.25"},
        {-0.0, false, "-0.0"},
        {0.0, false, "0.0"},
        {1e-5, false, "1e-5"},
        {0.0001, false, "0.0001"},
        {1.5e16, false, "1.5e16"},
        {1e15, false, "1000000000000000.0"},
        {-1.5e-7, false, "-1.5e-7"},
        {0.1, false, "0.1"},
        {29.97, true, "29.97"},
        {0.1, true, "0.1"},
        {1e16, true, "1e16"},
        {-2.5, true, "-2.5"},
        {1234.5, false, "1234.5"},
        {0.00012, true, "0.00012"},
        {16777216.0, true, "16777216.0"},
        {16777218.0, true, "16777218.0"},
        {123456789.0, true, "123456790.0"},  // the float holds 123456792
        {3e10, true, "30000000000.0"},       // the float holds 30000001024
        {-3e10, true, "-30000000000.0"},
        {9007199254740993.0, false, "9007199254740992.0"},
        {std::numeric_limits<double>::max(), false, "1.7976931348623157e308"},
        {std::numeric_limits<float>::max(), true, "3.4028235e38"},
        {std::numeric_limits<double>::infinity(), false, "inf"},
        {-std::numeric_limits<double>::infinity(), true, "-inf"},
        {std::nan(""), false, "NaN"},
        {std::nan(""), true, "NaN"},
    };
    for (const auto& c : cases) {
        // With as_float set the value is narrowed to float first, so the float overload's shortest
        // digits are tested; e.g. 0.1 still prints as 0.1.
        std::string text = c.as_float ? to_string(static_cast<float>(c.value)) : to_string(c.value);
        EXPECT_EQ(text, c.expected) << c.value;
    }
}

struct Inner {
    int value;
};
// The Record, optional and vector printing for Inner goes through this overload.
void debug_write(std::string& out, const Inner& v) {
    holdkit::debug::Record(out, "Inner").field("value", v.value).finish();
}

TEST(DebugComposite, RecordsListsOptionalsAndVariants) {
    std::optional<Inner> some = Inner{5};
    std::optional<Inner> none;
    std::vector<Inner> list{{1}, {2}};
    EXPECT_EQ(to_string(some), "Some(Inner { value: 5 })");
    EXPECT_EQ(to_string(none), "None");
    EXPECT_EQ(to_string(list), "[Inner { value: 1 }, Inner { value: 2 }]");
    EXPECT_EQ(to_string(std::vector<int>{}), "[]");

    // Tuple puts its values in parentheses after the name, and a Tuple or Record with no entries
    // prints only the bare name.
    std::string out;
    holdkit::debug::Tuple(out, "Variant").value(std::string("x")).value(3).finish();
    EXPECT_EQ(out, R"(Variant("x", 3))");
    out.clear();
    holdkit::debug::Tuple(out, "Bare").finish();
    EXPECT_EQ(out, "Bare");
    out.clear();
    holdkit::debug::Record(out, "Empty").finish();
    EXPECT_EQ(out, "Empty");
}

}  // namespace
