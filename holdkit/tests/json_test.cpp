/*
 * Tests the JSON codec from end to end: float and double text layout with shortest round-trip
 * digits, string escaping, and reading and writing records described by StructInfo field tables
 * and EnumNames lists. It also checks the exact messages, lines and columns of reading errors.
 * Records are written compactly in field-table order. They can be read from an object with members
 * in any order, or from an array in field order. Error columns point at the last character read
 * when the error was found, and empty input reports column 0.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <string>

#include "holdkit/json/codec.hpp"
#include "holdkit/json/number.hpp"
#include "holdkit/json/uuid.hpp"

namespace {

namespace json = holdkit::json;

// Written as its name from the EnumNames list, and read from either the bare name string or a
// one-member object whose value is null.
enum class Colour : std::uint8_t { Red, Green, Blue };

// Its optional member is written as null when empty and reads back empty from null.
struct Inner {
    std::int32_t a = 0;
    std::optional<std::string> b;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Carries each value form the tests check: integers of four widths pushed to their limits, both
// float widths, an optional of each kind, an enum and a nested sequence.
struct Sample {
    std::uint8_t small = 0;
    std::uint32_t count = 0;
    std::int32_t delta = 0;
    std::uint64_t big = 0;
    float f = 0;
    double d = 0;
    bool flag = false;
    std::string text;
    std::optional<std::uint32_t> maybe;
    std::optional<float> maybe_f;
    Colour colour = Colour::Red;
    std::vector<Inner> items;
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// Names follow the enumerators' declaration order; Blue, the third, is written as "Blue" in the
// record tests.
template <>
struct holdkit::json::EnumNames<Colour> {
    static constexpr std::array<std::string_view, 3> names = {"Red", "Green", "Blue"};
};

// The name appears in debug texts, and the tuple order is both the writing order and the position
// each member takes in the array form, so [5, null] fills a with 5 and b with empty.
template <>
struct holdkit::json::StructInfo<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(field("a", &Inner::a), field("b", &Inner::b));
};

// The tuple order fixes the member order of written text and the positions of the array form, and
// its twelve entries are the 12 in the invalid length message.
template <>
struct holdkit::json::StructInfo<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::make_tuple(
        field("small", &Sample::small), field("count", &Sample::count), field("delta", &Sample::delta),
        field("big", &Sample::big), field("f", &Sample::f), field("d", &Sample::d), field("flag", &Sample::flag),
        field("text", &Sample::text), field("maybe", &Sample::maybe), field("maybe_f", &Sample::maybe_f),
        field("colour", &Sample::colour), field("items", &Sample::items));
};

namespace {

// Returns only what write_f32 appends to an empty string, so expectations compare the number text
// alone.
std::string f32_text(float v) {
    std::string out;
    json::write_f32(out, v);
    return out;
}
std::string f64_text(double v) {
    std::string out;
    json::write_f64(out, v);
    return out;
}

// The float and double layouts differ at the same value: one millionth is plain as a float but
// 1e-6 as a double, and 1e13 is 1e13 as a float but plain as a double. Whole numbers written
// plainly keep a trailing .0, and negative zero keeps its sign.
TEST(JsonNumbers, LayoutPerWidth) {
    struct Case {
        double value;
        const char* as_f32;
        const char* as_f64;
    };
    const Case cases[] = {
        {1, "1.0", "1.0"},
        {1920, "1920.0", "1920.0"},
        {0.25, "0.25", "0.25"},
        {0.000001, "0.000001", "1e-6"},
        {0.00001, "0.00001", "0.00001"},
        {0.0001, "0.0001", "0.0001"},
        {1e13, "1e13", "10000000000000.0"},
        {1e12, "1000000000000.0", "1000000000000.0"},
        {1e15, "1e15", "1000000000000000.0"},
        {1e16, "1e16", "1e16"},
        {0.00000015, "1.5e-7", "1.5e-7"},
        {123.456, "123.456", "123.456"},
        {-2.5, "-2.5", "-2.5"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {1.5e20, "1.5e20", "1.5e20"},
        {12345678901234567.0, "1.2345678e16", "1.2345678901234568e16"},
        {1234567890123456.0, "1.234568e15", "1234567890123456.0"},
    };
    // Each value is narrowed to float first, so the float column shows the shortest digits of the
    // rounded float, such as 1.2345678e16 where the double keeps more.
    for (const auto& c : cases) {
        EXPECT_EQ(f32_text(static_cast<float>(c.value)), c.as_f32) << c.value;
        EXPECT_EQ(f64_text(c.value), c.as_f64) << c.value;
    }
    // 29.97 as a 32-bit float, and the same value widened to 64 bits.
    EXPECT_EQ(f32_text(29.97f), "29.97");
    // Widening exposes the float's exact binary value: the double writer needs seventeen
    // significant digits to pin it down, where the float writer needed four.
    EXPECT_EQ(f64_text(static_cast<double>(29.97f)), "29.969999313354492");
    EXPECT_EQ(f64_text(static_cast<double>(0.1f)), "0.10000000149011612");
    // Largest and smallest finite values.
    EXPECT_EQ(f32_text(std::numeric_limits<float>::max()), "3.4028235e38");
    EXPECT_EQ(f64_text(std::numeric_limits<double>::max()), "1.7976931348623157e308");
    EXPECT_EQ(f64_text(-std::numeric_limits<double>::max()), "-1.7976931348623157e308");
    EXPECT_EQ(f32_text(std::numeric_limits<float>::denorm_min()), "1e-45");
    EXPECT_EQ(f64_text(std::numeric_limits<double>::denorm_min()), "5e-324");
}

// JSON has no NaN or infinity, so the writer puts null for each non-finite value, whatever its
// sign or width.
TEST(JsonNumbers, NonFiniteFloatsAreWrittenAsNull) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    w.f32(std::numeric_limits<float>::quiet_NaN());
    w.f64(std::numeric_limits<double>::infinity());
    w.f64(-std::numeric_limits<double>::infinity());
    w.end_array();
    w.finish();
    EXPECT_EQ(out, "[null,null,null]");
}

// Each value written at its own width must read back equal, including the extremes and the
// smallest normal and subnormal values.
TEST(JsonNumbers, WrittenFloatsReadBackExactly) {
    const float floats[] = {29.97f, 0.1f, 1e-45f, 3.4028235e38f, 1.17549435e-38f, 16777217.0f, 0.3f, -7.25e-9f};
    for (float f : floats) {
        auto back = json::from_json<float>(f32_text(f));
        ASSERT_TRUE(back) << f;
        EXPECT_EQ(*back, f);
    }
    const double doubles[] = {29.97, 0.1, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
                              9007199254740993.0, 1e16, 1e-7};
    for (double d : doubles) {
        auto back = json::from_json<double>(f64_text(d));
        ASSERT_TRUE(back) << d;
        EXPECT_EQ(*back, d);
    }
}

// Significant digits of a number text ("1.25e-3" -> "125").
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    // Worked example: "0.00120" collects "000120". Dropping the leading zeros gives "120" and
    // dropping the trailing ones gives "12". An all-zero text yields "0".
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits;
}

// Writes the value and requires the exact value back. It then compares the significant digits with
// std::to_chars in scientific form, which gives the shortest text that round-trips, so a longer
// digit string fails even though it reads back correctly.
template <class F, class Bits>
void check_shortest_round_trip(F value) {
    std::string text;
    if constexpr (std::is_same_v<F, float>)
        json::write_f32(text, value);
    else
        json::write_f64(text, value);
    auto back = json::from_json<F>(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, value) << text;
    char reference[64];
    auto [end, ec] = std::to_chars(reference, reference + sizeof reference, value, std::chars_format::scientific);
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(reference, end - reference))) << text;
}

// The fixed seed makes every run draw the same values. Raw bit patterns reach subnormals and
// extreme exponents, and the scaled integers cover short decimals and exact binary fractions.
TEST(JsonNumbers, RandomValuesRoundTripWithShortestDigits) {
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        const auto bits32 = static_cast<std::uint32_t>(random());
        float f;
        std::memcpy(&f, &bits32, sizeof f);
        // Non-finite patterns would be written as null and could not round-trip, so they are
        // skipped.
        if (std::isfinite(f)) check_shortest_round_trip<float, std::uint32_t>(f);
        const std::uint64_t bits64 = random();
        double d;
        std::memcpy(&d, &bits64, sizeof d);
        if (std::isfinite(d)) check_shortest_round_trip<double, std::uint64_t>(d);
        // Short decimals and small integers, the common stored values.
        const auto k = static_cast<std::int64_t>(random() % 2000001) - 1000000;
        // k lies from -1000000 to 1000000. Divided by 128 it is an exact binary fraction, and
        // divided by 1000 a short decimal such as 0.125 for k = 125.
        check_shortest_round_trip<float, std::uint32_t>(static_cast<float>(k) / 128.0f);
        check_shortest_round_trip<float, std::uint32_t>(static_cast<float>(k) / 1000.0f);
        check_shortest_round_trip<double, std::uint64_t>(static_cast<double>(k) / 1000.0);
        check_shortest_round_trip<double, std::uint64_t>(static_cast<double>(k) * 1024.0);
        // A failed ASSERT inside the helper only leaves the helper, so the loop checks here and
        // stops at the first failure rather than repeating it thousands of times.
        if (HasFatalFailure()) return;
    }
}

// Doubles beyond the float range saturate to an infinity of the same sign, the float maximum
// itself stays finite, and NaN stays NaN.
TEST(JsonNumbers, NarrowingSaturatesToInfinity) {
    EXPECT_EQ(json::narrow_to_f32(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::narrow_to_f32(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::narrow_to_f32(3.4028235e38), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isnan(json::narrow_to_f32(std::nan(""))));
    EXPECT_EQ(json::narrow_to_f32(static_cast<double>(29.97f)), 29.97f);
}

TEST(JsonWriter, EscapesTextsAndKeepsUtf8) {
    std::string out;
    json::Writer w(out);
    w.string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f C:\\Media\\caf\xc3\xa9 \xf0\x9f\x98\x80");
    w.finish();
    EXPECT_EQ(out, R"("q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                   "\x7f C:\\\\Media\\\\caf\xc3\xa9 \xf0\x9f\x98\x80\"");
}

// The invalid lone byte becomes one replacement character and the three-byte sequence becomes
// three. The result is well formed, so the reader accepts it again.
TEST(JsonWriter, IllFormedUtf8IsWrittenAsReplacementCharacter) {
    std::string out;
    json::Writer w(out);
    w.string("a\xff" "b\xed\xa0\x80");
    w.finish();
    EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
    EXPECT_TRUE(json::from_json<std::string>(out));
}

// Sets each integer at an extreme of its width, a double that is written with an exponent, one
// empty optional, and an Inner whose optional is empty.
Sample full_sample() {
    Sample s;
    s.small = 255;
    s.count = 4294967295u;
    // Written as a subtraction because the literal 2147483648 does not fit in int before it is
    // negated.
    s.delta = -2147483647 - 1;
    s.big = 18446744073709551615ull;
    s.f = 0.5f;
    s.d = 1e16;
    s.flag = true;
    s.text = "x\"y";
    s.maybe = 7;
    s.maybe_f = std::nullopt;
    s.colour = Colour::Blue;
    s.items = {Inner{1, "one"}, Inner{-2, std::nullopt}};
    return s;
}

// An empty optional is written as null rather than left out, the string is escaped and the enum is
// written as its name. Reading the text back must give an equal record.
TEST(JsonStruct, WritesCompactObjectInFieldOrder) {
    auto text = json::to_json(full_sample());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"small":255,"count":4294967295,"delta":-2147483648,"big":18446744073709551615,"f":0.5,)"
              R"("d":1e16,"flag":true,"text":"x\"y","maybe":7,"maybe_f":null,"colour":"Blue",)"
              R"("items":[{"a":1,"b":"one"},{"a":-2,"b":null}]})");
    auto back = json::from_json<Sample>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, full_sample());
}

// The members arrive in reverse order with blanks around tokens. The unknown member's nested
// values are skipped, the Inner comes in array form, the enum comes as a one-member object, and
// whole numbers fill float members.
TEST(JsonStruct, ReadsMembersInAnyOrderSkipsUnknownAndAcceptsArrayForm) {
    const std::string text = R"( { "items" : [ [5, null] ], "colour": {"Green": null}, "maybe_f": 2,
        "unknown": {"deep": [1, {"x": [true, false, null, "s\u00e9"]}], "n": -1.5e3},
        "text": "t", "flag": false, "d": 3, "f": -1, "big": 0, "delta": 5, "count": 1, "small": 0 }
    )";
    auto s = json::from_json<Sample>(text);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->items, (std::vector<Inner>{Inner{5, std::nullopt}}));
    EXPECT_EQ(s->colour, Colour::Green);
    EXPECT_EQ(s->maybe_f, 2.0f);
    EXPECT_EQ(s->maybe, std::nullopt);  // missing optional
    EXPECT_EQ(s->d, 3.0);
    EXPECT_EQ(s->f, -1.0f);
}

// A required float member reads null as NaN, so NaN round-trips but negative infinity comes back
// as NaN. An optional float reads null as empty, which an infinity written as null also becomes.
TEST(JsonStruct, NullInRequiredFloatReadsAsNaN) {
    Sample s = full_sample();
    s.f = std::numeric_limits<float>::quiet_NaN();
    s.d = -std::numeric_limits<double>::infinity();
    s.maybe_f = std::numeric_limits<float>::infinity();
    auto text = json::to_json(s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("f":null,"d":null)"), std::string::npos);
    EXPECT_NE(text->find(R"("maybe_f":null)"), std::string::npos);
    auto back = json::from_json<Sample>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(std::isnan(back->f));
    EXPECT_TRUE(std::isnan(back->d));
    EXPECT_EQ(back->maybe_f, std::nullopt);  // an optional float reads null as absent
}

// One failing input, with the exact message, line and column its error must carry.
struct ErrorCase {
    std::string input;
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
};

// Every case is read as a Sample and must fail. ASSERT_FALSE ends the loop at an input that
// unexpectedly succeeds, before error() is read.
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        auto r = json::from_json<Sample>(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.message) << c.input;
        EXPECT_EQ(r.error().line, c.line) << c.input;
        EXPECT_EQ(r.error().column, c.column) << c.input;
    }
}

// Positions follow the last character read. The duplicate key reports its colon at column 19, and
// a missing field reports the closing brace at 11. The 13-element array reports the extra 9 at
// column 41, where a closing bracket was due.
TEST(JsonStruct, FieldErrors) {
    expect_errors({
        {R"({"small":1,"small":2})", "duplicate field `small`", 1, 19},
        {R"({"small":1})", "missing field `count`", 1, 11},
        {R"({"count":1})", "missing field `small`", 1, 11},
        {"[1,2]", "invalid length 2, expected struct Sample with 12 elements", 1, 5},
        {R"([1,2,3,4,5,6,true,"",null,null,"Red",[],9])", "trailing characters", 1, 41},
        {"true", "invalid type: boolean `true`, expected struct Sample", 1, 4},
        {"null", "invalid type: null, expected struct Sample", 1, 4},
        {R"("s")", "invalid type: string \"s\", expected struct Sample", 1, 3},
        {"7", "invalid type: integer `7`, expected struct Sample", 1, 1},
        {"", "EOF while parsing a value", 1, 0},
    });
}

// Any number with a fraction or exponent counts as floating point, so an integer member refuses
// 1e2 as 100.0, and an integer past the u64 range is read as floating point too. For an enum, a
// number, a null, an empty object or a two-member object reports only expected value.
TEST(JsonStruct, ValueErrors) {
    expect_errors({
        {R"({"small":256})", "invalid value: integer `256`, expected u8", 1, 12},
        {R"({"small":-1})", "invalid value: integer `-1`, expected u8", 1, 11},
        {R"({"small":1.0})", "invalid type: floating point `1.0`, expected u8", 1, 12},
        {R"({"small":1e2})", "invalid type: floating point `100.0`, expected u8", 1, 12},
        {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32", 1, 19},
        {R"({"delta":2147483648})", "invalid value: integer `2147483648`, expected i32", 1, 19},
        {R"({"delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32", 1, 20},
        {R"({"big":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64",
         1, 27},
        {R"({"small":"1"})", "invalid type: string \"1\", expected u8", 1, 12},
        {R"({"small":null})", "invalid type: null, expected u8", 1, 13},
        {R"({"d":1e309})", "number out of range", 1, 10},
        {R"({"f":[1]})", "invalid type: sequence, expected f32", 1, 6},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean", 1, 9},
        {R"({"text":5})", "invalid type: integer `5`, expected a string", 1, 9},
        {R"({"items":{}})", "invalid type: map, expected a sequence", 1, 10},
        {R"({"colour":"red"})", "unknown variant `red`, expected one of `Red`, `Green`, `Blue`", 1, 15},
        {R"({"colour":3})", "expected value", 1, 11},
        {R"({"colour":null})", "expected value", 1, 11},
        {R"({"colour":{"Red":1}})", "invalid type: integer `1`, expected unit", 1, 18},
        {R"({"colour":{"Red":null,"Blue":null}})", "expected value", 1, 22},
        {R"({"colour":{}})", "expected value", 1, 12},
        {R"({"colour":{"Pink":null}})", "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue`", 1, 18},
        {R"({"colour":{7:null}})", "invalid type: integer `7`, expected variant identifier", 1, 12},
    });
}

TEST(JsonSyntax, ErrorsCarryLineAndColumn) {
    expect_errors({
        {"{\"small\":1", "EOF while parsing an object", 1, 10},
        {"{\"small\":1 \"count\":2}", "expected `,` or `}`", 1, 12},
        {"{\"small\":1,}", "trailing comma", 1, 12},
        {"{small:1}", "key must be a string", 1, 2},
        {"{\"small\" 1}", "expected `:`", 1, 10},
        {"{\"small\":}", "expected value", 1, 10},
        {"{\"small\":01}", "invalid number", 1, 11},
        {"{\"small\":-}", "invalid number", 1, 11},
        {"{\"small\":1.}", "invalid number", 1, 12},
        {"{\"x\":tru}", "expected ident", 1, 9},
        {"{\"x\":\"a\\qb\"}", "invalid escape", 1, 9},
        {"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 8},
        {"{\"x\":\"a\\ud800x\"}", "lone leading surrogate in hex escape", 1, 14},
        {"{\"x\":\"a\xff\"}", "invalid unicode code point", 1, 8},
        {"{\"x\":\"abc", "EOF while parsing a string", 1, 9},
        {"{\"x\":[1,]}", "trailing comma", 1, 9},
        {"{\"x\":[1 2]}", "expected `,` or `]`", 1, 9},
        {"{\"x\":[1", "EOF while parsing a list", 1, 7},
        {"{\n  \"small\": 1,\n  \"count\": x\n}", "expected value", 3, 12},
    });
}

// The prefix {"small":1,"unknown": is 21 characters long. nested(128) adds 127 brackets, and the
// 127th, at column 21 + 127, opens level 128 counting the outer object, which is one past the
// limit. Members being skipped count toward the same limit.
TEST(JsonSyntax, DepthLimitCountsTheOutermostValueAlsoWhileSkipping) {
    auto nested = [](int depth) {
        return R"({"small":1,"unknown":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    // 127 levels counting the record's own object: fine (the record then misses fields).
    auto ok = json::from_json<Sample>(nested(127));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, "missing field `count`");
    auto deep = json::from_json<Sample>(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(deep.error().column, 21 + 127);

    // An unclosed run of 100000 brackets fails at the same limit with the same message.
    const std::string bomb = R"({"x":)" + std::string(100000, '[');
    auto r = json::from_json<Sample>(bomb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonSyntax, OnlyBlanksMayFollowTheValue) {
    auto ok = json::from_json<Inner>(" \t\r\n{\"a\":1}\r\n ");
    ASSERT_TRUE(ok);
    auto r = json::from_json<Inner>("{\"a\":1}\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "trailing characters");
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 1u);
}

// The surrogate-pair escape combines into one four-byte sequence, and the escaped NUL stays in the
// result. The expected string states its length, 15, because a plain literal would end at that
// NUL.
TEST(JsonStrings, EscapesDecode) {
    auto s = json::from_json<std::string>(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000")");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, std::string("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 15));
}

// Unknown members are skipped even when their numbers lie far outside the double range, but the
// number text must still be valid, and a known double member refuses the same value.
TEST(JsonStruct, UnknownMemberHoldingANumberBeyondTheFloatRangeIsSkipped) {
    Sample expected = full_sample();
    std::string text = *json::to_json(expected);
    text.insert(1, R"("note":1e400,"more":[-1e400,{"x":123456789e999999999}],)");
    auto s = json::from_json<Sample>(text);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, expected);
    // The number must still be well formed, and a known member still refuses it.
    expect_errors({
        {R"({"note":1e})", "invalid number", 1, 11},
        {R"({"note":-})", "invalid number", 1, 10},
        {R"({"d":1e400})", "number out of range", 1, 10},
    });
}

// Underflow gives zero and keeps the sign. A float target saturates where a double target reports
// out of range, a long digit run with an exponent is scaled exactly, and -0 fits an unsigned type.
TEST(JsonNumbers, ReadingEdges) {
    EXPECT_EQ(*json::from_json<double>("1e-400"), 0.0);
    EXPECT_TRUE(std::signbit(*json::from_json<double>("-1e-400")));
    EXPECT_EQ(*json::from_json<double>("0.0000000000000000000000000000000000000000000000001e49"), 1.0);
    EXPECT_EQ(*json::from_json<float>("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*json::from_json<float>("-1e300"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(*json::from_json<float>("1e-50"), 0.0f);
    EXPECT_EQ(*json::from_json<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(*json::from_json<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*json::from_json<std::uint32_t>("-0"), 0u);
    auto big = json::from_json<double>("123456789012345678901234567890");
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, 123456789012345678901234567890.0);
    auto r = json::from_json<double>("1e400");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "number out of range");
}

TEST(JsonErrorForms, DisplayAndDebug) {
    const json::Error e{"missing field `x`", 2, 5};
    EXPECT_EQ(e.display(), "missing field `x` at line 2 column 5");
    EXPECT_EQ(holdkit::debug::to_string(e), R"(Error("missing field `x`", line: 2, column: 5))");
    const json::Error bare{"path contains invalid UTF-8 characters", 0, 0};
    EXPECT_EQ(bare.display(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(holdkit::debug::to_string(bare), R"(Error("path contains invalid UTF-8 characters", line: 0, column: 0))");
}

// The debug text uses the StructInfo name and field names, and shows a present optional as
// Some(...).
TEST(JsonDebugForm, FollowsTheFieldTable) {
    std::string out;
    json::debug_struct(out, Inner{3, "x"});
    EXPECT_EQ(out, R"(Inner { a: 3, b: Some("x") })");
}

}  // namespace
