/*
 * Tests how the request side turns stored project data into renderer records. is_audio_file
 * classifies paths by their final extension, ignoring case. convert_effects keeps only enabled
 * effects, in order. convert_effect_variables packs each variable's numbers into four-float groups
 * by kind. snapshot_request_from fills a request from either the default or a given
 * transformation. media_info_from copies library media data, keeping the input path as given.
 */
#include "request_side.hpp"
#include "snapshot_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using namespace stillwright;

TEST(IsAudioFile, GoesByTheEndOfTheExtension) {
    struct Case {
        const char* path;
        bool audio;
    };
    // Matching looks at the end of the last extension, so xwav counts while wav2 and ac do not. A
    // name that is only an extension, or a dot in a folder name, does not count.
    const Case cases[] = {
        {"/music/Track.MP3", true},
        {"/music/clip.xwav", true},
        {"clip.wav", true},
        {"clip.aac", true},
        {"clip.aifc", true},
        {"clip.AIFF", true},
        {"clip.midi", true},
        {"clip.mid", true},
        {"clip.caf", true},
        {"clip.m4a", true},
        {"clip.mpa", true},
        {"clip.wma", true},
        {"clip.aif", true},
        {"/a.b/c.d/song.tar.mp3", true},
        {"clip.wav2", false},
        {"clip.ac", false},
        {"clip.aif2", false},
        {"clip.mp4", false},
        {"wav", false},
        {".wav", false},
        {"/music/.wav", false},
        {"/music.wav/clip", false},
        {"clip.", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_audio_file(c.path), c.audio) << c.path;
}

// Every variable made here gets the description desc, which the first conversion check expects.
zq::data::EffectVariable variable(std::string name, zq::data::EffectVariable::Type type) {
    return zq::data::EffectVariable{std::move(name), "desc", std::move(type)};
}

TEST(ConvertEffects, KeepsEnabledEffectsInOrder) {
    zq::data::Effect a;
    a.enabled = true;
    // The uuid text is passed through as it stands, with no format check.
    a.uuid = zq::data::Uuid{"not-even-a-uuid"};
    a.name = "A";
    a.render_id = "r.a";
    a.behavior_description = "behaves";
    a.category = "cat";
    zq::data::Effect disabled = a;
    disabled.enabled = false;
    disabled.name = "off";
    zq::data::Effect b;
    b.enabled = true;
    b.name = "B";

    // The disabled copy sits between the two enabled effects, so the output shows both that it is
    // filtered out and that order is kept.
    const auto out = convert_effects({a, disabled, b});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (zq::vxapi::RenderEffect{"A", "r.a", "not-even-a-uuid", "behaves", "cat", {}}));
    EXPECT_EQ(out[1].name, "B");
    EXPECT_EQ(out[1].uuid, "");  // no Uuid: empty text
}

TEST(ConvertEffectVariables, FillsTheFourNumberGroupsByKind) {
    using zq::data::Color;
    using Group = std::array<float, 4>;
    const auto out = convert_effect_variables({
        variable("int", zq::data::EffectInt{3, -4, -100, 100}),
        variable("float", zq::data::EffectFloat{0.5f, 0.25f, -1.0f, 1.0f}),
        variable("color", zq::data::EffectColor{Color{0.1f, 0.2f, 0.3f, 0.4f}, std::nullopt}),
        variable("direction", zq::data::EffectDirection{16, 2, 0xffff}),
        variable("double", zq::data::EffectDouble{0.1, 1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}),
        zq::data::EffectVariable{"untyped", "", std::nullopt},
    });
    ASSERT_EQ(out.size(), 6u);

    EXPECT_EQ(out[0].kind, 0);
    EXPECT_EQ(out[0].value, (Group{3, 0, 0, 0}));
    EXPECT_EQ(out[0].default_value, (Group{-4, 0, 0, 0}));
    EXPECT_EQ(out[0].min, (Group{-100, 0, 0, 0}));
    EXPECT_EQ(out[0].max, (Group{100, 0, 0, 0}));
    EXPECT_EQ(out[0].name, "int");
    EXPECT_EQ(out[0].description, "desc");

    EXPECT_EQ(out[1].kind, 1);
    EXPECT_EQ(out[1].value, (Group{0.5f, 0, 0, 0}));
    EXPECT_EQ(out[1].default_value, (Group{0.25f, 0, 0, 0}));
    EXPECT_EQ(out[1].min, (Group{-1, 0, 0, 0}));
    EXPECT_EQ(out[1].max, (Group{1, 0, 0, 0}));

    EXPECT_EQ(out[2].kind, 2);
    EXPECT_EQ(out[2].value, (Group{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(out[2].default_value, (Group{}));  // absent colour: zeros
    EXPECT_EQ(out[2].min, (Group{}));
    EXPECT_EQ(out[2].max, (Group{}));

    EXPECT_EQ(out[3].kind, 3);
    EXPECT_EQ(out[3].value, (Group{16, 0, 0, 0}));
    EXPECT_EQ(out[3].default_value, (Group{2, 0, 0, 0}));
    EXPECT_EQ(out[3].min, (Group{}));
    EXPECT_EQ(out[3].max, (Group{}));

    EXPECT_EQ(out[4].kind, 4);
    EXPECT_EQ(out[4].value[0], 0.1f);  // the nearest float
    EXPECT_EQ(out[4].default_value[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(out[4].min[0], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(out[4].max[0]));

    EXPECT_EQ(out[5], (zq::vxapi::RenderEffectVariable{"untyped", "", "", 0, {}, {}, {}, {}, ""}));
}

TEST(SnapshotRequestFrom, DefaultTransformation) {
    const auto r = snapshot_request_from("/m/clip.mp4", default_transformation());
    EXPECT_EQ(r.input, "/m/clip.mp4");
    EXPECT_TRUE(r.effects.empty());
    // Both the position -1 and the 1920 by 1080 size come from default_transformation().
    EXPECT_EQ(r.position, -1.0f);
    EXPECT_EQ(r.width, 1920u);
    EXPECT_EQ(r.height, 1080u);
    EXPECT_EQ(r.rotation, 0);
    EXPECT_EQ(r.insets, (std::array<float, 4>{}));
    EXPECT_EQ(r.flip, 0);
    EXPECT_EQ(r.alpha, 0);  // straight
    EXPECT_TRUE(r.use_default_native_rotation);
    EXPECT_FALSE(r.png);
}

TEST(SnapshotRequestFrom, CarriesAPresentTransformationUnchanged) {
    helper::snapshot::Transformation t;
    t.position = 2.5f;
    t.rotation = -90;
    // A width and height of zero are kept as they are, with no fallback to 1920 by 1080.
    t.width = 0;  // kept: a present transformation is never defaulted
    t.height = 0;
    t.insets_top = 1;
    t.insets_left = 2;
    t.insets_right = 3;
    t.insets_bottom = 4;
    const auto r = snapshot_request_from("in", t);
    EXPECT_EQ(r.position, 2.5f);
    EXPECT_EQ(r.rotation, -90);
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.height, 0u);
    // The fields are set as top 1, left 2, right 3, bottom 4, and the array reorders them to left,
    // top, right, bottom.
    EXPECT_EQ(r.insets, (std::array<float, 4>{2, 1, 3, 4}));  // left, top, right, bottom
    EXPECT_FALSE(r.use_default_native_rotation);

    struct Flip {
        bool h, v;
        std::uint8_t bits;
    };
    for (auto [h, v, bits] : {Flip{false, false, 0}, Flip{true, false, 1}, Flip{false, true, 2}, Flip{true, true, 3}}) {
        t.flip_horizontally = h;
        t.flip_vertically = v;
        EXPECT_EQ(snapshot_request_from("in", t).flip, bits) << h << v;
    }
    // Only types 1 and 2 have their own codes (0 and 1). Every other value, including 0 and -1,
    // falls to 2.
    const std::pair<std::int32_t, std::uint8_t> alphas[] = {{0, 2}, {1, 0}, {2, 1}, {3, 2}, {-1, 2}};
    for (auto [alpha_type, alpha] : alphas) {
        t.alpha_type = alpha_type;
        EXPECT_EQ(snapshot_request_from("in", t).alpha, alpha) << alpha_type;
    }
}

TEST(MediaInfoFrom, CopiesTheMediaDataAndKeepsTheInputAsUrl) {
    const zq::vxapi::MediaData media{1080, 1920, 29.97f, 12.5f, 2, "h264", "artist", "title", 90, 3, false, true};
    // Doubled and dot separators and non-ASCII bytes show that the path is copied unaltered.
    const std::string input = "C:/odd//path/./clip \xc3\xa9.MOV";
    const auto info = media_info_from(input, media);
    helper::snapshot::MediaInfo expected{input, 1080, 1920, 29.97f, 12.5f, 2, "h264", "artist", "title", 90, 3,
                                         true, false};
    EXPECT_EQ(info, expected);
}

}  // namespace
