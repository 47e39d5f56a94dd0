#include "db/gateway.hpp"

#include "db/folder_check.hpp"
#include "db/info_log.hpp"
#include "db/sequence_range.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/path_rules.hpp"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <cstdint>
#include <system_error>

namespace mediahold::db {
namespace {

constexpr std::string_view kTarget = "mediahold::db::gateway";

// A write buffer at least this large goes to a table file when the database settles; a smaller one
// is not worth a file of its own.
constexpr std::uint64_t kSettledWriteBuffer = 1 << 20;

DbError from_status(const rocksdb::Status& status) { return DbError::rocksdb(status.ToString()); }

template <class Record>
holdkit::Result<std::string, DbError> encode(const Record& record) {
    auto json = models::record_to_json(record);
    if (!json) return holdkit::Err{DbError::serialize(json.error())};
    return std::move(*json);
}

template <class Record>
holdkit::Result<Record, DbError> decode(std::string_view bytes) {
    auto record = models::record_from_json<Record>(bytes);
    if (!record) return holdkit::Err{DbError::serialize(record.error())};
    return std::move(*record);
}

void log_read_error(const rocksdb::Status& status) {
    HOLD_ERROR(kTarget, "Error reading from RocksDB.", holdkit::log::display("err", status.ToString()));
}

bool has_prefix(const rocksdb::Slice& key, std::string_view prefix) {
    return key.size() >= prefix.size() && std::string_view(key.data(), prefix.size()) == prefix;
}

// RocksDB's own recovery from a full disk runs on its threads and goes on through file writers that
// have already failed, which the Debian build's assertions turn into an abort. The gateway recovers
// by reopening instead, on its own thread.
class NoAutomaticRecovery : public rocksdb::EventListener {
public:
    void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) override {
        *auto_recovery = false;
    }
};

// The write-ahead logs in the folder, by name.
std::set<std::string> write_ahead_logs(const std::string& folder) {
    std::set<std::string> logs;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".log") logs.insert(it->path().filename().string());
    }
    return logs;
}

// Removes each write-ahead log of the folder that is empty and that `obsolete` picks by name.
// Called with the database closed.
template <class Obsolete>
void remove_empty_logs(const std::string& folder, Obsolete&& obsolete) {
    for (const std::string& log : write_ahead_logs(folder)) {
        if (!obsolete(log)) continue;
        const std::filesystem::path path = std::filesystem::path(folder) / log;
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) == 0 && !ec) std::filesystem::remove(path, ec);
    }
}

}  // namespace

// ---- RecordBatch ----

RecordBatch::RecordBatch() : batch_(std::make_unique<rocksdb::WriteBatch>()) {}
RecordBatch::~RecordBatch() = default;
RecordBatch::RecordBatch(RecordBatch&&) noexcept = default;
RecordBatch& RecordBatch::operator=(RecordBatch&&) noexcept = default;

template <class Record>
holdkit::Result<void, DbError> RecordBatch::put(const Record& record) {
    auto value = encode(record);
    if (!value) return holdkit::Err{std::move(value).error()};
    put_key(record_key<Record>(RecordKind<Record>::id_of(record)), *value);
    return holdkit::Ok;
}

void RecordBatch::put_key(const std::string& key, const std::string& value) { batch_->Put(key, value); }
void RecordBatch::remove_key(const std::string& key) { batch_->Delete(key); }

// ---- DbGateway ----

void DbGateway::Closer::operator()(rocksdb::DB* db) const {
    if (db == nullptr) return;
    db->Close().PermitUncheckedError();
    delete db;
}

DbGateway::DbGateway(Handle db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
DbGateway::DbGateway(DbGateway&&) noexcept = default;
DbGateway& DbGateway::operator=(DbGateway&&) noexcept = default;
DbGateway::~DbGateway() = default;

rocksdb::Options database_options() {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
    options.compression = rocksdb::kNoCompression;
    // The open's check of table files that no edit names goes by the sequences each table holds.
    options.table_properties_collector_factories.push_back(sequence_range::recorder());
    options.listeners.push_back(std::make_shared<NoAutomaticRecovery>());
    options.max_bgerror_resume_count = 0;
    return options;
}

holdkit::Result<DbGateway::Handle, DbError> DbGateway::opened(const rocksdb::Status& status, rocksdb::DB* raw) {
    Handle db(raw);
    if (!status.ok()) return holdkit::Err{from_status(status)};
    if (!db) return holdkit::Err{DbError::rocksdb("Could not initialize database.")};
    return db;
}

holdkit::Result<DbGateway::Handle, DbError> DbGateway::open_read_only(const std::string& path) {
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(database_options(), path, &raw);
    return opened(status, raw);
}

holdkit::Result<DbGateway::Handle, DbError> DbGateway::open_for_writing(const std::string& path) {
    auto existing = folder_check::holds_database_files(path);
    if (!existing) return holdkit::Err{std::move(existing).error()};
    rocksdb::Options options = database_options();
    if (*existing) {
        // Creating is only for a folder without a database: on a damaged one it would start an empty
        // database and let RocksDB delete the old files as obsolete. A writing open may also trim
        // what it cannot read, so the database must first open as it stands, read-only, which
        // writes nothing.
        options.create_if_missing = false;
        auto readable = open_read_only(path);
        if (!readable) return holdkit::Err{std::move(readable).error()};
        // It recovers what the writing open recovers; the table files it does not name, the writing
        // open deletes.
        if (auto kept = folder_check::dropped_tables_kept(**readable, path); !kept) {
            return holdkit::Err{std::move(kept).error()};
        }
        if (auto recoverable = folder_check::manifest_tail_recoverable(path); !recoverable) {
            return holdkit::Err{std::move(recoverable).error()};
        }
    }
    // Read-only opens log nowhere, as RocksDB's own default has them do.
    options.info_log = std::make_shared<InfoLog>(path);
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status status = rocksdb::DB::Open(options, path, &raw);
    return opened(status, raw);
}

holdkit::Result<DbGateway, DbError> DbGateway::open_database(const std::filesystem::path& path) {
    const std::filesystem::path simplified(holdkit::path_rules::remove_verbatim_prefix(path.string()));
    HOLD_DEBUG(kTarget, "Opening db at path.", holdkit::log::display("path", simplified.string()));

    const std::string text = simplified.string();
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        return holdkit::Err{DbError::rocksdb("Failed to convert path to CString: nul byte found in provided data at position: " +
                                             std::to_string(nul))};
    }

    std::error_code ec;
    std::filesystem::create_directories(simplified, ec);
    if (ec) {
        return holdkit::Err{DbError::rocksdb("Failed to create RocksDB directory: `" +
                                             holdkit::IoError::from_error_code(ec).debug() + "`.")};
    }

    auto db = open_for_writing(text);
    if (!db) return holdkit::Err{std::move(db).error()};
    return DbGateway(std::move(*db), text);
}

holdkit::Result<void, DbError> DbGateway::commit(rocksdb::WriteBatch& batch) {
    if (!write_failure_) return written(db_->Write(rocksdb::WriteOptions(), &batch));
    if (!backoff_.due(ReopenBackoff::Clock::now())) return holdkit::Err{*write_failure_};
    return reopen_and_write(batch);
}

// After a write RocksDB refused, its log writer stays failed and any further append to it aborts
// the Debian build; Resume() flushes through that same writer. A reopen replays the write-ahead log,
// which holds every write acknowledged before the failure, and writes on with a new one. The reopen
// counts as done only once the write that called for it went through: a full disk may let the open
// pass and stop that write (RocksDB stops writes while level 0 waits for a compaction with no room).
// One that failed is closed again, and the empty write-ahead logs it leaves are removed.
holdkit::Result<void, DbError> DbGateway::reopen_and_write(rocksdb::WriteBatch& batch) {
    db_.reset();
    const std::set<std::string> logs_before = write_ahead_logs(path_);
    auto reopened = open_for_writing(path_);
    if (reopened) {
        const rocksdb::Status status = (*reopened)->Write(rocksdb::WriteOptions(), &batch);
        if (status.ok()) {
            db_ = std::move(*reopened);
            write_failure_.reset();
            backoff_.reset();
            return holdkit::Ok;
        }
        write_failure_ = from_status(status);
        reopened->reset();  // closed before its logs are looked at
        // The open's edit took in every log that was there: RocksDB would delete them once it had
        // settled. The log the open started stays, empty: the edit names it as the one written since,
        // and the check of a MANIFEST whose end was cut off looks for it.
        remove_empty_logs(path_, [&](const std::string& log) { return logs_before.contains(log); });
    } else {
        write_failure_ = std::move(reopened).error();
        // An open that failed wrote no edit naming the log it started.
        remove_empty_logs(path_, [&](const std::string& log) { return !logs_before.contains(log); });
    }
    backoff_.failed(ReopenBackoff::Clock::now());
    // Reads go on from a read-only handle until a later write finds the database writable.
    if (auto readable = open_read_only(path_)) db_ = std::move(*readable);
    return holdkit::Err{*write_failure_};
}

holdkit::Result<void, DbError> DbGateway::written(const rocksdb::Status& status) {
    if (status.ok()) return holdkit::Ok;
    write_failure_ = from_status(status);
    return holdkit::Err{*write_failure_};
}

holdkit::Result<void, DbError> DbGateway::readable() const {
    if (!db_) return holdkit::Err{*write_failure_};
    return holdkit::Ok;
}

void DbGateway::settle() {
    if (!db_) return;
    std::uint64_t buffered = 0;
    if (!write_failure_ && db_->GetIntProperty(rocksdb::DB::Properties::kCurSizeActiveMemTable, &buffered) &&
        buffered >= kSettledWriteBuffer) {
        rocksdb::FlushOptions flush;
        flush.allow_write_stall = true;
        // A failed flush holds writes back like a failed write: the next one reopens first.
        (void)written(db_->Flush(flush));
    }
    const auto* table = db_->GetOptions().table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
    if (table && table->block_cache) table->block_cache->EraseUnRefEntries();
}

holdkit::Result<std::optional<std::string>, DbError> DbGateway::get_value(const std::string& key) {
    if (auto ready = readable(); !ready) return holdkit::Err{std::move(ready).error()};
    std::string value;
    const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), key, &value);
    if (status.IsNotFound()) return std::optional<std::string>{};
    if (!status.ok()) {
        log_read_error(status);
        return holdkit::Err{from_status(status)};
    }
    return std::optional<std::string>{std::move(value)};
}

holdkit::Result<void, DbError> DbGateway::put_value(const std::string& key, const std::string& value) {
    rocksdb::WriteBatch batch;
    batch.Put(key, value);
    return commit(batch);
}

template <class Record>
holdkit::Result<std::optional<Record>, DbError> DbGateway::get_record(const RecordId<Record>& id) {
    auto value = get_value(record_key<Record>(id));
    if (!value) return holdkit::Err{std::move(value).error()};
    if (!*value) return std::optional<Record>{};
    auto record = decode<Record>(**value);
    if (!record) return holdkit::Err{std::move(record).error()};
    return std::optional<Record>{std::move(*record)};
}

template <class Record>
holdkit::Result<std::vector<std::optional<Record>>, DbError> DbGateway::get_many_records(
    const std::vector<RecordId<Record>>& ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(record_key<Record>(id));

    std::vector<std::optional<Record>> records;
    records.reserve(keys.size());
    for (const auto& key : keys) {
        auto value = get_value(key);
        if (!value) return holdkit::Err{std::move(value).error()};
        if (!*value) {
            records.emplace_back();
            continue;
        }
        auto record = decode<Record>(**value);
        if (!record) return holdkit::Err{std::move(record).error()};
        records.emplace_back(std::move(*record));
    }
    return records;
}

template <class Record>
holdkit::Result<void, DbError> DbGateway::put_record(const Record& record) {
    auto value = encode(record);
    if (!value) return holdkit::Err{std::move(value).error()};
    return put_value(record_key<Record>(RecordKind<Record>::id_of(record)), *value);
}

template <class Visit>
holdkit::Result<void, DbError> DbGateway::scan_kind(std::string_view type_path, Visit&& visit) {
    if (auto ready = readable(); !ready) return ready;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    if (all_keys_utf8_) {
        // Every key was found valid by an earlier full walk and this gateway writes only UTF-8 keys,
        // so the kind's own key range gives what the full walk would.
        for (it->Seek(rocksdb::Slice(type_path.data(), type_path.size())); it->Valid(); it->Next()) {
            if (!has_prefix(it->key(), type_path)) break;
            const rocksdb::Slice key = it->key();
            const rocksdb::Slice value = it->value();
            auto visited =
                visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
            if (!visited) return visited;
        }
        if (!it->status().ok()) return holdkit::Err{from_status(it->status())};
        return holdkit::Ok;
    }
    // Every entry is visited: a key that is not UTF-8 anywhere fails every scan, whatever its kind.
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const rocksdb::Slice key = it->key();
        if (auto bad = check_utf8(std::string_view(key.data(), key.size()))) {
            return holdkit::Err{DbError(db_error::InvalidKey{*bad})};
        }
        if (!has_prefix(key, type_path)) continue;
        const rocksdb::Slice value = it->value();
        auto visited = visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
        if (!visited) return visited;
    }
    if (!it->status().ok()) return holdkit::Err{from_status(it->status())};
    all_keys_utf8_ = true;
    return holdkit::Ok;
}

template <class Record, class Filter>
holdkit::Result<std::vector<Record>, DbError> DbGateway::list_kind(Filter&& keep, std::size_t* full_count,
                                                                   bool* own_keys) {
    std::vector<Record> records;
    // A full scan is sized by the previous one: no regrowing (and no faulting in of the copies).
    if (full_count) records.reserve(*full_count);
    if (own_keys) *own_keys = true;
    auto scanned = scan_kind(RecordKind<Record>::type_path,
                             [&](std::string_view key, std::string_view bytes) -> holdkit::Result<void, DbError> {
                                 auto record = decode<Record>(bytes);
                                 if (!record) return holdkit::Err{std::move(record).error()};
                                 if (own_keys && *own_keys &&
                                     key != record_key<Record>(RecordKind<Record>::id_of(*record)))
                                     *own_keys = false;
                                 if (keep(*record)) records.push_back(std::move(*record));
                                 return holdkit::Ok;
                             });
    if (!scanned) return holdkit::Err{std::move(scanned).error()};
    if (full_count) *full_count = records.size();
    return records;
}

holdkit::Result<std::vector<models::Reference>, DbError> DbGateway::list_records(scan::AllReferences) {
    return list_kind<models::Reference>([](const models::Reference&) { return true; }, &reference_count_);
}

holdkit::Result<std::vector<models::Reference>, DbError> DbGateway::list_records(scan::AllReferences,
                                                                                   bool& own_keys) {
    return list_kind<models::Reference>([](const models::Reference&) { return true; }, &reference_count_, &own_keys);
}

holdkit::Result<std::vector<models::Asset>, DbError> DbGateway::list_records(scan::AllAssets) {
    return list_kind<models::Asset>([](const models::Asset&) { return true; }, &asset_count_);
}

holdkit::Result<std::vector<models::Snapshot>, DbError> DbGateway::list_records(scan::AllSnapshots) {
    return list_kind<models::Snapshot>([](const models::Snapshot&) { return true; }, &snapshot_count_);
}

holdkit::Result<std::vector<models::Reference>, DbError> DbGateway::list_records(
    scan::ReferencesOfSnapshotKeys s) {
    return list_kind<models::Reference>([&](const models::Reference& r) {
        return s.keys.contains(models::SnapshotKey{r.asset_uuid, r.transformation_uuid});
    });
}

holdkit::Result<std::vector<models::Reference>, DbError> DbGateway::list_records(scan::ReferencesOfSnapshot s) {
    return list_kind<models::Reference>([&](const models::Reference& r) {
        return r.asset_uuid == s.asset && r.transformation_uuid == s.transformation;
    });
}

holdkit::Result<std::vector<models::Reference>, DbError> DbGateway::list_records(scan::ReferencesOfAssets s) {
    return list_kind<models::Reference>([&](const models::Reference& r) { return s.assets.contains(r.asset_uuid); });
}

bool DbGateway::list_all_in_one_walk(std::vector<models::Reference>& references, std::vector<models::Asset>& assets,
                                     std::vector<models::Snapshot>& snapshots) {
    if (!all_keys_utf8_ || !db_) return false;
    references.clear();
    assets.clear();
    snapshots.clear();
    references.reserve(reference_count_);
    assets.reserve(asset_count_);
    snapshots.reserve(snapshot_count_);
    auto add = [](auto& list, std::string_view bytes) {
        using Record = typename std::decay_t<decltype(list)>::value_type;
        auto record = models::record_from_json<Record>(bytes);
        if (!record) return false;
        list.push_back(std::move(*record));
        return true;
    };
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const rocksdb::Slice key = it->key();
        const rocksdb::Slice value = it->value();
        const std::string_view bytes(value.data(), value.size());
        bool decoded = true;
        if (has_prefix(key, RecordKind<models::Asset>::type_path))
            decoded = add(assets, bytes);
        else if (has_prefix(key, RecordKind<models::Reference>::type_path))
            decoded = add(references, bytes);
        else if (has_prefix(key, RecordKind<models::Snapshot>::type_path))
            decoded = add(snapshots, bytes);
        if (!decoded) return false;
    }
    if (!it->status().ok()) return false;
    reference_count_ = references.size();
    asset_count_ = assets.size();
    snapshot_count_ = snapshots.size();
    return true;
}

holdkit::Result<void, DbError> DbGateway::write(RecordBatch& batch) { return commit(batch.raw()); }

#define HOLD_TRY_PUT(batch, record)                                  \
    do {                                                             \
        if (auto put_ = (batch).put(record); !put_) return put_;     \
    } while (false)

holdkit::Result<void, DbError> DbGateway::store_records_batch(const models::Asset* created_asset,
                                                              const models::Snapshot* created_snapshot,
                                                              const models::Reference& reference) {
    RecordBatch batch;
    if (created_asset != nullptr) HOLD_TRY_PUT(batch, *created_asset);
    if (created_snapshot != nullptr) HOLD_TRY_PUT(batch, *created_snapshot);
    HOLD_TRY_PUT(batch, reference);
    return write(batch);
}

holdkit::Result<void, DbError> DbGateway::store_transformation_batch(
    const models::Transformation& transformation, const models::Reference& reference,
    const models::Snapshot& snapshot, const std::optional<models::SnapshotKey>& removed_default) {
    RecordBatch batch;
    HOLD_TRY_PUT(batch, transformation);
    HOLD_TRY_PUT(batch, reference);
    HOLD_TRY_PUT(batch, snapshot);
    if (removed_default) batch.remove<models::Snapshot>(*removed_default);
    return write(batch);
}

holdkit::Result<void, DbError> DbGateway::store_generated_batch(models::Snapshot& snapshot, models::Asset* asset) {
    RecordBatch batch;
    snapshot.date_modified = models::timestamp_now();
    HOLD_TRY_PUT(batch, snapshot);
    if (asset != nullptr) {
        asset->date_modified = models::timestamp_now();
        HOLD_TRY_PUT(batch, *asset);
    }
    return write(batch);
}

holdkit::Result<void, DbError> DbGateway::store_snapshots_batch(std::vector<models::Snapshot>& snapshots) {
    RecordBatch batch;
    for (auto& snapshot : snapshots) {
        snapshot.date_modified = models::timestamp_now();
        HOLD_TRY_PUT(batch, snapshot);
    }
    return write(batch);
}

holdkit::Result<void, DbError> DbGateway::remove_records_batch(const std::set<holdkit::Uuid>& references,
                                                               const std::set<models::SnapshotKey>& snapshots,
                                                               const std::set<holdkit::Uuid>& transformations) {
    RecordBatch batch;
    for (const auto& key : references) batch.remove<models::Reference>(key);
    for (const auto& key : snapshots) batch.remove<models::Snapshot>(key);
    for (const auto& key : transformations) batch.remove<models::Transformation>(key);
    return write(batch);
}

holdkit::Result<void, DbError> DbGateway::batch_delete_records(const std::set<holdkit::Uuid>& references,
                                                               const std::set<models::SnapshotKey>& snapshots,
                                                               const std::set<holdkit::Uuid>& transformations,
                                                               const std::set<holdkit::Uuid>& assets) {
    RecordBatch batch;
    for (const auto& key : references) batch.remove<models::Reference>(key);
    for (const auto& key : snapshots) batch.remove<models::Snapshot>(key);
    for (const auto& key : transformations) batch.remove<models::Transformation>(key);
    for (const auto& key : assets) batch.remove<models::Asset>(key);
    return write(batch);
}

holdkit::Result<void, DbError> DbGateway::touch_batch(const std::vector<models::Asset>& assets,
                                                      const std::vector<models::Snapshot>& snapshots) {
    // A fetch touches every asset and snapshot, so the records go straight into the batch rather
    // than through a list of copies. The batch is not kept afterwards: at 10,000 references it
    // holds megabytes that an idle workspace should not. Nothing is written unless every record
    // encodes, nor while writes are held back: a touch is not worth a reopen.
    if (write_failure_) return holdkit::Err{*write_failure_};
    rocksdb::WriteBatch batch;
    auto add = [&](const auto& record) -> holdkit::Result<void, DbError> {
        using Record = std::decay_t<decltype(record)>;
        auto value = encode(record);
        if (!value) return holdkit::Err{std::move(value).error()};
        touch_key_.assign(RecordKind<Record>::type_path);
        touch_key_ += ':';
        touch_key_ += RecordKind<Record>::id_text(RecordKind<Record>::id_of(record));
        batch.Put(touch_key_, *value);
        return holdkit::Ok;
    };
    for (const auto& asset : assets) {
        if (auto added = add(asset); !added) return added;
    }
    for (const auto& snapshot : snapshots) {
        if (auto added = add(snapshot); !added) return added;
    }
    return written(db_->Write(rocksdb::WriteOptions(), &batch));
}

#undef HOLD_TRY_PUT

#define HOLD_INSTANTIATE(Record)                                                                              \
    template holdkit::Result<void, DbError> RecordBatch::put<Record>(const Record&);                          \
    template holdkit::Result<std::optional<Record>, DbError> DbGateway::get_record<Record>(                   \
        const RecordId<Record>&);                                                                             \
    template holdkit::Result<std::vector<std::optional<Record>>, DbError> DbGateway::get_many_records<Record>( \
        const std::vector<RecordId<Record>>&);                                                                \
    template holdkit::Result<void, DbError> DbGateway::put_record<Record>(const Record&);

HOLD_INSTANTIATE(models::Asset)
HOLD_INSTANTIATE(models::Reference)
HOLD_INSTANTIATE(models::Snapshot)
HOLD_INSTANTIATE(models::Transformation)

#undef HOLD_INSTANTIATE

}  // namespace mediahold::db
