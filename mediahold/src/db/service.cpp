/*
 * Serves the database actor's requests on assets, snapshots, transformations and references
 * through the gateway, keeping two in-memory indexes that are built lazily from full scans.
 * AssetPathIndex groups asset urls by their last path component, so a lookup by path compares only
 * a few urls. ReferenceIndex maps each reference to the snapshot key it shows, and each snapshot
 * key back to its references. Each write goes through the gateway first, and the indexes are
 * updated only after it succeeds, so they follow what is stored. Reads stamp date_last_accessed
 * and write it back on a best-effort basis, ignoring failures.
 */
#include "db/service.hpp"

#include "db/models/convert.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/path_rules.hpp"

#include <algorithm>
#include <cmath>

namespace mediahold::db {
namespace {

constexpr std::string_view kServiceTarget = "mediahold::db::service";
constexpr std::string_view kActorTarget = "mediahold::db::actor";

// group_of has to agree with this comparison: any two paths it calls equal must land in the same
// group.
bool same_path(const std::string& a, const std::string& b) { return holdkit::path_rules::paths_equal(a, b); }

// Two empty values are equal, and one empty value against a set one is not. Otherwise the values
// are compared with ==, so NaN never equals itself.
template <class F>
bool same_float(const std::optional<F>& a, const std::optional<F>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

void log_fetched(const DbContents& contents) {
    HOLD_DEBUG(kActorTarget, "Fetched references, assets, and snapshots.",
               holdkit::log::value("num_references", static_cast<std::uint64_t>(contents.references.size())),
               holdkit::log::value("num_assets", static_cast<std::uint64_t>(contents.assets.size())),
               holdkit::log::value("num_snapshots", static_cast<std::uint64_t>(contents.snapshots.size())));
}

// Both index queries return their results sorted by reference key, whatever order the snapshots or
// the map yielded them in.
std::vector<models::Reference> in_key_order(std::vector<models::Reference> references) {
    std::sort(references.begin(), references.end(),
              [](const models::Reference& a, const models::Reference& b) { return a.key < b.key; });
    return references;
}

}  // namespace

// ---- AssetPathIndex ----

std::string AssetPathIndex::group_of(const std::string& path) {
    // The last component, split at either separator, ignoring empty and "." components, in ASCII
    // lower case: paths equal by path equality always end in the same one.
    std::size_t end = path.size();
    // For example, "C:\Media\Clip.MOV/./" works like this: the trailing '/' is stripped, and the
    // "." after it is skipped because begin > 0. The next '/' is stripped, leaving the component
    // "Clip.MOV", which becomes the group "clip.mov".
    while (true) {
        while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
        std::size_t begin = end;
        while (begin > 0 && path[begin - 1] != '/' && path[begin - 1] != '\\') --begin;
        std::string_view part(path.data() + begin, end - begin);
        if (part == "." && begin > 0) {
            end = begin;
            continue;
        }
        // A path that is only ".", only separators or empty ends in the empty group.
        if (part == ".") part = {};
        std::string group(part);
        // Only ASCII A to Z are lowered. Other bytes stay as they are, so two paths that differ in
        // the case of non-ASCII letters fall into different groups.
        std::transform(group.begin(), group.end(), group.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        return group;
    }
}

void AssetPathIndex::insert(const holdkit::Uuid& asset, const std::string& url) {
    // Erasing first lets a changed url move the asset out of its old group. url_of_ keeps the url
    // so that erase can find that group again.
    erase(asset);
    groups_[group_of(url)].emplace(asset, url);
    url_of_.emplace(asset, url);
}

void AssetPathIndex::erase(const holdkit::Uuid& asset) {
    auto it = url_of_.find(asset);
    if (it == url_of_.end()) return;
    // The group is recomputed from the stored url. A group left empty is removed, so groups_ holds
    // only non-empty groups.
    auto group = groups_.find(group_of(it->second));
    if (group != groups_.end()) {
        group->second.erase(asset);
        if (group->second.empty()) groups_.erase(group);
    }
    url_of_.erase(it);
}

std::vector<holdkit::Uuid> AssetPathIndex::find(const std::string& path) const {
    std::vector<holdkit::Uuid> found;
    // Only the urls in the path's group are compared with same_path. A path whose group is absent
    // matches nothing.
    auto group = groups_.find(group_of(path));
    if (group == groups_.end()) return found;
    for (const auto& [key, url] : group->second) {
        if (same_path(url, path)) found.push_back(key);
    }
    return found;
}

// ---- ReferenceIndex ----

void ReferenceIndex::insert(const models::Reference& reference) {
    // Erasing first means that inserting a reference again with a different snapshot key moves it
    // rather than leaving it under both keys.
    erase(reference.key);
    const models::SnapshotKey snapshot{reference.asset_uuid, reference.transformation_uuid};
    by_snapshot_[snapshot].insert(reference.key);
    snapshot_of_.emplace(reference.key, snapshot);
}

void ReferenceIndex::erase(const holdkit::Uuid& reference) {
    auto it = snapshot_of_.find(reference);
    if (it == snapshot_of_.end()) return;
    auto shown = by_snapshot_.find(it->second);
    if (shown != by_snapshot_.end()) {
        shown->second.erase(reference);
        if (shown->second.empty()) by_snapshot_.erase(shown);
    }
    snapshot_of_.erase(it);
}

std::vector<models::Reference> ReferenceIndex::showing(const std::set<models::SnapshotKey>& snapshots) const {
    std::vector<models::Reference> references;
    for (const auto& snapshot : snapshots) {
        auto shown = by_snapshot_.find(snapshot);
        if (shown == by_snapshot_.end()) continue;
        // The references are rebuilt from the index alone; no records are read.
        for (const auto& key : shown->second)
            references.push_back(models::Reference{key, snapshot.asset_uuid, snapshot.transformation_uuid});
    }
    return in_key_order(std::move(references));
}

std::vector<models::Reference> ReferenceIndex::of_assets(const std::set<holdkit::Uuid>& assets) const {
    std::vector<models::Reference> references;
    for (const auto& asset : assets) {
        // The nil uuid is the lowest transformation: the asset's snapshots start there.
        for (auto it = by_snapshot_.lower_bound(models::SnapshotKey{asset, holdkit::Uuid{}});
             it != by_snapshot_.end() && it->first.asset_uuid == asset; ++it) {
            for (const auto& key : it->second)
                references.push_back(models::Reference{key, asset, it->first.transformation_uuid});
        }
    }
    return in_key_order(std::move(references));
}

// ---- helpers ----

bool assets_equal(const models::Asset& a, const models::Asset& b) {
    // The url is compared by path equality and the optional floats through same_float. Every date
    // is compared too, so an asset whose date_last_accessed differs from the stored one counts as
    // changed.
    return a.key == b.key && same_path(a.url, b.url) && a.width == b.width && a.height == b.height &&
           same_float(a.fps, b.fps) && same_float(a.duration, b.duration) &&
           a.num_audio_channel == b.num_audio_channel && a.codec_type == b.codec_type && a.artist == b.artist &&
           a.title == b.title && a.rotation == b.rotation && a.media_type == b.media_type &&
           a.supports_hw_decode == b.supports_hw_decode && a.has_alpha == b.has_alpha &&
           a.date_created == b.date_created && a.date_modified == b.date_modified &&
           a.date_last_accessed == b.date_last_accessed;
}

template <class Record>
void DbService::touch(Record& record) {
    // The caller's copy gets the new timestamp even when the write below is skipped. A failed
    // put_record is ignored.
    record.date_last_accessed = models::timestamp_now();
    // While the store holds writes back, the touch is dropped unwritten: it is not worth a reopen.
    if (gateway_.writes_held()) return;
    (void)gateway_.put_record(record);
}

// The expression is evaluated once. On error its error is returned from the enclosing function;
// otherwise the value is moved into var. var##_result means each var name can be used only once
// per scope.
#define HOLD_TRY(var, expr)                                          \
    auto var##_result = (expr);                                      \
    if (!var##_result) return holdkit::Err{std::move(var##_result).error()}; \
    auto var = std::move(*var##_result)

// The do/while makes the macro a single statement, so it stays correct after an unbraced if.
#define HOLD_TRY_VOID(expr)                                            \
    do {                                                               \
        if (auto r_ = (expr); !r_) return holdkit::Err{std::move(r_).error()}; \
    } while (false)

// ---- asset and snapshot operations ----

holdkit::Result<std::optional<models::Snapshot>, DbError> DbService::get_snapshot(const models::SnapshotKey& key) {
    HOLD_TRY(snapshot, gateway_.get_record<models::Snapshot>(key));
    // The caller receives the snapshot with its refreshed access time.
    if (snapshot) touch(*snapshot);
    return snapshot;
}

holdkit::Result<std::vector<models::Asset>, DbError> DbService::all_assets() {
    HOLD_TRY(assets, gateway_.list_records(scan::AllAssets{}));
    // All assets share one touch_batch write instead of one put per record, and its failure is
    // ignored.
    for (auto& asset : assets) asset.date_last_accessed = models::timestamp_now();
    (void)gateway_.touch_batch(assets, {});
    return assets;
}

holdkit::Result<std::vector<models::Snapshot>, DbError> DbService::all_snapshots() {
    HOLD_TRY(snapshots, gateway_.list_records(scan::AllSnapshots{}));
    for (auto& snapshot : snapshots) snapshot.date_last_accessed = models::timestamp_now();
    (void)gateway_.touch_batch({}, snapshots);
    return snapshots;
}

holdkit::Result<void, DbError> DbService::ensure_path_index() {
    // Built once from a full asset scan and kept current afterwards by inserts and erases. A
    // failed scan leaves it unbuilt, so the next call tries again.
    if (path_index_) return holdkit::Ok;
    HOLD_TRY(assets, gateway_.list_records(scan::AllAssets{}));
    AssetPathIndex index;
    for (const auto& asset : assets) index.insert(asset.key, asset.url);
    path_index_ = std::move(index);
    return holdkit::Ok;
}

holdkit::Result<ReferenceIndex*, DbError> DbService::ensure_reference_index() {
    if (reference_index_) return &*reference_index_;
    // Remembered from an earlier scan, so later calls skip the full scan and return null, which
    // sends callers to gateway scans.
    if (reference_keys_foreign_) return static_cast<ReferenceIndex*>(nullptr);
    bool own_keys = true;
    // The gateway clears own_keys when the stored reference keys are not this service's own. No
    // index is built then.
    HOLD_TRY(references, gateway_.list_records(scan::AllReferences{}, own_keys));
    if (!own_keys) {
        reference_keys_foreign_ = true;
        return static_cast<ReferenceIndex*>(nullptr);
    }
    ReferenceIndex index;
    for (const auto& reference : references) index.insert(reference);
    reference_index_ = std::move(index);
    return &*reference_index_;
}

void DbService::unindexed(const std::set<holdkit::Uuid>& references) {
    // Without a built index there is nothing to keep in step.
    if (!reference_index_) return;
    for (const auto& key : references) reference_index_->erase(key);
}

holdkit::Result<std::vector<models::Reference>, DbError> DbService::references_showing(
    const std::set<models::SnapshotKey>& snapshots) {
    HOLD_TRY(index, ensure_reference_index());
    // A null index means no index can be built, so the gateway scans by snapshot key instead.
    if (!index) return gateway_.list_records(scan::ReferencesOfSnapshotKeys{snapshots});
    return index->showing(snapshots);
}

holdkit::Result<std::vector<models::Reference>, DbError> DbService::references_of_assets(
    const std::set<holdkit::Uuid>& assets) {
    HOLD_TRY(index, ensure_reference_index());
    if (!index) return gateway_.list_records(scan::ReferencesOfAssets{assets});
    return index->of_assets(assets);
}

holdkit::Result<std::vector<models::Asset>, DbError> DbService::assets_by_url(const std::string& path) {
    HOLD_TRY_VOID(ensure_path_index());
    std::vector<models::Asset> assets;
    // An indexed asset whose record is gone is dropped from the index as it is met. A read error
    // returns at once, leaving the remaining keys unchecked.
    for (const auto& key : path_index_->find(path)) {
        HOLD_TRY(asset, gateway_.get_record<models::Asset>(key));
        if (!asset) {
            path_index_->erase(key);
            continue;
        }
        assets.push_back(std::move(*asset));
    }
    // Touching happens only after every read has succeeded, so a failed read touches nothing.
    for (auto& asset : assets) touch(asset);
    return assets;
}

holdkit::Result<std::vector<models::Snapshot>, DbError> DbService::snapshots_for(const holdkit::Uuid& asset) {
    HOLD_TRY(snapshots, gateway_.list_records(scan::AllSnapshots{}));
    // Every snapshot is scanned and then filtered by asset in memory.
    std::erase_if(snapshots, [&](const models::Snapshot& s) { return !(s.asset_uuid == asset); });
    for (auto& snapshot : snapshots) touch(snapshot);
    return snapshots;
}

holdkit::Result<void, DbError> DbService::store_generated(models::Asset& asset, models::Snapshot& snapshot) {
    HOLD_TRY(stored, gateway_.get_record<models::Asset>(asset.key));
    // The asset is written only when it is new or differs from the stored record.
    const bool write_asset = !stored || !assets_equal(*stored, asset);
    HOLD_TRY_VOID(gateway_.store_generated_batch(snapshot, write_asset ? &asset : nullptr));
    // The path index changes only when the asset was written and the index has already been built.
    if (write_asset && path_index_) path_index_->insert(asset.key, asset.url);
    return holdkit::Ok;
}

std::vector<std::optional<models::Transformation>> DbService::touch_transformations(
    std::vector<std::optional<models::Transformation>> transformations) {
    for (auto& transformation : transformations) {
        // Empty entries are passed through unchanged, so positions stay aligned with the ids they
        // were read for.
        if (transformation) touch(*transformation);
    }
    return transformations;
}

holdkit::Result<DbContents, DbError> DbService::handle_fetch_all() {
    DbContents contents;
    // A single walk reads all three kinds. On success, the assets and snapshots are touched in one
    // batch.
    if (gateway_.list_all_in_one_walk(contents.references, contents.assets, contents.snapshots)) {
        for (auto& asset : contents.assets) asset.date_last_accessed = models::timestamp_now();
        for (auto& snapshot : contents.snapshots) snapshot.date_last_accessed = models::timestamp_now();
        (void)gateway_.touch_batch(contents.assets, contents.snapshots);
        log_fetched(contents);
        return contents;
    }
    // Something failed: the scans kind by kind meet the same first error the fetch reports.
    HOLD_TRY(references, gateway_.list_records(scan::AllReferences{}));
    // The touches of assets and snapshots share one write; a failed touch is ignored either way.
    HOLD_TRY(assets, gateway_.list_records(scan::AllAssets{}));
    for (auto& asset : assets) asset.date_last_accessed = models::timestamp_now();
    auto scanned = gateway_.list_records(scan::AllSnapshots{});
    if (!scanned) {
        (void)gateway_.touch_batch(assets, {});
        return holdkit::Err{std::move(scanned).error()};
    }
    auto snapshots = std::move(*scanned);
    for (auto& snapshot : snapshots) snapshot.date_last_accessed = models::timestamp_now();
    (void)gateway_.touch_batch(assets, snapshots);
    contents = DbContents{std::move(references), std::move(assets), std::move(snapshots)};
    log_fetched(contents);
    return contents;
}

holdkit::Result<std::optional<models::Asset>, DbError> DbService::handle_assets_by_url(const std::string& path) {
    HOLD_TRY(assets, assets_by_url(path));
    if (assets.empty()) return std::optional<models::Asset>{};
    // Several assets can share a path; only the first one found is returned.
    return std::optional<models::Asset>{std::move(assets.front())};
}

holdkit::Result<std::vector<ResetSnapshot>, DbError> DbService::handle_reset_asset_snapshots(
    const models::Asset& asset) {
    HOLD_TRY(snapshots, snapshots_for(asset.key));
    std::set<holdkit::Uuid> transformation_uuids;
    // Resetting clears the dimensions, marks each snapshot Scheduled and sets its tries back to
    // zero.
    for (auto& snapshot : snapshots) {
        snapshot.width.reset();
        snapshot.height.reset();
        snapshot.state = models::SnapshotState::Scheduled;
        snapshot.num_tries = 0;
        transformation_uuids.insert(snapshot.transformation_uuid);
    }
    // The transformation records are read before the reset is written: a failed read must not leave
    // snapshots Scheduled with nothing to regenerate them.
    const std::vector<holdkit::Uuid> ids(transformation_uuids.begin(), transformation_uuids.end());
    HOLD_TRY(transformations, gateway_.get_many_records<models::Transformation>(ids));
    HOLD_TRY_VOID(gateway_.store_snapshots_batch(snapshots));
    transformations = touch_transformations(std::move(transformations));

    std::vector<ResetSnapshot> reset;
    reset.reserve(ids.size());
    // There is one entry per distinct transformation id, in the set's order, paired with its
    // record or with nothing. The code relies on get_many_records answering position for position.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        reset.push_back(ResetSnapshot{ids[i], std::move(transformations[i])});
    }
    return reset;
}

holdkit::Result<StoredSnapshot, DbError> DbService::handle_store_generated(
    models::Asset asset, const std::optional<std::string>& url, const std::optional<holdkit::Uuid>& transformation) {
    // Without a transformation, the nil uuid selects the asset's default snapshot.
    const models::SnapshotKey key{asset.key, transformation.value_or(holdkit::Uuid{})};
    HOLD_TRY(found, get_snapshot(key));
    if (!found) return holdkit::Err{DbError(db_error::SnapshotNotFound{key})};
    models::Snapshot snapshot = std::move(*found);
    if (url) {
        snapshot.url = *url;
        snapshot.state = models::SnapshotState::Finished;
    } else {
        snapshot.state = models::SnapshotState::Failed;
        // The cast to uint8_t wraps the count around after 255.
        snapshot.num_tries = static_cast<std::uint8_t>(snapshot.num_tries + 1);
    }
    HOLD_TRY_VOID(store_generated(asset, snapshot));
    // References are read after the write, so they show the stored snapshot.
    HOLD_TRY(references, references_showing({key}));
    return StoredSnapshot{std::move(asset), std::move(references), std::move(snapshot)};
}

namespace {
// The stored records of the keys, by key; a key without a record is left out.
template <class Record>
holdkit::Result<std::map<holdkit::Uuid, Record>, DbError> records_by_key(DbGateway& gateway,
                                                                        const std::set<holdkit::Uuid>& keys) {
    // Answers are matched to ids by position. An id without a record is left out of the map.
    const std::vector<holdkit::Uuid> ids(keys.begin(), keys.end());
    HOLD_TRY(records, gateway.get_many_records<Record>(ids));
    std::map<holdkit::Uuid, Record> by_key;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (records[i]) by_key.emplace(ids[i], std::move(*records[i]));
    }
    return by_key;
}
}  // namespace

holdkit::Result<std::size_t, DbError> DbService::count_references() {
    HOLD_TRY(index, ensure_reference_index());
    // With a built index the count needs no scan; otherwise every reference is listed and counted.
    if (index) return index->size();
    HOLD_TRY(references, gateway_.list_records(scan::AllReferences{}));
    return references.size();
}

holdkit::Result<SnapshotSurvey, DbError> DbService::survey_snapshots() {
    HOLD_TRY(snapshots, gateway_.list_records(scan::AllSnapshots{}));
    SnapshotSurvey survey;
    std::set<holdkit::Uuid> asset_keys;
    std::set<holdkit::Uuid> transformation_keys;
    for (const auto& snapshot : snapshots) {
        survey.stored.insert(snapshot.key());
        // A snapshot that is not due is only recorded as stored. Due snapshots collect the keys
        // whose assets and transformations are fetched in two batches below.
        if (!snapshot.generation_due()) continue;
        asset_keys.insert(snapshot.asset_uuid);
        if (!snapshot.transformation_uuid.is_nil()) transformation_keys.insert(snapshot.transformation_uuid);
    }
    HOLD_TRY(asset_of, records_by_key<models::Asset>(gateway_, asset_keys));
    HOLD_TRY(transformation_of, records_by_key<models::Transformation>(gateway_, transformation_keys));
    for (const auto& snapshot : snapshots) {
        if (!snapshot.generation_due()) continue;
        auto asset = asset_of.find(snapshot.asset_uuid);
        // A due snapshot whose asset record is missing is left out of scheduled.
        if (asset == asset_of.end()) continue;
        std::optional<models::Transformation> transformation;
        if (!snapshot.transformation_uuid.is_nil()) {
            auto found = transformation_of.find(snapshot.transformation_uuid);
            // Likewise skipped when its transformation record is missing. The nil transformation
            // needs no record.
            if (found == transformation_of.end()) continue;
            transformation = found->second;
        }
        survey.scheduled.push_back(ScheduledSnapshot{asset->second, std::move(transformation)});
    }
    return survey;
}

// ---- reference operations ----

holdkit::Result<AddedReference, DbError> DbService::add_reference(const holdkit::Uuid& key, const std::string& url) {
    HOLD_TRY(existing, gateway_.get_record<models::Reference>(key));
    // An existing key is rejected before anything is written.
    if (existing) return holdkit::Err{DbError(db_error::ReferenceAlreadyExists{std::move(*existing)})};

    HOLD_TRY(matches, assets_by_url(url));
    AddedReference added;
    std::optional<models::Snapshot> snapshot;
    if (matches.empty()) {
        // A new asset gets a fresh v4 key and the same timestamp for all three dates.
        const auto now = models::timestamp_now();
        added.asset = models::Asset{};
        added.asset.key = holdkit::Uuid::new_v4();
        added.asset.url = url;
        added.asset.date_created = now;
        added.asset.date_modified = now;
        added.asset.date_last_accessed = now;
        added.asset_created = true;
    } else {
        added.asset = std::move(matches.front());
        // For an existing asset, its default snapshot is reused when it is stored.
        HOLD_TRY(stored, get_snapshot(models::SnapshotKey{added.asset.key, holdkit::Uuid{}}));
        snapshot = std::move(stored);
    }
    if (snapshot) {
        added.snapshot = std::move(*snapshot);
    } else {
        added.snapshot = models::Snapshot::create(models::SnapshotKey{added.asset.key, holdkit::Uuid{}});
        added.snapshot_created = true;
    }
    added.reference = models::Reference{key, added.asset.key, holdkit::Uuid{}};

    // A null pointer is passed for an asset or snapshot that already exists, so only new records
    // are written, in one batch with the reference.
    HOLD_TRY_VOID(gateway_.store_records_batch(added.asset_created ? &added.asset : nullptr,
                                               added.snapshot_created ? &added.snapshot : nullptr, added.reference));
    if (added.asset_created && path_index_) path_index_->insert(added.asset.key, added.asset.url);
    indexed(added.reference);
    return added;
}

holdkit::Result<void, DbError> DbService::duplicate_reference(const holdkit::Uuid& source, const holdkit::Uuid& dest) {
    HOLD_TRY(found, gateway_.get_record<models::Reference>(source));
    if (!found) return holdkit::Err{DbError(db_error::SourceReferenceMissing{source})};
    // The copy shows the same snapshot as the source: same asset and same transformation.
    const models::Reference copy{dest, found->asset_uuid, found->transformation_uuid};
    HOLD_TRY_VOID(gateway_.put_record(copy));
    indexed(copy);
    return holdkit::Ok;
}

holdkit::Result<AppliedTransformation, DbError> DbService::apply_transformation(
    const holdkit::Uuid& reference_key, const helper::snapshot::Transformation& message) {
    namespace log = holdkit::log;
    HOLD_TRY(found_reference, gateway_.get_record<models::Reference>(reference_key));
    if (!found_reference) {
        HOLD_DEBUG(kServiceTarget, "Reference with uuid was not found",
                   log::display("reference", reference_key.to_string()));
        return holdkit::Err{DbError(db_error::SourceReferenceMissing{reference_key})};
    }
    models::Reference reference = std::move(*found_reference);

    HOLD_TRY(found_asset, gateway_.get_record<models::Asset>(reference.asset_uuid));
    if (!found_asset) {
        HOLD_DEBUG(kServiceTarget, "Asset was not found", log::display("reference", reference_key.to_string()),
                   log::display("asset", reference.asset_uuid.to_string()));
        return holdkit::Err{DbError(db_error::AssetMissing{reference.asset_uuid})};
    }
    models::Asset asset = std::move(*found_asset);
    touch(asset);

    HOLD_DEBUG(kServiceTarget, "Transformation Uuid",
               log::display("transformation", reference.transformation_uuid.to_string()));
    models::Transformation transformation = models::convert::transformation_from_proto(message);

    const holdkit::Uuid nil{};
    const models::SnapshotKey default_key{asset.key, nil};
    std::optional<models::SnapshotKey> removed_default;
    models::Snapshot snapshot;
    // The reference shows the default snapshot, so it moves to a new snapshot under the
    // transformation's own key. The default is removed only when no other reference shows it. For
    // example, when references A and B both show (asset, nil), applying a transformation to A
    // finds B and keeps the default.
    if (reference.transformation_uuid == nil) {
        HOLD_TRY(sharing, references_showing({default_key}));
        const bool others = std::any_of(sharing.begin(), sharing.end(),
                                        [&](const models::Reference& r) { return !(r.key == reference.key); });
        snapshot = models::Snapshot::create(models::SnapshotKey{asset.key, transformation.key});
        if (!others) removed_default = default_key;
    } else {
        // A reference that already has a transformation keeps its key, so the stored
        // transformation is overwritten with the message's content. The existing snapshot is
        // rescheduled with its tries reset.
        transformation.key = reference.transformation_uuid;
        const models::SnapshotKey key{asset.key, reference.transformation_uuid};
        HOLD_TRY(existing, get_snapshot(key));
        if (!existing) {
            HOLD_INFO(kServiceTarget, "Snapshot was not found. Creating a new one.",
                      log::display("reference", reference_key.to_string()),
                      log::display("asset", asset.key.to_string()), log::debug("snapshot", key));
            snapshot = models::Snapshot::create(key);
        } else {
            snapshot = std::move(*existing);
            snapshot.state = models::SnapshotState::Scheduled;
            snapshot.num_tries = 0;
        }
    }
    reference.transformation_uuid = transformation.key;

    HOLD_TRY_VOID(gateway_.store_transformation_batch(transformation, reference, snapshot, removed_default));
    indexed(reference);
    HOLD_DEBUG(kServiceTarget, "Successfully applied transformation",
               log::display("Reference", reference.key.to_string()), log::display("Asset", asset.key.to_string()),
               log::display("Transformation", transformation.key.to_string()),
               log::debug("Snapshot", snapshot.key()));
    return AppliedTransformation{std::move(asset), std::move(transformation), removed_default};
}

holdkit::Result<RemovedReferences, DbError> DbService::remove_references(const std::vector<holdkit::Uuid>& keys,
                                                                         bool purge) {
    // Keys without a stored reference are ignored.
    HOLD_TRY(found, gateway_.get_many_records<models::Reference>(keys));
    std::vector<models::Reference> references;
    for (auto& reference : found) {
        if (reference) references.push_back(std::move(*reference));
    }

    RemovedReferences removed;
    if (!purge) {
        // Collects the snapshot pairs of the removed references. Once pairs still shown elsewhere
        // are dropped, the rest are removed together with their transformation ids, the nil id
        // included when a default pair goes.
        std::set<models::SnapshotKey> pairs;
        for (const auto& r : references) {
            removed.references.insert(r.key);
            pairs.insert(models::SnapshotKey{r.asset_uuid, r.transformation_uuid});
        }
        HOLD_TRY(showing, references_showing(pairs));
        // A snapshot still shown by a reference that stays is kept.
        for (const auto& r : showing) {
            if (!removed.references.contains(r.key)) {
                pairs.erase(models::SnapshotKey{r.asset_uuid, r.transformation_uuid});
            }
        }
        std::set<holdkit::Uuid> transformations;
        for (const auto& pair : pairs) transformations.insert(pair.transformation_uuid);
        HOLD_TRY_VOID(gateway_.remove_records_batch(removed.references, pairs, transformations));
        unindexed(removed.references);
        removed.snapshots = std::move(pairs);
        return removed;
    }

    // Purging removes everything under the references' assets: every reference of those assets,
    // every snapshot of them, their transformations and the assets themselves.
    std::set<holdkit::Uuid> assets;
    for (const auto& r : references) assets.insert(r.asset_uuid);
    HOLD_TRY(of_assets, references_of_assets(assets));
    HOLD_TRY(all, gateway_.list_records(scan::AllSnapshots{}));
    std::set<holdkit::Uuid> transformations;
    for (const auto& r : of_assets) {
        removed.references.insert(r.key);
        transformations.insert(r.transformation_uuid);
    }
    for (const auto& s : all) {
        if (!assets.contains(s.asset_uuid)) continue;
        removed.snapshots.insert(s.key());
        transformations.insert(s.transformation_uuid);
    }
    HOLD_TRY_VOID(gateway_.batch_delete_records(removed.references, removed.snapshots, transformations, assets));
    unindexed(removed.references);
    // Erased assets leave the path index so that lookups by path no longer find them.
    if (path_index_) {
        for (const auto& asset : assets) path_index_->erase(asset);
    }
    return removed;
}

#undef HOLD_TRY
#undef HOLD_TRY_VOID

}  // namespace mediahold::db
