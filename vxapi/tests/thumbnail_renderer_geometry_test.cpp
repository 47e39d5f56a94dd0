/*
 * Checks the snapshot geometry helpers without a renderer. The tests cover fit_frame_size fitting
 * media into the requested box under rotation and insets, and the sizes it refuses with named
 * errors. They cover rotation_in_force choosing between the asked and the native rotation, and the
 * translation of insets, flip and alpha numbers into the library's numbering. They also cover how
 * an Exception prints. Each table row carries its own label, so a failing row names itself.
 */
#include "vxapi/snapshot_geometry.hpp"

#include "holdkit/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using namespace zq::vxapi;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Only the box and media sizes are set; insets, rotation and the rest keep SnapshotParams'
// defaults, which the cases change through the lambdas below.
SnapshotParams box(std::int32_t w, std::int32_t h, std::int32_t media_w, std::int32_t media_h) {
    SnapshotParams p;
    p.width = w;
    p.height = h;
    p.media_width = media_w;
    p.media_height = media_h;
    return p;
}

TEST(FitFrameSize, FitsTheMediaIntoTheBox) {
    struct Case {
        const char* what;
        SnapshotParams params;
        std::uint32_t width;
        std::uint32_t height;
    };
    auto with_insets = [](SnapshotParams p, float l, float t, float r, float b) {
        p.insets = {l, t, r, b};
        return p;
    };
    auto rotated = [](SnapshotParams p, std::int32_t rotation) {
        p.rotation = rotation;
        return p;
    };
    // Portrait 1080x1920 media in a 1920x1080 box is limited by height: 1080*1080/1920 = 607.5,
    // expected as the even 608. 333x100 media fits a 1000x100 box at 333 wide, which becomes the
    // even 334. Only 90 and 270 swap the media sides; -90, 180 and 450 leave them as given. Insets
    // of 480 on each side leave 960x1080 of media, which a 1080-high box shows at 960 wide.
    const Case cases[] = {
        {"equal ratios take the second branch", box(1920, 1080, 1280, 720), 1920, 1080},
        {"portrait media in a landscape box", box(1920, 1080, 1080, 1920), 608, 1080},
        {"landscape media in a portrait box", box(1080, 1920, 1920, 1080), 1080, 608},
        {"small box", box(320, 180, 1920, 1080), 320, 180},
        {"odd fitted width becomes even", box(1000, 100, 333, 100), 334, 100},
        {"rotation 90 swaps", rotated(box(1920, 1080, 1920, 1080), 90), 608, 1080},
        {"rotation 270 swaps", rotated(box(1920, 1080, 1920, 1080), 270), 608, 1080},
        {"rotation -90 does not swap", rotated(box(1920, 1080, 1920, 1080), -90), 1920, 1080},
        {"rotation 180 does not swap", rotated(box(1920, 1080, 1920, 1080), 180), 1920, 1080},
        {"rotation 450 does not swap", rotated(box(1920, 1080, 1920, 1080), 450), 1920, 1080},
        {"insets narrow the media", with_insets(box(1920, 1080, 1920, 1080), 480, 0, 480, 0), 960, 1080},
        {"top and bottom insets", with_insets(box(1920, 1080, 1920, 1080), 0, 270, 0, 270), 1920, 540},
        {"insets beyond the media leave one pixel",
         with_insets(box(100, 100, 1920, 1080), 2000, 0, 0, 0), 0, 100},
        {"NaN insets are ignored by the maximum",
         with_insets(box(100, 100, 1920, 1080), kNaN, 0, 0, 0), 0, 100},
        {"infinite negative insets give an infinite width",
         with_insets(box(100, 100, 1920, 1080), -kInf, 0, 0, 0), 100, 0},
        {"zero box", box(0, 0, 1920, 1080), 0, 0},
        {"zero width", box(0, 1080, 1920, 1080), 0, 0},
        {"zero height", box(1920, 0, 1920, 1080), 0, 0},
        {"zero-sized media counts as one pixel", box(100, 100, 0, 0), 100, 100},
        {"largest side", box(65500, 2, 65500, 2), 65500, 2},
    };
    // ASSERT stops at the first row that fails, because value() would otherwise be read from a
    // failed result.
    for (const auto& c : cases) {
        const auto result = fit_frame_size(c.params);
        ASSERT_TRUE(result.has_value()) << c.what << ": " << holdkit::debug::to_string(result.error());
        EXPECT_EQ(result.value(), (FrameSize{c.width, c.height})) << c.what;
    }
}

TEST(FitFrameSize, UsesTheNativeRotationWhenAsked) {
    SnapshotParams p = box(1920, 1080, 1920, 1080);
    p.rotation = 0;
    p.native_rotation = 90;
    p.use_default_native_rotation = true;
    // With use_default_native_rotation set, native_rotation 90 wins over rotation 0. The swapped
    // media then fits at the same 608x1080 as the rotation 90 row above.
    EXPECT_EQ(rotation_in_force(p), 90);
    EXPECT_EQ(fit_frame_size(p).value(), (FrameSize{608, 1080}));

    // With the flag off, the asked rotation 270 is used even though native_rotation is 0.
    p.use_default_native_rotation = false;
    p.rotation = 270;
    p.native_rotation = 0;
    EXPECT_EQ(rotation_in_force(p), 270);
    EXPECT_EQ(fit_frame_size(p).value(), (FrameSize{608, 1080}));
}

TEST(FitFrameSize, RefusesFramesItCannotHold) {
    struct Case {
        const char* what;
        SnapshotParams params;
        std::string_view text;
    };
    // 1001x1000 media fits at the odd width 1001, and making it even gives 1002, past the box.
    // 65502 is refused where 65500 passed above. 40000x40000 is 1.6 billion pixels, so at more
    // than two bytes each its size passes what 32 bits count.
    const Case cases[] = {
        {"even width overshoots the box", box(1001, 1000, 1001, 1000), kScaledDimensionsTooLarge},
        {"side above the JPEG limit", box(65502, 2, 65502, 2), kSnapshotDimensionsOutOfRange},
        {"tall side above the JPEG limit", box(2, 70000, 2, 70000), kSnapshotDimensionsOutOfRange},
        {"more bytes than 32 bits count", box(40000, 40000, 40000, 40000), kSnapshotDimensionsOutOfRange},
        {"a wrapped box width is negative", box(-2, -2, 100, 100), kSnapshotDimensionsOutOfRange},
        {"the largest box", box(kI32Max, kI32Max, 1920, 1080), kSnapshotDimensionsOutOfRange},
    };
    for (const auto& c : cases) {
        const auto result = fit_frame_size(c.params);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().what, c.text) << c.what;
    }
}

TEST(LibraryNumbering, InsetsFlipsAndAlpha) {
    SnapshotParams p;
    p.insets = {1.0f, 2.0f, 3.0f, 4.0f};  // left, top, right, bottom
    // The library orders insets top, bottom, left, right, so left 1, top 2, right 3, bottom 4
    // become 2, 4, 1, 3.
    EXPECT_EQ(library_insets(p), (std::array<float, 4>{2.0f, 4.0f, 1.0f, 3.0f}));

    // Flips 1 and 2 trade places in the library's numbering, 0 and 3 stay, and anything above 3
    // falls back to 0.
    const std::pair<std::uint8_t, std::int32_t> flips[] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, 0}, {255, 0}};
    for (auto [flip, mode] : flips) EXPECT_EQ(library_flip_mode(flip), mode) << int(flip);

    // Alpha values 0 to 2 keep their number, and anything above 2 becomes 2.
    const std::pair<std::uint8_t, std::int32_t> alphas[] = {{0, 0}, {1, 1}, {2, 2}, {7, 2}, {255, 2}};
    for (auto [alpha, type] : alphas) EXPECT_EQ(library_alpha_type(alpha), type) << int(alpha);
}

TEST(RendererException, PrintsAsARecordWithEscapedText) {
    // The quotes and the newline come back escaped inside the quoted what field of the record.
    EXPECT_EQ(holdkit::debug::to_string(Exception{"Failed to \"open\"\n"}),
              R"(Exception { what: "Failed to \"open\"\n" })");
}

}  // namespace
