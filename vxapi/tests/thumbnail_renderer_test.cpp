/*
 * Checks the conversions between the wrapper's records and the library's, the UTF-8 checks that
 * text goes through, and how a ThumbnailRenderer reports failures. Failures are checked both in
 * the returned results and in the messages sent to the library's message handler. MessageLog
 * installs a handler for the length of a test, so each test can compare those messages in order.
 * The renderer tests use a resource path and media paths that don't exist, so only failure paths
 * are reached. In each of those tests, the text a call returns is also logged as an Error.
 */
#include "vxapi/library.hpp"
#include "vxapi/library_records.hpp"
#include "vxapi/thumbnail_renderer.hpp"
#include "vxapi/utf8_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zq::vxapi;

// Collects the library's messages for the length of a test.
class MessageLog {
public:
    // The handler captures this, so it must be taken down before the log is destroyed, which the
    // destructor does.
    MessageLog() {
        vx::vxSetMessageHandler([this](vx::vxMessageType type, std::string_view text) {
            messages.emplace_back(type, std::string(text));
        });
    }
    // Setting an empty handler stops the library calling into a log that no longer exists.
    ~MessageLog() { vx::vxSetMessageHandler({}); }
    std::vector<std::pair<vx::vxMessageType, std::string>> messages;
};

// Every variable shares its name, description, default and range, and only kind and value differ
// between them. This shows that the converted value comes from value, never from default_value.
RenderEffectVariable variable(std::uint8_t kind, std::array<float, 4> value) {
    RenderEffectVariable v;
    v.name = "amount";
    v.description = "how much";
    v.kind = kind;
    v.value = value;
    v.default_value = {9, 9, 9, 9};
    v.min = {-1, 0, 0, 0};
    v.max = {1, 0, 0, 0};
    return v;
}

TEST(LibraryEffects, CarryKindAndValueAsTheLibraryNumbersThem) {
    RenderEffect effect{"Blur", "vx.blur", "uuid-1", "soft", "Filters", {}};
    // Kinds 0 to 3 keep their number as the type, and kind 4 becomes type 1 with its value kept.
    // The unknown kind 9 becomes type 0 with its value zeroed, neither its 7s nor the default 9s.
    effect.variables = {
        variable(0, {3, 0, 0, 0}),         variable(1, {0.5f, 0, 0, 0}),
        variable(2, {0.1f, 0.2f, 0.3f, 0.4f}), variable(3, {16, 0, 0, 0}),
        variable(4, {0.1f, 0, 0, 0}),      variable(9, {7, 7, 7, 7}),
    };
    // A default RenderEffect next to the first checks that an empty variable list comes through
    // empty.
    const auto out = to_library_effects({effect, RenderEffect{}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "Blur");
    EXPECT_EQ(out[0].render_id, "vx.blur");
    EXPECT_EQ(out[0].uuid, "uuid-1");
    EXPECT_EQ(out[0].behavior_description, "soft");
    EXPECT_EQ(out[0].category, "Filters");
    EXPECT_TRUE(out[1].variables.empty());

    struct Expect {
        std::int32_t type;
        std::array<float, 4> value;
    };
    const Expect expected[] = {
        {0, {3, 0, 0, 0}},       {1, {0.5f, 0, 0, 0}}, {2, {0.1f, 0.2f, 0.3f, 0.4f}},
        {3, {16, 0, 0, 0}},      {1, {0.1f, 0, 0, 0}}, {0, {0, 0, 0, 0}},
    };
    ASSERT_EQ(out[0].variables.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const vx::vxEffectVariable& v = out[0].variables[i];
        EXPECT_EQ(v.type, expected[i].type) << i;
        EXPECT_EQ(v.value, expected[i].value) << i;
        EXPECT_EQ(v.name, "amount");
        EXPECT_EQ(v.description, "how much");
        // display_name and annotation come out empty for every kind, since the effect variables
        // carry no such fields here.
        EXPECT_EQ(v.display_name, "");
        EXPECT_EQ(v.annotation, "");
    }
}

TEST(LibraryMediaData, CopiesEveryField) {
    vx::vxMediaData media;
    media.width = 1920;
    media.height = 1080;
    media.frame_rate = 25.0f;
    media.duration = 30.5f;
    media.audio_channels = 2;
    media.codec = "h264";
    media.artist = "Ren\xc3\xa9";
    media.title = "Take 1";
    media.rotation = 90;
    media.content_type = 3;
    media.supports_hw_decode = false;
    media.has_alpha = true;
    // Every field, the two-byte UTF-8 artist included, comes back unchanged in MediaData's member
    // order.
    const auto data = media_data_from_library(std::move(media));
    ASSERT_TRUE(data.has_value());
    const MediaData expected{1920, 1080, 25.0f, 30.5f, 2, "h264", "Ren\xc3\xa9", "Take 1", 90, 3, false, true};
    EXPECT_EQ(data.value(), expected);
}

TEST(LibraryMediaData, RefusesIllFormedText) {
    vx::vxMediaData media;
    // A lone 0xff at index 3 fails the whole conversion, and the error names the byte position and
    // length, not the field.
    media.title = "bad\xff";
    const auto data = media_data_from_library(std::move(media));
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().what, "invalid utf-8 sequence of 1 bytes from index 3");
}

TEST(Utf8Error, NamesTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    // Overlong forms, surrogates and code points above U+10FFFF are refused at their lead byte
    // with a length of 1. A valid lead cut short by a non-continuation byte reports the bytes
    // before it: E2 82 followed by x reports 2. A sequence that runs off the end of the string is
    // reported as incomplete instead.
    const Case cases[] = {
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},          // overlong lead
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // surrogate
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // above U+10FFFF
        {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

TEST(Utf8Lossy, ReplacesEachIllFormedPiece) {
    // Each ill-formed piece becomes one U+FFFD (EF BF BD). The two stray bytes give two
    // replacements, while the truncated E2 82 or F0 9F gives only one.
    EXPECT_EQ(utf8_lossy("plain/caf\xc3\xa9"), "plain/caf\xc3\xa9");
    EXPECT_EQ(utf8_lossy("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
    EXPECT_EQ(utf8_lossy("x\xe2\x82y"), "x\xef\xbf\xbdy");
    EXPECT_EQ(utf8_lossy("end\xf0\x9f"), "end\xef\xbf\xbd");
}

TEST(ThumbnailRendererWithoutLibrary, FailsWithLoggedText) {
    MessageLog log;
    // With a null library pointer, every call below fails with the same text.
    ThumbnailRenderer renderer(nullptr);

    const auto opened = renderer.MediaFileOpen("/media/clip.mp4", {}, false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().what, "renderer is nullptr");

    SnapshotParams params;
    params.width = 2;
    params.height = 2;
    const auto frame = renderer.MediaFileSnapshot(params);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().what, "renderer is nullptr");

    // MediaFileClose returns nothing, so its failure shows only as the last message.
    renderer.MediaFileClose();  // logged, not reported

    // The Info line comes from MediaFileOpen, which logs the number of effects it was given before
    // it fails.
    const std::vector<std::pair<vx::vxMessageType, std::string>> expected = {
        {vx::vxMessageType::Info, "effect_list size: 0"},
        {vx::vxMessageType::Error, "renderer is nullptr"},
        {vx::vxMessageType::Error, "renderer is nullptr"},
        {vx::vxMessageType::Error, "renderer is nullptr"},
    };
    EXPECT_EQ(log.messages, expected);
}

TEST(ThumbnailRendererSnapshot, ChecksComeBeforeTheLibraryIsAsked) {
    MessageLog log;
    auto renderer = new_thumbnail_renderer("/nonexistent/GLSL");

    // 1001x1000 media fills the box at the odd width 1001, made even as 1002. fit_frame_size
    // refuses it before the library is called.
    SnapshotParams too_large;
    too_large.width = 1001;
    too_large.height = 1000;
    too_large.media_width = 1001;
    too_large.media_height = 1000;
    const auto refused = renderer->MediaFileSnapshot(too_large);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what,
              "Scaled dimensions should be less than or equal to the product of the requested dimensions");

    // At width 1000 the geometry fits, so the PNG refusal is the next check reached.
    SnapshotParams png = too_large;
    png.width = 1000;
    png.png = true;
    const auto no_png = renderer->MediaFileSnapshot(png);
    ASSERT_FALSE(no_png.has_value());
    EXPECT_EQ(no_png.error().what, "vxThumbnailRenderer does not support generating snapshot in PNG format");

    // Nothing is open: the library refuses, and the renderer stays usable afterwards.
    SnapshotParams nothing_open = png;
    nothing_open.png = false;
    // This frame fits and is not PNG, so the call reaches the library, which fails because no file
    // was opened.
    const auto failed = renderer->MediaFileSnapshot(nothing_open);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().what, "Failed to generate snapshot");

    std::vector<std::string> errors;
    // Only Error messages are kept. The test asks for at least three rather than exactly three,
    // which allows more errors from the library between the second and the last.
    for (const auto& [type, text] : log.messages)
        if (type == vx::vxMessageType::Error) errors.push_back(text);
    ASSERT_GE(errors.size(), 3u);
    EXPECT_EQ(errors[0], refused.error().what);
    EXPECT_EQ(errors[1], no_png.error().what);
    EXPECT_EQ(errors.back(), "Failed to generate snapshot");
}

TEST(ThumbnailRendererOpen, ReportsTheLibraryResultWithThePath) {
    MessageLog log;
    auto renderer = new_thumbnail_renderer("/nonexistent/GLSL");
    const auto opened = renderer->MediaFileOpen("/no/such/clip.mp4", {RenderEffect{}, RenderEffect{}}, false);
    ASSERT_FALSE(opened.has_value());
    // Only the prefix is checked: the library's error number follows the minus sign, and its value
    // isn't fixed here.
    EXPECT_TRUE(opened.error().what.starts_with("Failed to open media file: /no/such/clip.mp4, Error: -"))
        << opened.error().what;
    ASSERT_FALSE(log.messages.empty());
    // The effect count is logged first, and the two default effects still count as 2.
    EXPECT_EQ(log.messages.front(), std::make_pair(vx::vxMessageType::Info, std::string("effect_list size: 2")));
    EXPECT_EQ(log.messages.back(), std::make_pair(vx::vxMessageType::Error, opened.error().what));
}

}  // namespace
