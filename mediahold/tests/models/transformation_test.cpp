/*
 * Checks how Transformation records and their effects are written to and read from JSON, how
 * FlipMode is turned into text and back, the exact error messages for bad input, and the debug
 * text. sample_record builds a fixed record. Golden writes it with record_to_json, compares the
 * result byte for byte with sample_text, then reads it back with record_from_json and compares it
 * with a fresh sample. The field-error tests splice one member of sample_text through with_member
 * and read the result through read_error, so they depend on sample_text's exact layout.
 * Effect-level cases call json::from_json directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/models/transformation.hpp"
#include "holdkit/debug.hpp"

namespace {

using namespace mediahold::db::models;
namespace json = holdkit::json;

// Parsed once during static initialization; the dereference assumes this literal always parses.
const Uuid key = *Uuid::parse("a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6");

zq::data::Effect blur_effect() {
    zq::data::Effect e;
    // The effect uuid holds an arbitrary string rather than a well-formed UUID, and sample_text
    // shows it written unchanged inside a {"string":...} object.
    e.uuid = zq::data::Uuid{"Not-A-Uuid {x}"};
    e.enabled = true;
    e.name = "Blur";
    e.render_id = "fx.blur";
    e.behavior_description = "soft";
    e.category = "Filters";
    // The min 0.00000015f appears as 1.5e-7 in sample_text, so floats are written in the shortest
    // form that reads back to the same float, not with the digits of the widened double.
    zq::data::EffectVariable radius{"radius", "px", zq::data::EffectFloat{0.25f, 1.0f, 0.00000015f, 100.0f}};
    // -2147483647 - 1 spells the i32 minimum without a literal that overflows int; it is written
    // as -2147483648.
    zq::data::EffectVariable passes{"passes", "", zq::data::EffectInt{-2147483647 - 1, 1, 0, 2147483647}};
    zq::data::EffectVariable tint{"tint", "", zq::data::EffectColor{zq::data::Color{1, 0.5f, 0, 1}, std::nullopt}};
    // direction is signed and takes -1, while available_directions takes the u32 maximum
    // 4294967295, so both ends of the integer ranges go through the writer.
    zq::data::EffectVariable dir{"dir", "", zq::data::EffectDirection{-1, 16, 4294967295u}};
    zq::data::EffectVariable amount{"amount", "", zq::data::EffectDouble{1e16, 0.1, -1, 29.97}};
    // A variable with no type is written as "type":null.
    zq::data::EffectVariable none{"none", "", std::nullopt};
    e.variables = {radius, passes, tint, dir, amount, none};
    return e;
}

Transformation sample_record() {
    Transformation t;
    t.key = key;
    // The default-constructed second Effect appears in sample_text with a null uuid, enabled false
    // and every string empty.
    t.effects = {blur_effect(), zq::data::Effect{}};
    // The float 29.97 widened to double is 29.969999313354492, which is what sample_text holds;
    // Golden checks that narrowing it back gives exactly 29.97f.
    t.position = static_cast<double>(29.97f);
    t.width = 320;
    t.height = 180;
    t.rotation = -90;
    t.insets_top = 0.5f;
    t.insets_left = 0;
    t.insets_right = 1.5f;
    t.insets_bottom = 0.1f;
    // Bits 3 set both named flags and are written as "Vertical | Horizontal".
    t.flip_mode = FlipMode{3};
    t.alpha_type = AlphaMode::Disabled;
    t.use_default_native_rotation = true;
    t.date_created = 1;
    t.date_modified = 2;
    t.date_last_accessed = 3;
    return t;
}

// The exact expected output: members in declaration order with no whitespace. with_member and the
// field-error tests depend on this layout.
const std::string sample_text =
    R"({"key":"a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6","effects":[)"
    R"({"uuid":{"string":"Not-A-Uuid {x}"},"enabled":true,"name":"Blur","render_id":"fx.blur",)"
    R"("behavior_description":"soft","category":"Filters","variables":[)"
    R"({"name":"radius","description":"px","type":{"Float":{"value":0.25,"default_value":1.0,"min":1.5e-7,"max":100.0}}},)"
    R"({"name":"passes","description":"","type":{"Int":{"value":-2147483648,"default_value":1,"min":0,"max":2147483647}}},)"
    R"({"name":"tint","description":"","type":{"Color":{"color":{"red":1.0,"green":0.5,"blue":0.0,"alpha":1.0},"default_color":null}}},)"
    R"({"name":"dir","description":"","type":{"Direction":{"direction":-1,"default_direction":16,"available_directions":4294967295}}},)"
    R"({"name":"amount","description":"","type":{"Double":{"value":1e16,"default_value":0.1,"min":-1.0,"max":29.97}}},)"
    R"({"name":"none","description":"","type":null}]},)"
    R"({"uuid":null,"enabled":false,"name":"","render_id":"","behavior_description":"","category":"","variables":[]}],)"
    R"("position":29.969999313354492,"width":320,"height":180,"rotation":-90,)"
    R"("insets_top":0.5,"insets_left":0.0,"insets_right":1.5,"insets_bottom":0.1,)"
    R"("flip_mode":"Vertical | Horizontal","alpha_type":"Disabled","use_default_native_rotation":true,)"
    R"("date_created":1,"date_modified":2,"date_last_accessed":3})";

// A full round trip: the written text must equal the golden text, and the text read back must
// equal the original record.
TEST(TransformationJson, Golden) {
    auto text = record_to_json(sample_record());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, sample_text);
    auto back = record_from_json<Transformation>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, sample_record());
    EXPECT_EQ(static_cast<float>(back->position), 29.97f);
}

// JSON has no token for NaN or infinity, so these values are written as null. Reading null into a
// float or double field gives NaN, so the infinities set here also come back as NaN.
TEST(TransformationJson, NonFiniteValuesStayReadable) {
    Transformation t = sample_record();
    t.position = std::numeric_limits<double>::quiet_NaN();
    t.insets_top = std::numeric_limits<float>::infinity();
    // Indices 0, 4 and 2 are radius, amount and tint in blur_effect's order; std::get throws if
    // the variant holds a different alternative.
    auto& radius = std::get<zq::data::EffectFloat>(*t.effects[0].variables[0].type);
    radius.value = std::numeric_limits<float>::quiet_NaN();
    auto& amount = std::get<zq::data::EffectDouble>(*t.effects[0].variables[4].type);
    amount.max = -std::numeric_limits<double>::infinity();
    auto& tint = std::get<zq::data::EffectColor>(*t.effects[0].variables[2].type);
    tint.color->alpha = std::numeric_limits<float>::quiet_NaN();

    auto text = record_to_json(t);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("position":null)"), std::string::npos);
    EXPECT_NE(text->find(R"("insets_top":null)"), std::string::npos);
    // radius is the first variable and its Float object starts with value, so this is the first
    // place a null value can appear in the effects.
    EXPECT_NE(text->find(R"({"value":null,)"), std::string::npos);
    auto back = record_from_json<Transformation>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(std::isnan(back->position));
    EXPECT_TRUE(std::isnan(back->insets_top));
    EXPECT_TRUE(std::isnan(std::get<zq::data::EffectFloat>(*back->effects[0].variables[0].type).value));
    EXPECT_TRUE(std::isnan(std::get<zq::data::EffectDouble>(*back->effects[0].variables[4].type).max));
    EXPECT_TRUE(std::isnan(std::get<zq::data::EffectColor>(*back->effects[0].variables[2].type).color->alpha));
    // A finite neighbouring field is read back unchanged.
    EXPECT_EQ(back->insets_right, 1.5f);
}

// Named flags are written first in bit order, then any leftover bits as one lowercase hex value,
// and zero is written as the empty string. For example, 5 is Vertical (1) plus 4 left over, giving
// "Vertical | 0x4"; 0xFFFFFFFF minus the named bits 3 leaves 0xfffffffc. Each text must parse back
// to the same bits.
TEST(FlipModeText, WritesNamesThenHex) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, ""}, {1, "Vertical"}, {2, "Horizontal"}, {3, "Vertical | Horizontal"}, {4, "0x4"},
        {5, "Vertical | 0x4"}, {6, "Horizontal | 0x4"}, {16, "0x10"}, {0xFFFFFFFF, "Vertical | Horizontal | 0xfffffffc"},
    };
    for (const auto& [bits, text] : cases) {
        EXPECT_EQ(flip_mode_text(FlipMode{bits}), text) << bits;
        auto back = parse_flip_mode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->bits, bits) << text;
    }
}

// Parsing accepts the aliases Both and None, any order, spaces around flags, hex in either case,
// and blank text as zero. Repeated flags are OR'd together. It refuses an empty segment beside a
// separator, names in the wrong case, hex with no digits or non-hex digits, and hex wider than 32
// bits.
TEST(FlipModeText, ParsesAndRefuses) {
    const std::pair<std::string, std::uint32_t> good[] = {
        {"Both", 3}, {"Horizontal|Vertical", 3}, {"  Horizontal  |  Vertical  ", 3}, {"Vertical | Both", 3},
        {"None", 0}, {"", 0}, {"   ", 0}, {"0x10", 16}, {"0xAb", 0xab}, {"Vertical|Vertical", 1},
    };
    for (const auto& [text, bits] : good) {
        auto mode = parse_flip_mode(text);
        ASSERT_TRUE(mode) << text;
        EXPECT_EQ(mode->bits, bits) << text;
    }
    const std::pair<std::string, std::string> bad[] = {
        {"Vertical |", "encountered empty flag"}, {"|Vertical", "encountered empty flag"},
        {"vertical", "unrecognized named flag"},  {"0x", "invalid hex flag"},
        {"0xG", "invalid hex flag"},              {"0x100000000", "invalid hex flag"},
    };
    for (const auto& [text, message] : bad) {
        auto mode = parse_flip_mode(text);
        ASSERT_FALSE(mode) << text;
        EXPECT_EQ(display_text(mode.error()), message) << text;
    }
}

// Finds the member with rfind. Every top-level member except key comes after effects, so this
// picks the top-level one even when the same name also occurs inside an effect.
std::string with_member(const std::string& name, const std::string& value) {
    // The sample text with one member's value replaced.
    const std::string needle = "\"" + name + "\":";
    const auto at = sample_text.rfind(needle);
    const auto start = at + needle.size();
    auto end = start;
    // Nesting depth and string state are tracked so that commas and brackets inside nested values
    // or string literals do not end the value.
    int depth = 0;
    bool in_string = false;
    for (; end < sample_text.size(); ++end) {
        const char c = sample_text[end];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\') ++end;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            // A closing bracket at depth zero belongs to the enclosing object, so the value ends
            // just before it.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) break;
    }
    // Example: with_member("flip_mode", "3") replaces "Vertical | Horizontal" together with its
    // quotes by 3, and keeps the following comma and members.
    return sample_text.substr(0, start) + value + sample_text.substr(end);
}

// Success is returned as "(read)", so an input that unexpectedly reads shows up as a mismatched
// string rather than as an access to a missing error.
std::string read_error(const std::string& text) {
    auto r = record_from_json<Transformation>(text);
    if (r) return "(read)";
    return r.error().message;
}

TEST(TransformationJson, FieldErrors) {
    EXPECT_EQ(read_error(with_member("flip_mode", "3")),
              "invalid type: integer `3`, expected a string value of `|` separated flags");
    EXPECT_EQ(read_error(with_member("flip_mode", R"("vertical")")), "unrecognized named flag");
    EXPECT_EQ(read_error(with_member("flip_mode", R"("0x")")), "invalid hex flag");
    EXPECT_EQ(read_error(with_member("alpha_type", R"("Unknown")")),
              "unknown variant `Unknown`, expected one of `Straight`, `Premultiplied`, `Disabled`");
    EXPECT_EQ(read_error(with_member("position", R"("0.5")")), "invalid type: string \"0.5\", expected f64");
    EXPECT_EQ(read_error(with_member("insets_left", "true")), "invalid type: boolean `true`, expected f32");
    EXPECT_EQ(read_error(with_member("effects", "{}")), "invalid type: map, expected a sequence");
    // An array is accepted as a Transformation's shape, so [] fails on its length (16 members),
    // not on its type.
    EXPECT_EQ(read_error("[]"), "invalid length 0, expected struct Transformation with 16 elements");
    EXPECT_EQ(read_error("1"), "invalid type: integer `1`, expected struct Transformation");

    // Every member is required.
    const char* members[] = {"key", "effects", "position", "width", "height", "rotation", "insets_top",
                             "insets_left", "insets_right", "insets_bottom", "flip_mode", "alpha_type",
                             "use_default_native_rotation", "date_created", "date_modified", "date_last_accessed"};
    // Each member's value is set to 0 and its key then renamed with an x prefix. The renamed key
    // holds a valid value, so the error names the absent member and not a type problem.
    for (const char* member : members) {
        const std::string renamed = with_member(member, "0");
        std::string text = renamed;
        const std::string needle = std::string("\"") + member + "\":";
        // rfind finds the same occurrence that with_member replaced.
        text.replace(text.rfind(needle), needle.size(), std::string("\"x") + member + "\":");
        EXPECT_EQ(read_error(text), std::string("missing field `") + member + "`") << member;
    }
}

// Same convention as read_error, for a bare Effect.
std::string read_effect_error(const std::string& effect) {
    auto r = json::from_json<zq::data::Effect>(effect);
    return r ? "(read)" : r.error().message;
}

// uuid and a variable's type may be left out and read as nullopt. Unknown members such as "extra"
// are skipped even when they hold nested values.
TEST(EffectJson, OptionalMembersAndForms) {
    auto e = json::from_json<zq::data::Effect>(
        R"({"enabled":false,"name":"n","render_id":"r","behavior_description":"b","category":"c",)"
        R"("variables":[{"name":"v","description":"d"}],"extra":[{"deep":null}]})");
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->uuid, std::nullopt);
    EXPECT_EQ(e->variables.at(0).type, std::nullopt);

    // Color also reads from an array, but only when it has exactly 4 elements.
    auto color = json::from_json<zq::data::Color>("[0.25, 0.5, 0.75, 1]");
    ASSERT_TRUE(color);
    EXPECT_EQ(*color, (zq::data::Color{0.25f, 0.5f, 0.75f, 1}));
    auto short_color = json::from_json<zq::data::Color>("[0.25, 0.5, 0.75]");
    ASSERT_FALSE(short_color);
    EXPECT_EQ(short_color.error().message, "invalid length 3, expected struct Color with 4 elements");
    auto uuid = json::from_json<zq::data::Uuid>("[]");
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().message, "invalid length 0, expected struct Uuid with 1 element");

    // Values outside float range become infinity with the matching sign instead of failing.
    auto big_float = json::from_json<zq::data::EffectFloat>("[1e39, -1e39, 0, 0]");
    ASSERT_TRUE(big_float);
    EXPECT_EQ(big_float->value, std::numeric_limits<float>::infinity());
    EXPECT_EQ(big_float->default_value, -std::numeric_limits<float>::infinity());
}

// A variable type must be an object whose single key names the variant. A second key, an empty
// object or a bare number gives "expected value", and a bare string is taken as a unit variant.
// Integers outside the i32 or u32 range fail as invalid values.
TEST(EffectJson, Errors) {
    EXPECT_EQ(read_effect_error(R"({"name":"n"})"), "missing field `enabled`");
    const std::string base = R"({"enabled":true,"name":"","render_id":"","behavior_description":"","category":"",)";
    auto with_type = [&](const std::string& type) {
        return read_effect_error(base + R"("variables":[{"name":"v","description":"d","type":)" + type + "}]}");
    };
    EXPECT_EQ(with_type(R"({"Int":{"value":1,"default_value":0,"min":0,"max":0},"Float":null})"), "expected value");
    EXPECT_EQ(with_type("{}"), "expected value");
    EXPECT_EQ(with_type(R"("Int")"), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(with_type(R"("Bogus")"),
              "unknown variant `Bogus`, expected one of `Int`, `Float`, `Color`, `Direction`, `Double`");
    EXPECT_EQ(with_type(R"({"int":{}})"),
              "unknown variant `int`, expected one of `Int`, `Float`, `Color`, `Direction`, `Double`");
    EXPECT_EQ(with_type(R"({"Int":null})"), "invalid type: null, expected struct EffectInt");
    EXPECT_EQ(with_type(R"({1:null})"), "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(with_type("5"), "expected value");
    EXPECT_EQ(with_type(R"({"Int":{"value":2147483648,"default_value":0,"min":0,"max":0}})"),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(with_type(R"({"Direction":{"direction":"Top","default_direction":0,"available_directions":0}})"),
              "invalid type: string \"Top\", expected i32");
    EXPECT_EQ(with_type(R"({"Direction":{"direction":0,"default_direction":0,"available_directions":-1}})"),
              "invalid value: integer `-1`, expected u32");
    // base already sets enabled, so this later copy is refused as a duplicate.
    EXPECT_EQ(read_effect_error(base + R"("variables":[],"enabled":false})"), "duplicate field `enabled`");
    EXPECT_EQ(read_effect_error(base + R"("variables":[], "uuid": 5})"), "invalid type: integer `5`, expected struct Uuid");
    EXPECT_EQ(read_effect_error("null"), "invalid type: null, expected struct Effect");
}

// Debug text lists fields in declaration order and writes floats with a trailing .0. FlipMode
// shows its flag names in parentheses and zero as 0x0; the default alpha_type is Straight.
TEST(TransformationDebug, FollowsTheFieldTable) {
    Transformation t;
    t.key = key;
    t.flip_mode = FlipMode{2};
    EXPECT_EQ(holdkit::debug::to_string(t),
              "Transformation { key: a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6, effects: [], position: 0.0, width: 0, "
              "height: 0, rotation: 0, insets_top: 0.0, insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0, "
              "flip_mode: FlipMode(Horizontal), alpha_type: Straight, use_default_native_rotation: false, "
              "date_created: 0, date_modified: 0, date_last_accessed: 0 }");
    EXPECT_EQ(holdkit::debug::to_string(FlipMode{0}), "FlipMode(0x0)");
}

}  // namespace
