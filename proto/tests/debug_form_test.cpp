// Debug forms as log lines print them.

#include <gtest/gtest.h>

#include <limits>

#include "holdkit/debug.hpp"
#include "proto/helper_snapshot.hpp"
#include "proto/zq_data.hpp"

namespace {

using holdkit::debug::to_string;
using namespace zq::data;
using helper::snapshot::Request;
using helper::snapshot::Transformation;

// A default value shows every field: floats with a decimal point (0.0), integers bare, an empty
// effects list, and alpha_type 0 by its name.
TEST(DebugForm, DefaultTransformation) {
    EXPECT_EQ(to_string(Transformation{}),
              "Transformation { effects: [], position: 0.0, rotation: 0, width: 0, height: 0, insets_top: 0.0, "
              "insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0, flip_horizontally: false, "
              "flip_vertically: false, alpha_type: Unknown, use_default_native_rotation: false }");
}

TEST(DebugForm, RequestWithAndWithoutTransformation) {
    // Backslashes in the paths are doubled in the debug form, and a missing transformation prints
    // as None instead of being left out.
    Request r{.input = "C:\\media\\clip.mov", .output = "C:\\thumbs\\a.jpg", .transformation = std::nullopt};
    EXPECT_EQ(to_string(r),
              R"(Request { input: "C:\\media\\clip.mov", output: "C:\\thumbs\\a.jpg", transformation: None })");
    // alpha_type is stored as a plain int32, and 2 prints as Premultiplied; the optional that is
    // now set is wrapped in Some(...).
    r.transformation = Transformation{.position = 1.5f, .rotation = -90, .width = 1920, .height = 1080,
                                      .alpha_type = 2, .use_default_native_rotation = true};
    EXPECT_EQ(to_string(r),
              R"(Request { input: "C:\\media\\clip.mov", output: "C:\\thumbs\\a.jpg", transformation: )"
              "Some(Transformation { effects: [], position: 1.5, rotation: -90, width: 1920, height: 1080, "
              "insets_top: 0.0, insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0, flip_horizontally: "
              "false, flip_vertically: false, alpha_type: Premultiplied, use_default_native_rotation: true }) }");
}

// 32-bit fields print the shortest digits that read back to the same float, as the stored JSON does.
TEST(DebugForm, FloatFieldsPrintTheirShortestDigits) {
    // 123456789 cannot be held as a float, so the nearest float is 123456792, and the shortest
    // digits that read back to it are 123456790.
    const std::string text = to_string(Transformation{.position = 123456789.0f, .insets_top = 3e10f});
    EXPECT_NE(text.find("position: 123456790.0,"), std::string::npos) << text;
    EXPECT_NE(text.find("insets_top: 30000000000.0,"), std::string::npos) << text;
    // 16777217 is 2^24 + 1, the first integer a float cannot hold, so it is stored and printed as
    // 16777216. Very small and very large magnitudes switch to exponent form.
    EXPECT_EQ(to_string(EffectFloat{.value = 16777217.0f, .default_value = 0.1f, .min = -1e-7f, .max = 1e20f}),
              "EffectFloat { value: 16777216.0, default_value: 0.1, min: -1e-7, max: 1e20 }");
}

TEST(DebugForm, AlphaTypeNamesAndNumbers) {
    // The lambda cuts out the text between "alpha_type: " (12 characters) and the next comma.
    auto alpha = [](std::int32_t v) {
        std::string s = to_string(Transformation{.alpha_type = v});
        auto at = s.find("alpha_type: ") + 12;
        return s.substr(at, s.find(',', at) - at);
    };
    EXPECT_EQ(alpha(0), "Unknown");
    EXPECT_EQ(alpha(1), "Straight");
    EXPECT_EQ(alpha(2), "Premultiplied");
    // Numbers with no AlphaType name, negative ones included, print as the bare number.
    EXPECT_EQ(alpha(7), "7");
    EXPECT_EQ(alpha(-1), "-1");
}

TEST(DebugForm, EffectWithUntypedVariable) {
    // An empty description still prints as "", embedded quotes are escaped, and the field named
    // type prints as r#type.
    Effect e{.uuid = Uuid{"id-1"}, .enabled = true, .name = "Blur", .render_id = "fx.blur",
             .behavior_description = "soft \"glow\"", .category = "Look",
             .variables = {EffectVariable{.name = "radius", .description = "", .type = std::nullopt}}};
    EXPECT_EQ(to_string(e),
              R"(Effect { uuid: Some(Uuid { string: "id-1" }), enabled: true, name: "Blur", render_id: "fx.blur", )"
              R"(behavior_description: "soft \"glow\"", category: "Look", variables: [EffectVariable { )"
              R"(name: "radius", description: "", r#type: None }] })");
}

TEST(DebugForm, EveryOneofMember) {
    struct Case {
        EffectVariable::Type type;
        std::string expected;
    };
    // There is one case per member of EffectVariable::Type, and the oneof prints as
    // Some(Member(...)). Non-finite floats print as inf, -inf and NaN, and -0.0 keeps its sign. In
    // the direction case, 16 has a name but default_direction 3 does not.
    const Case cases[] = {
        {EffectInt{.value = 5, .default_value = 0, .min = 0, .max = 10},
         "Some(Int(EffectInt { value: 5, default_value: 0, min: 0, max: 10 }))"},
        {EffectFloat{.value = 0.25f, .default_value = 1e-5f, .min = -0.0f,
                     .max = std::numeric_limits<float>::infinity()},
         "Some(Float(EffectFloat { value: 0.25, default_value: 1e-5, min: -0.0, max: inf }))"},
        {EffectColor{.color = Color{1, 0.5f, 0, std::numeric_limits<float>::quiet_NaN()}, .default_color = {}},
         "Some(Color(EffectColor { color: Some(Color { red: 1.0, green: 0.5, blue: 0.0, alpha: NaN }), "
         "default_color: None }))"},
        {EffectDirection{.direction = 16, .default_direction = 3, .available_directions = 511},
         "Some(Direction(EffectDirection { direction: Center, default_direction: 3, available_directions: 511 }))"},
        {EffectDouble{.value = 1.5e16, .default_value = -2, .min = -std::numeric_limits<double>::infinity(),
                      .max = 0.1},
         "Some(Double(EffectDouble { value: 1.5e16, default_value: -2.0, min: -inf, max: 0.1 }))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(EffectVariable{.name = "v", .description = "d", .type = c.type}),
                  "EffectVariable { name: \"v\", description: \"d\", r#type: " + c.expected + " }");
    }
}

TEST(DebugForm, DirectionNames) {
    // The named directions are 0 and the powers of two from 1 to 256. The values 3, -1 and 512
    // have no name and print as numbers. The fields left unset show default_direction: None
    // because 0 is named None.
    const std::pair<std::int32_t, const char*> names[] = {
        {0, "None"},       {1, "TopLeft"}, {2, "Top"},           {4, "TopRight"}, {8, "Left"},
        {16, "Center"},    {32, "Right"},  {64, "BottomLeft"},   {128, "Bottom"}, {256, "BottomRight"},
        {3, "3"},          {-1, "-1"},     {512, "512"},
    };
    for (const auto& [value, name] : names) {
        EXPECT_EQ(to_string(EffectDirection{.direction = value}),
                  std::string("EffectDirection { direction: ") + name +
                      ", default_direction: None, available_directions: 0 }");
    }
}

TEST(DebugForm, TextEscapes) {
    EXPECT_EQ(to_string(Uuid{std::string("a\"b\\c\td\r\n\0e\x01\xcc\x81", 14)}),
              R"(Uuid { string: "a\"b\\c\td\r\n\0e\u{1}\u{301}" })");
}

}  // namespace
