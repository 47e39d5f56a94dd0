#pragma once
// The Snapshot record: one per pair of asset and transformation whose JPEG snapshot is kept.

#include <cstdint>
#include <optional>
#include <string>

#include "db/models/model.hpp"

namespace mediahold::db::models {

struct Snapshot {
    static constexpr std::string_view type_path = "mediahold::db::models::snapshot::Snapshot";

    Uuid asset_uuid;
    Uuid transformation_uuid;  // nil for the asset's default snapshot
    std::optional<std::uint32_t> width;   // kept, never given a value
    std::optional<std::uint32_t> height;  // kept, never given a value
    std::optional<std::string> url;       // the JPEG file of the last successful generation
    SnapshotState state = SnapshotState::Scheduled;
    std::uint8_t num_tries = 0;  // failed attempts since creation or the last reset
    Timestamp date_created = 0;
    Timestamp date_modified = 0;
    Timestamp date_last_accessed = 0;

    // A scheduled snapshot without url or size, its three dates one reading of the clock.
    static Snapshot create(const SnapshotKey& key);

    SnapshotKey key() const { return {asset_uuid, transformation_uuid}; }

    // Whether an attempt at its generation is due: none made since creation or the last reset, or
    // the last one failed with attempts left (one chain makes at most four).
    bool generation_due() const {
        return state == SnapshotState::Scheduled || (state == SnapshotState::Failed && num_tries <= 3);
    }

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

void debug_write(std::string& out, const Snapshot& snapshot);

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Snapshot>(const Snapshot& record);
template <>
holdkit::Result<Snapshot, holdkit::json::Error> record_from_json<Snapshot>(std::string_view bytes);

}  // namespace mediahold::db::models

template <>
struct holdkit::json::StructInfo<mediahold::db::models::Snapshot> {
    using S = mediahold::db::models::Snapshot;
    static constexpr std::string_view name = "Snapshot";
    static constexpr auto fields = std::make_tuple(
        field("asset_uuid", &S::asset_uuid), field("transformation_uuid", &S::transformation_uuid),
        field("width", &S::width), field("height", &S::height), field("url", &S::url), field("state", &S::state),
        field("num_tries", &S::num_tries), field("date_created", &S::date_created),
        field("date_modified", &S::date_modified), field("date_last_accessed", &S::date_last_accessed));
};
