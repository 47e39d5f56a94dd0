#pragma once
// The operations of a workspace database: adding, duplicating, transforming and removing references,
// listing everything, finding assets by path, resetting snapshots after a media change and recording
// generation results. All of them run on the database thread of their workspace, one at a time.

#include "db/error.hpp"
#include "db/gateway.hpp"
#include "db/models/asset.hpp"
#include "db/models/reference.hpp"
#include "db/models/snapshot.hpp"
#include "db/models/transformation.hpp"
#include "holdkit/result.hpp"
#include "holdkit/uuid.hpp"
#include "proto/helper_snapshot.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace mediahold::db {

struct AddedReference {
    models::Asset asset;
    models::Snapshot snapshot;  // the asset's default snapshot, as stored
    models::Reference reference;
    bool asset_created = false;
    bool snapshot_created = false;
};

struct AppliedTransformation {
    models::Asset asset;
    models::Transformation transformation;
    // (asset key, nil) when this call deleted the asset's default snapshot.
    std::optional<models::SnapshotKey> removed_snapshot;
};

struct RemovedReferences {
    std::set<holdkit::Uuid> references;
    std::set<models::SnapshotKey> snapshots;
};

struct StoredSnapshot {
    models::Asset asset;
    std::vector<models::Reference> references;  // those showing the snapshot, in key order
    models::Snapshot snapshot;
};

struct DbContents {
    std::vector<models::Reference> references;
    std::vector<models::Asset> assets;
    std::vector<models::Snapshot> snapshots;
};

// One snapshot set back to Scheduled by a media change: which transformation it shows (nil for the
// default snapshot) and that transformation's record, absent for the default snapshot or when the
// record is missing.
struct ResetSnapshot {
    holdkit::Uuid transformation_uuid;
    std::optional<models::Transformation> transformation;
};

// A snapshot whose generation is due, with what rendering it takes.
struct ScheduledSnapshot {
    models::Asset asset;
    std::optional<models::Transformation> transformation;  // none: the default snapshot
};

// What a starting workspace picks up after an unclean end: the snapshots whose generation is due,
// those left scheduled and those left failed with attempts to go, whose retry went with the process
// (those whose asset or transformation record is missing cannot be rendered and are left out), and
// the key of every stored snapshot.
struct SnapshotSurvey {
    std::vector<ScheduledSnapshot> scheduled;  // in key order
    std::set<models::SnapshotKey> stored;
};

// Asset keys by path, so that finding the asset of a path does not decode every asset. It gives
// exactly what a scan of all assets filtered by path equality gives: the paths are grouped by a key
// that equal paths always share, and path equality decides within a group.
class AssetPathIndex {
public:
    void insert(const holdkit::Uuid& asset, const std::string& url);
    void erase(const holdkit::Uuid& asset);
    // Keys of the assets whose url equals the path, in key order.
    std::vector<holdkit::Uuid> find(const std::string& path) const;

private:
    static std::string group_of(const std::string& path);
    std::unordered_map<std::string, std::map<holdkit::Uuid, std::string>> groups_;
    std::map<holdkit::Uuid, std::string> url_of_;
};

// References by the snapshot they show, so that finding the references of a snapshot does not decode
// every reference. A reference is nothing but its key and the two uuids of its snapshot, so the index
// gives whole records: exactly what the scans of references by snapshot or by asset give, as long as
// every stored change to references is passed on.
class ReferenceIndex {
public:
    // Replaces whatever the reference's key showed before.
    void insert(const models::Reference& reference);
    void erase(const holdkit::Uuid& reference);
    // The references whose snapshot is one of the keys, in key order.
    std::vector<models::Reference> showing(const std::set<models::SnapshotKey>& snapshots) const;
    // The references whose asset is one of the assets, in key order.
    std::vector<models::Reference> of_assets(const std::set<holdkit::Uuid>& assets) const;
    std::size_t size() const { return snapshot_of_.size(); }

private:
    std::map<models::SnapshotKey, std::set<holdkit::Uuid>> by_snapshot_;
    std::unordered_map<holdkit::Uuid, models::SnapshotKey> snapshot_of_;
};

class DbService {
public:
    explicit DbService(DbGateway gateway) : gateway_(std::move(gateway)) {}

    // ---- reference operations ----
    holdkit::Result<AddedReference, DbError> add_reference(const holdkit::Uuid& key, const std::string& url);
    holdkit::Result<void, DbError> duplicate_reference(const holdkit::Uuid& source, const holdkit::Uuid& dest);
    holdkit::Result<AppliedTransformation, DbError> apply_transformation(const holdkit::Uuid& reference,
                                                                         const helper::snapshot::Transformation& message);
    holdkit::Result<RemovedReferences, DbError> remove_references(const std::vector<holdkit::Uuid>& keys, bool purge);

    // ---- asset and snapshot operations ----
    holdkit::Result<std::optional<models::Snapshot>, DbError> get_snapshot(const models::SnapshotKey& key);
    holdkit::Result<std::vector<models::Asset>, DbError> all_assets();
    holdkit::Result<std::vector<models::Snapshot>, DbError> all_snapshots();
    holdkit::Result<std::vector<models::Asset>, DbError> assets_by_url(const std::string& path);
    holdkit::Result<std::vector<models::Snapshot>, DbError> snapshots_for(const holdkit::Uuid& asset);
    holdkit::Result<void, DbError> store_generated(models::Asset& asset, models::Snapshot& snapshot);
    std::vector<std::optional<models::Transformation>> touch_transformations(
        std::vector<std::optional<models::Transformation>> transformations);

    holdkit::Result<DbContents, DbError> handle_fetch_all();
    holdkit::Result<std::optional<models::Asset>, DbError> handle_assets_by_url(const std::string& path);
    holdkit::Result<std::vector<ResetSnapshot>, DbError> handle_reset_asset_snapshots(const models::Asset& asset);
    holdkit::Result<StoredSnapshot, DbError> handle_store_generated(models::Asset asset,
                                                                    const std::optional<std::string>& url,
                                                                    const std::optional<holdkit::Uuid>& transformation);
    // How many references are stored, from the reference index when it can be had; touches nothing.
    holdkit::Result<std::size_t, DbError> count_references();
    // Reads every snapshot and the records of those due; touches nothing, so a large workspace's
    // start costs no writes.
    holdkit::Result<SnapshotSurvey, DbError> survey_snapshots();

    // The references showing one of the snapshots, in key order: the scan of references of snapshot
    // keys, answered from the reference index when it can be had.
    holdkit::Result<std::vector<models::Reference>, DbError> references_showing(
        const std::set<models::SnapshotKey>& snapshots);
    // The references of one of the assets, in key order: the scan of references of assets, answered
    // likewise.
    holdkit::Result<std::vector<models::Reference>, DbError> references_of_assets(
        const std::set<holdkit::Uuid>& assets);

    // Builds the indexes of asset paths and of references ahead of the first lookup; a failure is left
    // for that lookup to report.
    void prepare_indexes() {
        (void)ensure_path_index();
        (void)ensure_reference_index();
    }

    DbGateway& gateway() { return gateway_; }

private:
    // Sets date_last_accessed and stores the record; a failed store is ignored.
    template <class Record>
    void touch(Record& record);
    // Builds the path index from one scan of all assets; the scan's failure is returned as is.
    holdkit::Result<void, DbError> ensure_path_index();
    // Builds the reference index from one scan of all references; the scan's failure is returned as
    // is. Gives none when a reference is stored under another key than its own (a store not written
    // by this program): the scans answer then.
    holdkit::Result<ReferenceIndex*, DbError> ensure_reference_index();
    // Passes a stored reference, or a stored delete, on to the reference index.
    void indexed(const models::Reference& reference) {
        if (reference_index_) reference_index_->insert(reference);
    }
    void unindexed(const std::set<holdkit::Uuid>& references);

    DbGateway gateway_;
    std::optional<AssetPathIndex> path_index_;
    std::optional<ReferenceIndex> reference_index_;
    bool reference_keys_foreign_ = false;
};

// Field-by-field equality of two assets: url by path equality, fps and duration as floats (a NaN
// never matches), an absent field equal only to an absent one.
bool assets_equal(const models::Asset& a, const models::Asset& b);

}  // namespace mediahold::db
