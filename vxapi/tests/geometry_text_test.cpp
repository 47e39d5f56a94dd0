// The renderer's pure helpers: UTF-8 repair of its texts and quarter-turn geometry.
#include "orientation.hpp"

#include "holdkit/utf8.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>

namespace vx::ffmpeg {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEachBadSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFF", fffd},
        {"A\xFF\xFE" "B", "A" + fffd + fffd + "B"},
        {"\xC0\xAF", fffd + fffd},                    // overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},         // overlong, three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},         // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82", fffd},                           // cut short at the end
        {"\xE2\x82x", fffd + "x"},                    // cut short before a character
        {"\xF0\x9F\x98", fffd},
        {"\x80\x80", fffd + fffd},                    // stray continuation bytes
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(holdkit::utf8_lossy(input), expected) << testing::PrintToString(input);
}

TEST(QuarterTurns, RoundsAnyAngleToTheNearestQuarter) {
    const std::pair<int32_t, int> cases[] = {{0, 0},     {44, 0},   {45, 1},  {90, 1},       {180, 2},
                                             {270, 3},   {359, 0},  {360, 0}, {450, 1},      {-90, 3},
                                             {-180, 2},  {-46, 3},  {-45, 0}, {INT32_MAX, 1}, {INT32_MIN, 3}};  // 127° and 232°
    for (const auto& [degrees, turns] : cases) EXPECT_EQ(quarter_turns(degrees), turns) << degrees;
}

TEST(Orientation, StoredAndShownCornersCorrespond) {
    const Size stored{4, 2};
    // Where the stored top-left pixel shows, for each orientation.
    struct Case {
        Orientation orientation;
        Size shown;
        Point top_left;
    };
    const Case cases[] = {
        {{false, 0}, {4, 2}, {0, 0}}, {{false, 1}, {2, 4}, {1, 0}}, {{false, 2}, {4, 2}, {3, 1}},
        {{false, 3}, {2, 4}, {0, 3}}, {{true, 0}, {4, 2}, {3, 0}},  {{true, 1}, {2, 4}, {1, 3}},
        {{true, 2}, {4, 2}, {0, 1}},  {{true, 3}, {2, 4}, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_size(c.orientation, stored), c.shown);
        EXPECT_EQ(to_shown(c.orientation, stored, {0, 0}), c.top_left);
        // Every shown rectangle maps back onto the stored pixels that show in it.
        const Rect shown{1, 1, 1, c.shown.height - 1};
        const Rect back = to_stored(c.orientation, stored, shown);
        for (int y = back.y; y < back.y + back.height; ++y) {
            for (int x = back.x; x < back.x + back.width; ++x) {
                const Point p = to_shown(c.orientation, stored, {x, y});
                EXPECT_TRUE(p.x >= shown.x && p.x < shown.x + shown.width && p.y >= shown.y &&
                            p.y < shown.y + shown.height);
            }
        }
        EXPECT_EQ(back.width * back.height, shown.width * shown.height);
    }
}

TEST(Orientation, ExifTagsAndTurnsCompose) {
    EXPECT_EQ(exif_orientation(1), (Orientation{false, 0}));
    EXPECT_EQ(exif_orientation(6), (Orientation{false, 1}));
    EXPECT_EQ(exif_orientation(5), (Orientation{true, 3}));  // transpose
    EXPECT_EQ(exif_orientation(0), Orientation{});
    EXPECT_EQ(exif_orientation(9), Orientation{});
    EXPECT_EQ(then_turn(exif_orientation(8), 3), (Orientation{false, 2}));
    // Transposing swaps coordinates.
    EXPECT_EQ(to_shown(exif_orientation(5), {4, 2}, {3, 1}), (Point{1, 3}));
}

TEST(InsetRect, CutsWholePixelsAndKeepsAtLeastOne) {
    const Size size{100, 50};
    EXPECT_EQ(inset_rect(size, 0, 0, 0, 0), (Rect{0, 0, 100, 50}));
    EXPECT_EQ(inset_rect(size, 10, 5, 20, 30), (Rect{20, 10, 50, 35}));
    EXPECT_EQ(inset_rect(size, 0.4f, 0.6f, 1.5f, 0), (Rect{2, 0, 98, 49}));
    EXPECT_EQ(inset_rect(size, -3, -3, -3, -3), (Rect{0, 0, 100, 50}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(inset_rect(size, nan, nan, nan, nan), (Rect{0, 0, 100, 50}));
    EXPECT_EQ(inset_rect(size, 30, 30, 60, 60), (Rect{60, 30, 1, 1}));
    EXPECT_EQ(inset_rect(size, 1e30f, 0, 0, 1e30f), (Rect{0, 49, 1, 1}));
    EXPECT_EQ(inset_rect(size, 0, 0, std::numeric_limits<float>::infinity(), 0), (Rect{99, 0, 1, 50}));
}

// A huge pixel aspect stretches the shown width up to INT_MAX, and a client's insets may be any float:
// neither may overflow the cut, and what is kept maps back inside the stored picture.
TEST(InsetRect, ExtremeSizesAndInsetsStayInside) {
    constexpr int big = INT_MAX;
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Size size;
        float top, bottom, left, right;
        Rect kept;
    };
    const Case cases[] = {
        {{big, 16}, 0, 0, 3e9f, 3e9f, {big - 1, 0, 1, 16}},
        {{big, big}, 3e9f, 3e9f, 3e9f, 3e9f, {big - 1, big - 1, 1, 1}},
        {{big, 16}, 0, 0, 1e9f, 1.5e9f, {1000000000, 0, 1, 16}},      // the sum alone passes INT_MAX
        {{big, 16}, 0, 0, 1e9f, 1e9f, {1000000000, 0, 147483647, 16}},
        {{big, 16}, 0, 0, 2147483520.0f, 0, {2147483520, 0, 127, 16}},  // the largest float below 2^31
        {{big, 16}, 0, 0, 0, 2147483648.0f, {0, 0, 1, 16}},
        {{big, 16}, 0, 0, inf, inf, {big - 1, 0, 1, 16}},
        {{big, 16}, -inf, nan, -3e9f, nan, {0, 0, big, 16}},
        {{big, 16}, 1e30f, 1e30f, 0.4f, 0.6f, {0, 15, big - 1, 1}},
        {{16, big}, 3e9f, 3e9f, 0, 0, {0, big - 1, 16, 1}},
    };
    for (const Case& c : cases) {
        const Rect kept = inset_rect(c.size, c.top, c.bottom, c.left, c.right);
        EXPECT_EQ(kept, c.kept) << c.left << " " << c.right << " " << c.top << " " << c.bottom;
        // The same cut on the picture as shown, in every orientation, maps back onto stored pixels.
        for (const bool mirror : {false, true}) {
            for (int turns = 0; turns < 4; ++turns) {
                const Orientation o{mirror, turns};
                const Size shown = shown_size(o, c.size);
                const Rect back = to_stored(o, c.size, inset_rect(shown, c.top, c.bottom, c.left, c.right));
                EXPECT_TRUE(back.x >= 0 && back.y >= 0 && back.width >= 1 && back.height >= 1 &&
                            back.width <= c.size.width - back.x && back.height <= c.size.height - back.y)
                    << "turns " << turns << (mirror ? " mirrored" : "");
            }
        }
    }
}

}  // namespace
}  // namespace vx::ffmpeg
