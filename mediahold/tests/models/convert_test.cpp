/*
 * Tests the conversions between stored models and the helper protobuf messages. Transformations
 * are built from a client message with a fresh key and clock-based dates and must convert back
 * unchanged; alpha and flip values go through fixed tables and bits; float fields narrow from
 * double to float. Assets take values from MediaInfo and give them back, and snapshot status is
 * chosen from the snapshot state, its url and whether the asset is known, each failing combination
 * giving its own error number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/models/convert.hpp"

namespace {

using namespace mediahold::db::models;
using namespace mediahold::db::models::convert;
using helper::workspace::ReferenceStatus;
using helper::workspace::SnapshotError;
using helper::workspace::SnapshotReady;
using helper::workspace::SnapshotScheduled;

const Uuid reference_key = *Uuid::parse("0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30");
const Uuid asset_key = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// 1'700'000'000 whole seconds after the epoch, so every date a conversion stamps under this clock
// equals exactly that number.
std::chrono::system_clock::time_point fixed_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

// Nearly every field is set, with one named and one default effect, so the round trip can show
// each field survives; alpha_type 2 is the value that maps to Premultiplied.
helper::snapshot::Transformation message() {
    helper::snapshot::Transformation m;
    zq::data::Effect e;
    e.name = "fx";
    m.effects = {e, zq::data::Effect{}};
    m.position = 29.97f;
    m.rotation = 90;
    m.width = 640;
    m.height = 360;
    m.insets_top = 1;
    m.insets_left = 2;
    m.insets_right = 3;
    m.insets_bottom = 4;
    m.flip_horizontally = true;
    m.alpha_type = 2;
    m.use_default_native_rotation = true;
    return m;
}

TEST(TransformationConversion, FromMessage) {
    // The fixed clock is set only around the first conversion; the second conversion later in this
    // test reads the normal clock, which does not matter since only its key is compared.
    set_clock(fixed_time);
    const Transformation t = transformation_from_proto(message());
    set_clock(nullptr);
    // Each conversion makes a new non-nil key, so two conversions of the same message never share
    // one.
    EXPECT_FALSE(t.key.is_nil());
    EXPECT_EQ(t.effects, message().effects);
    // The float 29.97f widened to double differs from the double literal 29.97, so the expected
    // value is widened the same way.
    EXPECT_EQ(t.position, static_cast<double>(29.97f));
    EXPECT_EQ(t.flip_mode.bits, FlipMode::Horizontal);
    EXPECT_EQ(flip_mode_text(t.flip_mode), "Horizontal");
    EXPECT_EQ(t.alpha_type, AlphaMode::Premultiplied);
    EXPECT_EQ(t.width, 640u);
    EXPECT_EQ(t.insets_bottom, 4.0f);
    EXPECT_TRUE(t.use_default_native_rotation);
    // All three dates come from one clock reading, so they are equal.
    EXPECT_EQ(t.date_created, 1'700'000'000u);
    EXPECT_EQ(t.date_modified, t.date_created);
    EXPECT_EQ(t.date_last_accessed, t.date_created);
    EXPECT_NE(transformation_from_proto(message()).key, t.key);
}

TEST(TransformationConversion, RoundTripToTheGenerator) {
    const Transformation t = transformation_from_proto(message());
    const auto back = transformation_to_snapshot_proto(t);
    ASSERT_TRUE(back);
    // Equality covers effects, insets, flips, alpha and the native-rotation flag, so a field
    // dropped in either direction fails here.
    EXPECT_EQ(*back, message());  // everything the client sent reaches the generator unchanged
    EXPECT_EQ(transformation_to_snapshot_proto(std::nullopt), std::nullopt);
}

// Only 0, 1 and 2 have modes; any other number, such as 7 or -1, falls back to Disabled, and the
// reverse direction gives 0, 1 and 2 back.
TEST(TransformationConversion, AlphaTable) {
    const std::pair<std::int32_t, AlphaMode> received[] = {
        {0, AlphaMode::Disabled}, {1, AlphaMode::Straight}, {2, AlphaMode::Premultiplied},
        {7, AlphaMode::Disabled}, {-1, AlphaMode::Disabled},
    };
    for (const auto& [number, mode] : received) {
        helper::snapshot::Transformation m;
        m.alpha_type = number;
        EXPECT_EQ(transformation_from_proto(m).alpha_type, mode) << number;
    }
    EXPECT_EQ(alpha_mode_to_proto(AlphaMode::Disabled), 0);
    EXPECT_EQ(alpha_mode_to_proto(AlphaMode::Straight), 1);
    EXPECT_EQ(alpha_mode_to_proto(AlphaMode::Premultiplied), 2);
}

TEST(TransformationConversion, FlipBitsAndNarrowing) {
    Transformation t;
    // Bit 4 is not a known flip bit: only the Vertical bit sets a flag, and bit 4 alone later sets
    // neither.
    t.flip_mode = FlipMode{4 | FlipMode::Vertical};
    t.position = 1e300;
    auto m = transformation_to_snapshot_proto(t);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->flip_vertically);
    EXPECT_FALSE(m->flip_horizontally);
    // 1e300 is beyond float range, so narrowing gives infinity rather than a failure; NaN likewise
    // passes through as NaN.
    EXPECT_EQ(m->position, std::numeric_limits<float>::infinity());
    t.flip_mode = FlipMode{4};
    t.position = std::numeric_limits<double>::quiet_NaN();
    m = transformation_to_snapshot_proto(t);
    EXPECT_FALSE(m->flip_vertically || m->flip_horizontally);
    EXPECT_TRUE(std::isnan(m->position));
}

// Only key and url are set, so every media field of this asset is absent.
Asset plain_asset() {
    Asset a;
    a.key = asset_key;
    a.url = "/show/Media/Assets/clip.mov";
    return a;
}

TEST(MediaInfoConversion, DefaultsForAnAssetWithoutMediaFields) {
    const auto info = asset_to_media_info(plain_asset());
    helper::snapshot::MediaInfo expected;
    expected.url = "/show/Media/Assets/clip.mov";
    expected.supports_hw_decode = true;
    // Absent fields become message defaults, except supports_hw_decode, which is true when the
    // asset leaves it unset.
    EXPECT_EQ(info, expected);
}

TEST(MediaInfoConversion, AppliedValuesArePresentAndComeBack) {
    helper::snapshot::MediaInfo info;
    info.url = "/show/Media/Assets/renamed.mov";
    info.width = 1920;
    info.height = 1080;
    info.fps = 25;
    info.duration = 0;
    info.num_audio_channels = 0;
    info.codec = "prores";
    info.rotation = 180;
    info.content_type = 3;
    info.has_alpha_channel = true;
    info.supports_hw_decode = false;
    // Zero duration, zero audio channels and an empty artist are stored as present values, the url
    // is replaced while the key is kept, and content_type 3 maps to Video; converting back then
    // yields the same message.
    const Asset a = apply_media_info(plain_asset(), info);
    EXPECT_EQ(a.key, asset_key);
    EXPECT_EQ(a.url, info.url);
    EXPECT_EQ(a.width, 1920u);
    EXPECT_EQ(a.duration, 0.0f);
    EXPECT_EQ(a.num_audio_channel, 0u);
    EXPECT_EQ(a.artist, std::string{});
    EXPECT_EQ(a.media_type, MediaType::Video);
    EXPECT_EQ(a.supports_hw_decode, false);
    EXPECT_EQ(asset_to_media_info(a), info);

    // Content types outside the known ones, here 4, -1 and 0, all give Unknown.
    for (std::int32_t type : {4, -1, 0}) {
        info.content_type = type;
        EXPECT_EQ(apply_media_info(plain_asset(), info).media_type, MediaType::Unknown) << type;
    }
}

TEST(MediaInfoConversion, NotANumberFpsIsAbsentOnceStored) {
    helper::snapshot::MediaInfo info;
    info.url = "/x";
    info.fps = std::numeric_limits<float>::quiet_NaN();
    const Asset a = apply_media_info(plain_asset(), info);
    // A NaN fps is written as null, so after storage it reads back absent and converts to a
    // message fps of 0.
    auto text = record_to_json(a);
    ASSERT_TRUE(text);
    auto back = record_from_json<Asset>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fps, std::nullopt);
    EXPECT_EQ(asset_to_media_info(*back).fps, 0.0f);
}

Snapshot snapshot_in(SnapshotState state, std::optional<std::string> url) {
    Snapshot s;
    s.asset_uuid = asset_key;
    s.state = state;
    s.url = std::move(url);
    return s;
}

// Scheduled gives SnapshotScheduled whatever the url; Finished with a url gives SnapshotReady
// carrying that path and the asset's media info; Finished without a url gives 501, and Failed
// gives 500 even with a url.
TEST(StatusConversion, FromKnownAsset) {
    const Asset asset = plain_asset();
    auto scheduled = snapshot_to_proto(reference_key, snapshot_in(SnapshotState::Scheduled, "/t/old.jpg"), asset);
    EXPECT_EQ(scheduled.uuid, "0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30");
    EXPECT_EQ(scheduled.state, ReferenceStatus::State{SnapshotScheduled{}});

    auto ready = snapshot_to_proto(reference_key, snapshot_in(SnapshotState::Finished, "/t/a.jpg"), asset);
    ASSERT_TRUE(ready.state && std::holds_alternative<SnapshotReady>(*ready.state));
    const auto& r = std::get<SnapshotReady>(*ready.state);
    EXPECT_EQ(r.snapshot->path, "/t/a.jpg");
    EXPECT_EQ(r.media_info, asset_to_media_info(asset));

    EXPECT_EQ(snapshot_to_proto(reference_key, snapshot_in(SnapshotState::Finished, std::nullopt), asset).state,
              ReferenceStatus::State{SnapshotError{501}});
    EXPECT_EQ(snapshot_to_proto(reference_key, snapshot_in(SnapshotState::Failed, "/t/a.jpg"), asset).state,
              ReferenceStatus::State{SnapshotError{500}});
}

TEST(StatusConversion, FromMaps) {
    const std::unordered_map<Uuid, Asset> assets = {{asset_key, plain_asset()}};
    const std::unordered_map<Uuid, Asset> none;
    // The lambda dereferences the state, so every case here must produce one; the map decides
    // whether asset_key's asset is known.
    auto state = [&](const std::optional<Snapshot>& s, const std::unordered_map<Uuid, Asset>& map) {
        return *snapshot_to_proto_from_maps(reference_key, s, map, asset_key).state;
    };
    // No snapshot gives 500; Scheduled stays scheduled even with the asset unknown; Finished with
    // a url needs the asset (else 502); Finished without a url gives 501 with the asset and 503
    // without it.
    EXPECT_EQ(state(std::nullopt, assets), ReferenceStatus::State{SnapshotError{500}});
    EXPECT_EQ(state(snapshot_in(SnapshotState::Scheduled, "/x.jpg"), none), ReferenceStatus::State{SnapshotScheduled{}});
    EXPECT_EQ(state(snapshot_in(SnapshotState::Failed, "/x.jpg"), assets), ReferenceStatus::State{SnapshotError{500}});
    EXPECT_TRUE(std::holds_alternative<SnapshotReady>(state(snapshot_in(SnapshotState::Finished, "/x.jpg"), assets)));
    EXPECT_EQ(state(snapshot_in(SnapshotState::Finished, "/x.jpg"), none), ReferenceStatus::State{SnapshotError{502}});
    EXPECT_EQ(state(snapshot_in(SnapshotState::Finished, std::nullopt), assets),
              ReferenceStatus::State{SnapshotError{501}});
    EXPECT_EQ(state(snapshot_in(SnapshotState::Finished, std::nullopt), none), ReferenceStatus::State{SnapshotError{503}});
}

}  // namespace
