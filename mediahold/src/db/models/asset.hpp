/*
 * Defines the stored Asset record and registers its fields with holdkit's JSON layer, so that
 * record_to_json and record_from_json can carry it through its serialized form. The StructInfo
 * field list fixes each JSON key and the member it maps to. url alone is coded through
 * PathTextCodec, the rest with the default coding for their types.
 */
#pragma once
// The Asset record: one per media file that some reference points to.

#include <cstdint>
#include <optional>
#include <string>

#include "db/models/model.hpp"

namespace mediahold::db::models {

struct Asset {
    static constexpr std::string_view type_path = "mediahold::db::models::asset::Asset";

    Uuid key;
    std::string url;  // path text, as received
    // Media fields: all absent until a media information is stored for the asset.
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<float> fps;
    std::optional<float> duration;
    std::optional<std::uint32_t> num_audio_channel;
    std::optional<std::string> codec_type;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::int32_t> rotation;
    std::optional<MediaType> media_type;
    std::optional<bool> supports_hw_decode;
    std::optional<bool> has_alpha;
    // The three dates are plain values that default to 0, never absent.
    Timestamp date_created = 0;
    Timestamp date_modified = 0;
    Timestamp date_last_accessed = 0;

    // Compares every field, dates included; float fields compare with ==, so an asset whose fps or
    // duration is NaN never equals even itself.
    friend bool operator==(const Asset&, const Asset&) = default;
};

void debug_write(std::string& out, const Asset& asset);

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Asset>(const Asset& record);
template <>
holdkit::Result<Asset, holdkit::json::Error> record_from_json<Asset>(std::string_view bytes);

}  // namespace mediahold::db::models

template <>
struct holdkit::json::StructInfo<mediahold::db::models::Asset> {
    using A = mediahold::db::models::Asset;
    static constexpr std::string_view name = "Asset";
    // These strings are the JSON keys; renaming one changes what record_to_json writes and what
    // record_from_json looks for.
    static constexpr auto fields = std::make_tuple(
        field("key", &A::key), field<mediahold::db::models::PathTextCodec>("url", &A::url),
        field("width", &A::width), field("height", &A::height), field("fps", &A::fps),
        field("duration", &A::duration), field("num_audio_channel", &A::num_audio_channel),
        field("codec_type", &A::codec_type), field("artist", &A::artist), field("title", &A::title),
        field("rotation", &A::rotation), field("media_type", &A::media_type),
        field("supports_hw_decode", &A::supports_hw_decode), field("has_alpha", &A::has_alpha),
        field("date_created", &A::date_created), field("date_modified", &A::date_modified),
        field("date_last_accessed", &A::date_last_accessed));
};
