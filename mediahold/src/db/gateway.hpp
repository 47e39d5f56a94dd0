#pragma once
// DbGateway: the only code that touches a workspace's RocksDB database. Each record is stored under
// "<type path>:<id>" with its compact JSON text as the value.

#include "db/error.hpp"
#include "db/models/asset.hpp"
#include "db/models/reference.hpp"
#include "db/models/snapshot.hpp"
#include "db/models/transformation.hpp"
#include "db/reopen_backoff.hpp"
#include "holdkit/result.hpp"
#include "holdkit/uuid.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rocksdb {
class DB;
class Status;
class WriteBatch;
struct Options;
}  // namespace rocksdb

namespace mediahold::db {

// The key form of each stored kind: its type path and the text of its id.
template <class Record>
struct RecordKind;

template <>
struct RecordKind<models::Asset> {
    static constexpr std::string_view type_path = "mediahold::db::models::asset::Asset";
    using Id = holdkit::Uuid;
    static Id id_of(const models::Asset& r) { return r.key; }
    static std::string id_text(const Id& id) { return id.to_string(); }
};
template <>
struct RecordKind<models::Reference> {
    static constexpr std::string_view type_path = "mediahold::db::models::reference::Reference";
    using Id = holdkit::Uuid;
    static Id id_of(const models::Reference& r) { return r.key; }
    static std::string id_text(const Id& id) { return id.to_string(); }
};
template <>
struct RecordKind<models::Snapshot> {
    static constexpr std::string_view type_path = "mediahold::db::models::snapshot::Snapshot";
    using Id = models::SnapshotKey;
    static Id id_of(const models::Snapshot& r) { return r.key(); }
    static std::string id_text(const Id& id) { return id.display(); }
};
template <>
struct RecordKind<models::Transformation> {
    static constexpr std::string_view type_path = "mediahold::db::models::transformation::Transformation";
    using Id = holdkit::Uuid;
    static Id id_of(const models::Transformation& r) { return r.key; }
    static std::string id_text(const Id& id) { return id.to_string(); }
};

template <class Record>
using RecordId = typename RecordKind<Record>::Id;

// "<type path>:<id text>"
template <class Record>
std::string record_key(const RecordId<Record>& id) {
    std::string key(RecordKind<Record>::type_path);
    key += ':';
    key += RecordKind<Record>::id_text(id);
    return key;
}

// The scans of the store. Each walks the whole database and returns the matching records of its
// kind in key order.
namespace scan {
struct AllReferences {};
struct AllAssets {};
struct AllSnapshots {};
// References whose (asset_uuid, transformation_uuid) is one of the keys.
struct ReferencesOfSnapshotKeys {
    const std::set<models::SnapshotKey>& keys;
};
// References showing one snapshot.
struct ReferencesOfSnapshot {
    holdkit::Uuid asset;
    holdkit::Uuid transformation;
};
// References whose asset_uuid is one of the assets.
struct ReferencesOfAssets {
    const std::set<holdkit::Uuid>& assets;
};
}  // namespace scan

// A write batch under construction: puts encode their record at once, so a record that cannot be
// encoded fails before anything is written.
class RecordBatch {
public:
    RecordBatch();
    ~RecordBatch();
    RecordBatch(RecordBatch&&) noexcept;
    RecordBatch& operator=(RecordBatch&&) noexcept;

    template <class Record>
    holdkit::Result<void, DbError> put(const Record& record);
    template <class Record>
    void remove(const RecordId<Record>& id) {
        remove_key(record_key<Record>(id));
    }

    rocksdb::WriteBatch& raw() { return *batch_; }

private:
    void put_key(const std::string& key, const std::string& value);
    void remove_key(const std::string& key);
    std::unique_ptr<rocksdb::WriteBatch> batch_;
};

// The options every workspace database is opened with; create_if_missing and, for a writing open,
// the info log are decided per folder.
rocksdb::Options database_options();

class DbGateway {
public:
    // Opens the database in the given "Database" folder, creating one only where the folder holds
    // no database file. A database there that does not open is refused and left as it is.
    static holdkit::Result<DbGateway, DbError> open_database(const std::filesystem::path& path);

    DbGateway(DbGateway&&) noexcept;
    DbGateway& operator=(DbGateway&&) noexcept;
    ~DbGateway();

    // The record stored under the id, or none.
    template <class Record>
    holdkit::Result<std::optional<Record>, DbError> get_record(const RecordId<Record>& id);

    // One entry per id, in the order of the ids.
    template <class Record>
    holdkit::Result<std::vector<std::optional<Record>>, DbError> get_many_records(
        const std::vector<RecordId<Record>>& ids);

    // Stores one record with a single put, replacing whatever its key held.
    template <class Record>
    holdkit::Result<void, DbError> put_record(const Record& record);

    holdkit::Result<std::vector<models::Reference>, DbError> list_records(scan::AllReferences);
    holdkit::Result<std::vector<models::Asset>, DbError> list_records(scan::AllAssets);
    holdkit::Result<std::vector<models::Snapshot>, DbError> list_records(scan::AllSnapshots);
    holdkit::Result<std::vector<models::Reference>, DbError> list_records(scan::ReferencesOfSnapshotKeys s);
    holdkit::Result<std::vector<models::Reference>, DbError> list_records(scan::ReferencesOfSnapshot s);
    holdkit::Result<std::vector<models::Reference>, DbError> list_records(scan::ReferencesOfAssets s);
    // The scan of all references; own_keys tells whether every one is stored under the key of its
    // own id, as every reference this gateway writes is.
    holdkit::Result<std::vector<models::Reference>, DbError> list_records(scan::AllReferences, bool& own_keys);

    // Every reference, asset and snapshot, each list in key order, in one walk. False (and the lists
    // left unspecified) when anything fails or the keys have not been checked yet: the scans by kind
    // then give the error those scans meet first.
    bool list_all_in_one_walk(std::vector<models::Reference>& references, std::vector<models::Asset>& assets,
                              std::vector<models::Snapshot>& snapshots);

    // Adds a put of one record to a batch being built.
    template <class Record>
    static holdkit::Result<void, DbError> batch_put_record(RecordBatch& batch, const Record& record) {
        return batch.put(record);
    }

    // The asset and snapshot only when this call created them, then the reference.
    holdkit::Result<void, DbError> store_records_batch(const models::Asset* created_asset,
                                                       const models::Snapshot* created_snapshot,
                                                       const models::Reference& reference);
    // The transformation, the reference, the snapshot, then the delete of a default snapshot.
    holdkit::Result<void, DbError> store_transformation_batch(
        const models::Transformation& transformation, const models::Reference& reference,
        const models::Snapshot& snapshot, const std::optional<models::SnapshotKey>& removed_default);
    // Stamps date_modified on the snapshot (and on the asset when given), then writes both.
    holdkit::Result<void, DbError> store_generated_batch(models::Snapshot& snapshot, models::Asset* asset);
    // Stamps date_modified on each snapshot, then writes them in list order.
    holdkit::Result<void, DbError> store_snapshots_batch(std::vector<models::Snapshot>& snapshots);
    holdkit::Result<void, DbError> remove_records_batch(const std::set<holdkit::Uuid>& references,
                                                        const std::set<models::SnapshotKey>& snapshots,
                                                        const std::set<holdkit::Uuid>& transformations);
    holdkit::Result<void, DbError> batch_delete_records(const std::set<holdkit::Uuid>& references,
                                                        const std::set<models::SnapshotKey>& snapshots,
                                                        const std::set<holdkit::Uuid>& transformations,
                                                        const std::set<holdkit::Uuid>& assets);
    // Writes the touched dates of many records at once; used where a failed touch is ignored anyway.
    holdkit::Result<void, DbError> touch_batch(const std::vector<models::Asset>& assets,
                                               const std::vector<models::Snapshot>& snapshots);

    // Writes a batch atomically.
    holdkit::Result<void, DbError> write(RecordBatch& batch);

    // Gives back what large work left in memory once the database has gone quiet: a large write
    // buffer goes to a table file (the write-ahead log held it already) and the cached table
    // blocks go, to be read again from the system's page cache when next needed.
    void settle();

    // True after a write RocksDB refused, until a later write finds the database reopened. Meanwhile
    // reads still answer and touches write nothing; every other write tries the reopen when one is
    // due and otherwise fails at once with the error that holds writes back.
    bool writes_held() const { return write_failure_.has_value(); }

    // How far apart the reopens are while writes are held back.
    void set_reopen_spacing(ReopenSpacing spacing) { backoff_.set_spacing(spacing); }

private:
    struct Closer {
        void operator()(rocksdb::DB* db) const;
    };
    using Handle = std::unique_ptr<rocksdb::DB, Closer>;

    DbGateway(Handle db, std::string path);

    // The handle of an open RocksDB answered with the status, or the open's failure.
    static holdkit::Result<Handle, DbError> opened(const rocksdb::Status& status, rocksdb::DB* raw);
    static holdkit::Result<Handle, DbError> open_for_writing(const std::string& path);
    static holdkit::Result<Handle, DbError> open_read_only(const std::string& path);
    // Writes the batch: straight through, or while writes are held back through a reopen when one is
    // due.
    holdkit::Result<void, DbError> commit(rocksdb::WriteBatch& batch);
    holdkit::Result<void, DbError> reopen_and_write(rocksdb::WriteBatch& batch);
    // The outcome of a write; a failure holds back every later write.
    holdkit::Result<void, DbError> written(const rocksdb::Status& status);
    // Ok when there is a handle to read from: none only when a reopen failed to open even for reading.
    holdkit::Result<void, DbError> readable() const;

    // The value under the key: none when absent. Read failures are logged.
    holdkit::Result<std::optional<std::string>, DbError> get_value(const std::string& key);
    holdkit::Result<void, DbError> put_value(const std::string& key, const std::string& value);
    // Calls visit(key, value) for every entry of one kind, in key order, after checking every key.
    template <class Visit>
    holdkit::Result<void, DbError> scan_kind(std::string_view type_path, Visit&& visit);

    // full_count: for a scan that keeps every record, the count of the last such scan (updated).
    // own_keys: when given, cleared if a record is stored under another key than its own.
    template <class Record, class Filter>
    holdkit::Result<std::vector<Record>, DbError> list_kind(Filter&& keep, std::size_t* full_count = nullptr,
                                                            bool* own_keys = nullptr);

    Handle db_;
    std::string path_;  // the folder's text, for reopening
    // The error of the failed write, or of the last reopen that failed, while writes are held back.
    std::optional<DbError> write_failure_;
    ReopenBackoff backoff_;
    // Set once a full walk met no key that is not UTF-8.
    bool all_keys_utf8_ = false;
    std::string touch_key_;  // reused by touch_batch for each record's key
    // Record counts of the last full scans, to size the next ones.
    std::size_t reference_count_ = 0;
    std::size_t asset_count_ = 0;
    std::size_t snapshot_count_ = 0;
};

}  // namespace mediahold::db
