#pragma once
// Conversions between the stored records and the protocol messages.

#include <optional>
#include <unordered_map>

#include "db/models/asset.hpp"
#include "db/models/snapshot.hpp"
#include "db/models/transformation.hpp"
#include "proto/helper_snapshot.hpp"
#include "proto/helper_workspace.hpp"

namespace mediahold::db::models::convert {

// A new record with a random key and three equal dates from one clock reading.
Transformation transformation_from_proto(const helper::snapshot::Transformation& message);

// What the media generator receives; nothing for the default snapshot (no record).
std::optional<helper::snapshot::Transformation> transformation_to_snapshot_proto(
    const std::optional<Transformation>& record);

helper::snapshot::MediaInfo asset_to_media_info(const Asset& asset);

// The asset with url and all media fields taken from a generation's media information.
Asset apply_media_info(Asset asset, helper::snapshot::MediaInfo info);

// Status of a reference whose snapshot and asset are both known.
helper::workspace::ReferenceStatus snapshot_to_proto(const Uuid& reference_key, const Snapshot& snapshot,
                                                     const Asset& asset);

// Status of a reference from its snapshot (if stored) and the map of all assets.
helper::workspace::ReferenceStatus snapshot_to_proto_from_maps(const Uuid& reference_key,
                                                               const std::optional<Snapshot>& snapshot,
                                                               const std::unordered_map<Uuid, Asset>& assets,
                                                               const Uuid& asset_uuid);

// The two alpha enums number their values differently.
AlphaMode alpha_mode_from_proto(std::int32_t alpha_type);
std::int32_t alpha_mode_to_proto(AlphaMode mode);
MediaType media_type_from_proto(std::int32_t content_type);
std::int32_t media_type_to_proto(const std::optional<MediaType>& type);

}  // namespace mediahold::db::models::convert
