/*
 * Translates between the stored records (Transformation, Asset, Snapshot) and the helper protocol
 * messages. Enum mappings go by number and turn unknown input into Disabled or Unknown. The
 * transformation mapping copies geometry field by field and packs two flip booleans into one bit
 * set. asset_to_media_info and apply_media_info go in opposite directions, filling absent
 * optionals with defaults on the way out. The two status builders turn a snapshot's state plus its
 * asset into a ReferenceStatus, using codes 500 to 503 to tell which piece was missing.
 */
#include "db/models/convert.hpp"

#include "holdkit/json/number.hpp"

namespace mediahold::db::models::convert {
namespace {

using helper::snapshot::AlphaType;
using helper::workspace::ReferenceStatus;
using helper::workspace::SnapshotError;
using helper::workspace::SnapshotPath;
using helper::workspace::SnapshotReady;
using helper::workspace::SnapshotScheduled;

// Which code a status carries depends on the snapshot state, whether it has a url and whether the
// asset was found.
constexpr std::int32_t code_failed_or_missing = 500;
constexpr std::int32_t code_finished_without_url = 501;
constexpr std::int32_t code_asset_unknown = 502;
constexpr std::int32_t code_asset_unknown_without_url = 503;

ReferenceStatus status(const Uuid& reference_key, ReferenceStatus::State state) {
    ReferenceStatus s;
    s.uuid = reference_key.to_string();
    s.state = std::move(state);
    return s;
}

ReferenceStatus error_status(const Uuid& reference_key, std::int32_t code) {
    return status(reference_key, SnapshotError{code});
}

// The media information, including its url, comes from the asset; the snapshot's url becomes the
// snapshot path.
ReferenceStatus ready_status(const Uuid& reference_key, const std::string& url, const Asset& asset) {
    SnapshotReady ready;
    ready.media_info = asset_to_media_info(asset);
    ready.snapshot = SnapshotPath{url};
    return status(reference_key, std::move(ready));
}

}  // namespace

// Anything other than Straight and Premultiplied, Unknown included, becomes Disabled.
AlphaMode alpha_mode_from_proto(std::int32_t alpha_type) {
    switch (alpha_type) {
        case static_cast<std::int32_t>(AlphaType::Straight): return AlphaMode::Straight;
        case static_cast<std::int32_t>(AlphaType::Premultiplied): return AlphaMode::Premultiplied;
        default: return AlphaMode::Disabled;  // Unknown and any other number
    }
}

// Disabled goes back out as Unknown, so Unknown comes back as Unknown, while an out-of-range
// number also comes back as Unknown.
std::int32_t alpha_mode_to_proto(AlphaMode mode) {
    switch (mode) {
        case AlphaMode::Straight: return static_cast<std::int32_t>(AlphaType::Straight);
        case AlphaMode::Premultiplied: return static_cast<std::int32_t>(AlphaType::Premultiplied);
        case AlphaMode::Disabled: break;
    }
    return static_cast<std::int32_t>(AlphaType::Unknown);
}

// Protocol numbers 1, 2, 3 give Audio, Image, Video; 0 and any other number give Unknown.
MediaType media_type_from_proto(std::int32_t content_type) {
    switch (content_type) {
        case 1: return MediaType::Audio;
        case 2: return MediaType::Image;
        case 3: return MediaType::Video;
        default: return MediaType::Unknown;
    }
}

std::int32_t media_type_to_proto(const std::optional<MediaType>& type) {
    // An absent type becomes 0, which media_type_from_proto reads back as Unknown.
    return type ? static_cast<std::int32_t>(*type) : 0;
}

Transformation transformation_from_proto(const helper::snapshot::Transformation& message) {
    Transformation record;
    // Each call draws a fresh key, so converting the same message twice makes two records with
    // different keys.
    record.key = Uuid::new_v4();
    record.effects = message.effects;
    record.position = static_cast<double>(message.position);  // exact
    record.width = message.width;
    record.height = message.height;
    record.rotation = message.rotation;
    record.insets_top = message.insets_top;
    record.insets_left = message.insets_left;
    record.insets_right = message.insets_right;
    record.insets_bottom = message.insets_bottom;
    // Both flags true gives Vertical | Horizontal; both false gives 0.
    record.flip_mode.bits = (message.flip_vertically ? FlipMode::Vertical : 0u) |
                            (message.flip_horizontally ? FlipMode::Horizontal : 0u);
    record.alpha_type = alpha_mode_from_proto(message.alpha_type);
    record.use_default_native_rotation = message.use_default_native_rotation;
    const Timestamp now = timestamp_now();
    record.date_created = now;
    record.date_modified = now;
    record.date_last_accessed = now;
    return record;
}

std::optional<helper::snapshot::Transformation> transformation_to_snapshot_proto(
    const std::optional<Transformation>& record) {
    // No record gives no message.
    if (!record) return std::nullopt;
    helper::snapshot::Transformation message;
    message.effects = record->effects;
    // Nearest 32-bit value; a position that came from a message returns to that value exactly.
    message.position = holdkit::json::narrow_to_f32(record->position);
    message.rotation = record->rotation;
    message.width = record->width;
    message.height = record->height;
    message.insets_top = record->insets_top;
    message.insets_left = record->insets_left;
    message.insets_right = record->insets_right;
    message.insets_bottom = record->insets_bottom;
    // Only these two bits are read back; any other bit set in flip_mode is dropped.
    message.flip_horizontally = (record->flip_mode.bits & FlipMode::Horizontal) != 0;
    message.flip_vertically = (record->flip_mode.bits & FlipMode::Vertical) != 0;
    message.alpha_type = alpha_mode_to_proto(record->alpha_type);
    message.use_default_native_rotation = record->use_default_native_rotation;
    return message;
}

helper::snapshot::MediaInfo asset_to_media_info(const Asset& asset) {
    helper::snapshot::MediaInfo info;
    info.url = asset.url;
    // Absent media fields become zero or empty; only supports_hw_decode defaults to true.
    info.width = asset.width.value_or(0);
    info.height = asset.height.value_or(0);
    info.fps = asset.fps.value_or(0.0f);
    info.duration = asset.duration.value_or(0.0f);
    info.num_audio_channels = asset.num_audio_channel.value_or(0);
    info.codec = asset.codec_type.value_or(std::string{});
    info.artist = asset.artist.value_or(std::string{});
    info.title = asset.title.value_or(std::string{});
    info.rotation = asset.rotation.value_or(0);
    info.content_type = media_type_to_proto(asset.media_type);
    info.has_alpha_channel = asset.has_alpha.value_or(false);
    info.supports_hw_decode = asset.supports_hw_decode.value_or(true);
    return info;
}

// Every media field is assigned, so afterwards all of them hold values, zeros from the message
// included, and the asset's url is replaced by the message's.
Asset apply_media_info(Asset asset, helper::snapshot::MediaInfo info) {
    asset.url = std::move(info.url);
    asset.width = info.width;
    asset.height = info.height;
    asset.fps = info.fps;
    asset.duration = info.duration;
    asset.num_audio_channel = info.num_audio_channels;
    asset.codec_type = std::move(info.codec);
    asset.artist = std::move(info.artist);
    asset.title = std::move(info.title);
    asset.rotation = info.rotation;
    asset.media_type = media_type_from_proto(info.content_type);
    asset.supports_hw_decode = info.supports_hw_decode;
    asset.has_alpha = info.has_alpha_channel;
    return asset;
}

// Scheduled gives a scheduled status; Finished with a url gives ready; Finished without one gives
// 501; Failed, or any value outside the enum, falls out of the switch to 500.
ReferenceStatus snapshot_to_proto(const Uuid& reference_key, const Snapshot& snapshot, const Asset& asset) {
    switch (snapshot.state) {
        case SnapshotState::Scheduled: return status(reference_key, SnapshotScheduled{});
        case SnapshotState::Finished:
            if (snapshot.url) return ready_status(reference_key, *snapshot.url, asset);
            return error_status(reference_key, code_finished_without_url);
        case SnapshotState::Failed: break;
    }
    return error_status(reference_key, code_failed_or_missing);
}

// Traced: no snapshot or Failed gives 500; Finished with a url but no asset gives 502; Finished
// without a url gives 503 when the asset is missing and 501 when it is present.
ReferenceStatus snapshot_to_proto_from_maps(const Uuid& reference_key, const std::optional<Snapshot>& snapshot,
                                            const std::unordered_map<Uuid, Asset>& assets, const Uuid& asset_uuid) {
    if (!snapshot) return error_status(reference_key, code_failed_or_missing);
    switch (snapshot->state) {
        case SnapshotState::Scheduled: return status(reference_key, SnapshotScheduled{});
        case SnapshotState::Failed: return error_status(reference_key, code_failed_or_missing);
        case SnapshotState::Finished: break;
    }
    // Looked up only once the snapshot is known to be Finished.
    const auto asset = assets.find(asset_uuid);
    if (snapshot->url) {
        if (asset == assets.end()) return error_status(reference_key, code_asset_unknown);
        return ready_status(reference_key, *snapshot->url, asset->second);
    }
    return error_status(reference_key,
                        asset == assets.end() ? code_asset_unknown_without_url : code_finished_without_url);
}

}  // namespace mediahold::db::models::convert
