/*
 * Builds a new Snapshot for a key and gives the record its debug text and JSON round trip through
 * holdkit's generic struct functions, which follow the StructInfo field list.
 */
#include "db/models/snapshot.hpp"

#include "holdkit/json/uuid.hpp"

namespace mediahold::db::models {

Snapshot Snapshot::create(const SnapshotKey& key) {
    // The clock is read once so all three dates are equal. If timestamp_now throws
    // TimeWentBackwards, create returns nothing. Width, height and url keep their empty defaults.
    const Timestamp now = timestamp_now();
    Snapshot s;
    s.asset_uuid = key.asset_uuid;
    s.transformation_uuid = key.transformation_uuid;
    s.state = SnapshotState::Scheduled;
    s.num_tries = 0;
    s.date_created = now;
    s.date_modified = now;
    s.date_last_accessed = now;
    return s;
}

void debug_write(std::string& out, const Snapshot& snapshot) { holdkit::json::debug_struct(out, snapshot); }

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Snapshot>(const Snapshot& record) {
    return holdkit::json::to_json(record, 320);
}

template <>
holdkit::Result<Snapshot, holdkit::json::Error> record_from_json<Snapshot>(std::string_view bytes) {
    return holdkit::json::from_json<Snapshot>(bytes);
}

}  // namespace mediahold::db::models
