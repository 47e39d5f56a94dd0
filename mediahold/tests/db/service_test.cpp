#include "db/service.hpp"

#include "db_test_support.hpp"
#include "holdkit/logging/capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
using models::Reference;
using models::Snapshot;
using models::SnapshotKey;
using models::SnapshotState;
using models::Transformation;

Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

const Uuid kR1 = uuid("a1000000-0000-4000-8000-000000000001");
const Uuid kR2 = uuid("a2000000-0000-4000-8000-000000000002");
const Uuid kR3 = uuid("a3000000-0000-4000-8000-000000000003");
const Uuid kR4 = uuid("a4000000-0000-4000-8000-000000000004");
const Uuid kNil = Uuid::nil();
const std::string kPath = "/show/Media/Assets/clip one.mov";

helper::snapshot::Transformation look(float position, std::uint32_t width = 320) {
    helper::snapshot::Transformation t;
    t.position = position;
    t.width = width;
    t.height = 180;
    t.flip_vertically = true;
    return t;
}

class ServiceTest : public testing::Test {
protected:
    ServiceTest() { reopen(); }

    void reopen() {
        service_.reset();
        auto gateway = DbGateway::open_database(dir_.path() / "Database");
        if (!gateway) throw std::runtime_error(gateway.error().display());
        service_.emplace(std::move(*gateway));
    }
    DbService& db() { return *service_; }
    DbGateway& store() { return service_->gateway(); }

    template <class Record>
    std::optional<Record> stored(const RecordId<Record>& id) {
        return store().get_record<Record>(id).value();
    }
    std::size_t count_assets() { return store().list_records(scan::AllAssets{})->size(); }
    std::size_t count_snapshots() { return store().list_records(scan::AllSnapshots{})->size(); }
    std::size_t count_references() { return store().list_records(scan::AllReferences{})->size(); }

    AddedReference add(const Uuid& key, const std::string& url = kPath) {
        auto added = db().add_reference(key, url);
        if (!added) throw std::runtime_error(added.error().display());
        return std::move(*added);
    }
    AppliedTransformation apply(const Uuid& key, const helper::snapshot::Transformation& message) {
        auto applied = db().apply_transformation(key, message);
        if (!applied) throw std::runtime_error(applied.error().display());
        return std::move(*applied);
    }

    test::FakeClock clock_{1000};
    test::TempDir dir_;
    std::optional<DbService> service_;
};

// ---- add_reference ----

TEST_F(ServiceTest, AddIntoAnEmptyWorkspaceCreatesAssetSnapshotAndReference) {
    const auto added = add(kR1);
    EXPECT_TRUE(added.asset_created);
    EXPECT_TRUE(added.snapshot_created);
    EXPECT_EQ(added.asset.url, kPath);
    EXPECT_FALSE(added.asset.width);
    EXPECT_EQ(added.asset.date_created, 1000u);
    EXPECT_EQ(added.asset.date_last_accessed, 1000u);
    EXPECT_EQ(added.snapshot.key(), (SnapshotKey{added.asset.key, kNil}));
    EXPECT_EQ(added.snapshot.state, SnapshotState::Scheduled);
    EXPECT_EQ(added.reference, (Reference{kR1, added.asset.key, kNil}));
    EXPECT_EQ(stored<Asset>(added.asset.key), added.asset);
    EXPECT_EQ(stored<Snapshot>(added.snapshot.key()), added.snapshot);
    EXPECT_EQ(stored<Reference>(kR1), added.reference);
}

TEST_F(ServiceTest, ASecondAddForThePathReusesAssetAndSnapshotInAnyState) {
    const auto first = add(kR1);
    Snapshot finished = first.snapshot;
    finished.state = SnapshotState::Failed;
    finished.num_tries = 3;
    ASSERT_TRUE(store().put_record(finished));

    clock_.set(2000);
    const auto second = add(kR2);
    EXPECT_FALSE(second.asset_created);
    EXPECT_FALSE(second.snapshot_created);
    EXPECT_EQ(second.asset.key, first.asset.key);
    EXPECT_EQ(second.asset.date_last_accessed, 2000u);  // touched
    EXPECT_EQ(second.asset.date_modified, 1000u);
    Snapshot expected = finished;
    expected.date_last_accessed = 2000;
    EXPECT_EQ(second.snapshot, expected);
    EXPECT_EQ(stored<Snapshot>(expected.key()), expected);
    EXPECT_EQ(stored<Asset>(first.asset.key)->date_last_accessed, 2000u);
    EXPECT_EQ(count_assets(), 1u);
    EXPECT_EQ(count_snapshots(), 1u);
}

TEST_F(ServiceTest, AddWithAStoredKeyFailsAndWritesNothing) {
    const auto first = add(kR1);
    auto again = db().add_reference(kR1, "/other.mov");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), DbError(db_error::ReferenceAlreadyExists{first.reference}));
    EXPECT_EQ(count_assets(), 1u);
}

TEST_F(ServiceTest, AddMatchesPathsByComponentsAndKeepsTheStoredText) {
    const auto first = add(kR1, "/show/Media/Assets/a.mov");
    struct Case {
        std::string url;
        bool same_asset;
    };
    const Case cases[] = {
        {"/show/Media/Assets/a.mov/", true},
        {"/show//Media/./Assets/a.mov", true},
        {"/show/Media/Assets/A.mov", false},
        {"show/Media/Assets/a.mov", false},
        {"/show/Media/Assets\\a.mov", false},
    };
    Uuid key = kR2;
    for (const auto& c : cases) {
        key = Uuid::new_v4();
        const auto added = add(key, c.url);
        EXPECT_EQ(added.asset.key == first.asset.key, c.same_asset) << c.url;
        if (c.same_asset) {
            EXPECT_EQ(added.asset.url, "/show/Media/Assets/a.mov");
        }
    }
}

TEST_F(ServiceTest, TwoAssetsWithEqualPathsAreBothTouchedAndTheLowerKeyIsUsed) {
    Asset low, high;
    low.key = uuid("01000000-0000-4000-8000-000000000000");
    low.url = "/m/a.mov";
    high.key = uuid("f1000000-0000-4000-8000-000000000000");
    high.url = "/m//a.mov";
    ASSERT_TRUE(store().put_record(high));
    ASSERT_TRUE(store().put_record(low));
    clock_.set(3000);
    const auto added = add(kR1, "/m/a.mov");
    EXPECT_EQ(added.asset.key, low.key);
    EXPECT_EQ(stored<Asset>(low.key)->date_last_accessed, 3000u);
    EXPECT_EQ(stored<Asset>(high.key)->date_last_accessed, 3000u);
    EXPECT_TRUE(added.snapshot_created);
}

TEST_F(ServiceTest, AddAfterTheLastReferenceWasRemovedMakesANewDefaultSnapshot) {
    const auto first = add(kR1);
    ASSERT_TRUE(db().remove_references({kR1}, false));
    EXPECT_FALSE(stored<Snapshot>(first.snapshot.key()));
    const auto second = add(kR2);
    EXPECT_FALSE(second.asset_created);
    EXPECT_TRUE(second.snapshot_created);
    EXPECT_EQ(second.asset.key, first.asset.key);
    EXPECT_TRUE(stored<Snapshot>(first.snapshot.key()));
}

TEST_F(ServiceTest, AssetLookupFollowsUrlChangesAndPurges) {
    const auto first = add(kR1, "/m/old.mov");
    // A generation result moves the asset to the path the generator reported.
    Asset moved = first.asset;
    moved.url = "/m/new.mov";
    moved.width = 640;
    ASSERT_TRUE(db().handle_store_generated(moved, "/t/x.jpg", std::nullopt));
    EXPECT_EQ(add(kR2, "/m/new.mov").asset.key, first.asset.key);
    EXPECT_TRUE(add(kR3, "/m/old.mov").asset_created);

    ASSERT_TRUE(db().remove_references({kR2}, true));
    EXPECT_FALSE(stored<Asset>(first.asset.key));
    EXPECT_EQ(*db().handle_assets_by_url("/m/new.mov"), std::nullopt);
    EXPECT_TRUE(add(kR4, "/m/new.mov").asset_created);
}

TEST_F(ServiceTest, AForeignKeyFailsAddLikeTheAssetScan) {
    add(kR1);
    service_.reset();
    {
        test::RawDb raw(dir_.path() / "Database");
        raw.put("\xC3", "x");
    }
    reopen();
    auto added = db().add_reference(kR2, kPath);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), DbError(db_error::InvalidKey{Utf8Error{0, std::nullopt}}));
    EXPECT_EQ(added.error().display(), "Can't deserealize key incomplete utf-8 byte sequence from index 0");
}

// ---- duplicate_reference ----

TEST_F(ServiceTest, DuplicateCopiesTheTargetsAndReplacesAnExistingDest) {
    const auto a = add(kR1, "/m/a.mov");
    const auto b = add(kR2, "/m/b.mov");
    const auto applied = apply(kR1, look(1.5f));
    ASSERT_TRUE(db().duplicate_reference(kR1, kR2));
    EXPECT_EQ(stored<Reference>(kR2), (Reference{kR2, a.asset.key, applied.transformation.key}));
    ASSERT_TRUE(db().duplicate_reference(kR1, kR3));
    EXPECT_EQ(stored<Reference>(kR3), (Reference{kR3, a.asset.key, applied.transformation.key}));
    EXPECT_TRUE(stored<Asset>(b.asset.key));

    auto missing = db().duplicate_reference(kR4, Uuid::new_v4());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DbError(db_error::SourceReferenceMissing{kR4}));
    EXPECT_EQ(count_references(), 3u);
}

// ---- apply_transformation ----

TEST_F(ServiceTest, ApplyingTwiceRewritesOneRecordAndResetsOneSnapshot) {
    const auto added = add(kR1);
    const auto first = apply(kR1, look(0.5f));
    EXPECT_EQ(first.removed_snapshot, (SnapshotKey{added.asset.key, kNil}));
    EXPECT_FALSE(stored<Snapshot>(SnapshotKey{added.asset.key, kNil}));
    const SnapshotKey transformed{added.asset.key, first.transformation.key};
    Snapshot done = *stored<Snapshot>(transformed);
    done.state = SnapshotState::Finished;
    done.url = "/t/done.jpg";
    done.num_tries = 2;
    ASSERT_TRUE(store().put_record(done));

    clock_.set(5000);
    const auto second = apply(kR1, look(2.0f, 640));
    EXPECT_EQ(second.transformation.key, first.transformation.key);
    EXPECT_EQ(second.transformation.width, 640u);
    EXPECT_EQ(second.transformation.date_created, 5000u);
    EXPECT_FALSE(second.removed_snapshot);
    EXPECT_EQ(stored<Transformation>(first.transformation.key), second.transformation);
    const Snapshot reset = *stored<Snapshot>(transformed);
    EXPECT_EQ(reset.state, SnapshotState::Scheduled);
    EXPECT_EQ(reset.num_tries, 0);
    EXPECT_EQ(reset.url, "/t/done.jpg");
    EXPECT_EQ(count_snapshots(), 1u);
    EXPECT_EQ(stored<Reference>(kR1)->transformation_uuid, first.transformation.key);
}

TEST_F(ServiceTest, ApplyingToOneOfTwoReferencesKeepsTheSharedDefaultSnapshot) {
    const auto added = add(kR1);
    add(kR2);
    const SnapshotKey default_key{added.asset.key, kNil};
    const auto first = apply(kR1, look(1));
    EXPECT_FALSE(first.removed_snapshot);
    EXPECT_TRUE(stored<Snapshot>(default_key));
    const auto second = apply(kR2, look(2));
    EXPECT_EQ(second.removed_snapshot, default_key);
    EXPECT_FALSE(stored<Snapshot>(default_key));
    EXPECT_NE(first.transformation.key, second.transformation.key);
    EXPECT_EQ(count_snapshots(), 2u);
}

TEST_F(ServiceTest, ApplyingToADuplicateOfATransformedReferenceChangesBoth) {
    add(kR1);
    const auto first = apply(kR1, look(1));
    ASSERT_TRUE(db().duplicate_reference(kR1, kR2));
    const auto second = apply(kR2, look(7, 99));
    EXPECT_EQ(second.transformation.key, first.transformation.key);
    EXPECT_EQ(stored<Transformation>(first.transformation.key)->width, 99u);
    EXPECT_EQ(stored<Reference>(kR1)->transformation_uuid, stored<Reference>(kR2)->transformation_uuid);
}

TEST_F(ServiceTest, ApplyRecreatesAMissingTransformedSnapshot) {
    const auto added = add(kR1);
    const auto first = apply(kR1, look(1));
    const SnapshotKey key{added.asset.key, first.transformation.key};
    ASSERT_TRUE(store().remove_records_batch({}, {key}, {}));
    holdkit::log::CaptureSink logs;
    apply(kR1, look(2));
    EXPECT_EQ(stored<Snapshot>(key)->state, SnapshotState::Scheduled);
    auto info = logs.find("Snapshot was not found. Creating a new one.");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->target, "mediahold::db::service");
}

TEST_F(ServiceTest, ApplyFailsForAMissingReferenceOrAsset) {
    holdkit::log::CaptureSink logs;
    auto missing = db().apply_transformation(kR1, look(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DbError(db_error::SourceReferenceMissing{kR1}));
    EXPECT_TRUE(logs.find("Reference with uuid was not found", holdkit::log::Level::Debug));

    const Uuid ghost = uuid("0f000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(store().put_record(Reference{kR2, ghost, kNil}));
    auto orphan = db().apply_transformation(kR2, look(1));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().display(), "Asset missing: 0f000000-0000-4000-8000-000000000000");
    EXPECT_TRUE(logs.find("Asset was not found", holdkit::log::Level::Debug));
    EXPECT_EQ(count_snapshots(), 0u);
}

// ---- remove_references ----

TEST_F(ServiceTest, RemovingWithoutPurgeKeepsWhatAnotherReferenceStillShows) {
    const auto added = add(kR1);
    const auto applied = apply(kR1, look(1));
    ASSERT_TRUE(db().duplicate_reference(kR1, kR2));
    const SnapshotKey shared{added.asset.key, applied.transformation.key};

    auto one = db().remove_references({kR1}, false);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->references, std::set<Uuid>{kR1});
    EXPECT_TRUE(one->snapshots.empty());
    EXPECT_TRUE(stored<Snapshot>(shared));

    auto both = db().remove_references({kR2, kR4}, false);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->references, std::set<Uuid>{kR2});
    EXPECT_EQ(both->snapshots, std::set<SnapshotKey>{shared});
    EXPECT_FALSE(stored<Snapshot>(shared));
    EXPECT_FALSE(stored<Transformation>(applied.transformation.key));
    EXPECT_TRUE(stored<Asset>(added.asset.key));
}

TEST_F(ServiceTest, PurgingOneReferenceRemovesEverythingOfItsAsset) {
    const auto added = add(kR1);
    add(kR2);
    add(kR3);
    const auto applied = apply(kR2, look(1));
    const auto other = add(kR4, "/m/other.mov");

    auto removed = db().remove_references({kR1}, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->references, (std::set<Uuid>{kR1, kR2, kR3}));
    EXPECT_EQ(removed->snapshots, (std::set<SnapshotKey>{{added.asset.key, kNil},
                                                         {added.asset.key, applied.transformation.key}}));
    EXPECT_FALSE(stored<Asset>(added.asset.key));
    EXPECT_FALSE(stored<Transformation>(applied.transformation.key));
    EXPECT_EQ(count_references(), 1u);
    EXPECT_EQ(count_snapshots(), 1u);
    EXPECT_TRUE(stored<Asset>(other.asset.key));
}

TEST_F(ServiceTest, RemovingNothingOrUnknownKeysDeletesNothing) {
    add(kR1);
    for (bool purge : {false, true}) {
        for (const auto& keys : {std::vector<Uuid>{}, std::vector<Uuid>{kR2, kR3}}) {
            auto removed = db().remove_references(keys, purge);
            ASSERT_TRUE(removed);
            EXPECT_TRUE(removed->references.empty());
            EXPECT_TRUE(removed->snapshots.empty());
        }
    }
    EXPECT_EQ(count_references(), 1u);
    EXPECT_EQ(count_snapshots(), 1u);
}

// ---- fetch and lookup ----

TEST_F(ServiceTest, FetchAllListsEverythingAndTouchesAssetsAndSnapshots) {
    holdkit::log::CaptureSink logs;
    auto empty = db().handle_fetch_all();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->references.empty() && empty->assets.empty() && empty->snapshots.empty());
    auto counted = logs.find("Fetched references, assets, and snapshots.");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->target, "mediahold::db::actor");
    EXPECT_EQ(counted->field("num_references"), "0");
    EXPECT_EQ(*db().handle_assets_by_url(kPath), std::nullopt);

    add(kR2, "/m/b.mov");
    add(kR1, "/m/a.mov");
    clock_.set(9000);
    auto all = db().handle_fetch_all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->references.size(), 2u);
    EXPECT_EQ(all->references[0].key, kR1);
    ASSERT_EQ(all->assets.size(), 2u);
    EXPECT_LT(all->assets[0].key, all->assets[1].key);
    for (const auto& asset : all->assets) {
        EXPECT_EQ(asset.date_last_accessed, 9000u);
        EXPECT_EQ(stored<Asset>(asset.key), asset);
    }
    ASSERT_EQ(all->snapshots.size(), 2u);
    for (const auto& snapshot : all->snapshots) EXPECT_EQ(stored<Snapshot>(snapshot.key())->date_last_accessed, 9000u);
    EXPECT_EQ(logs.count("Fetched references, assets, and snapshots."), 2u);
}

TEST_F(ServiceTest, AFetchWhoseSnapshotScanFailsStillTouchesTheAssets) {
    const auto added = add(kR1);
    service_.reset();
    {
        test::RawDb raw(dir_.path() / "Database");
        raw.put(record_key<Snapshot>(added.snapshot.key()), "[]");
    }
    reopen();
    clock_.set(8000);
    auto fetched = db().handle_fetch_all();
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().is<db_error::Serialize>());
    EXPECT_EQ(stored<Asset>(added.asset.key)->date_last_accessed, 8000u);
}

// ---- store_generated ----

TEST_F(ServiceTest, StoringResultsMovesStateAndCountsFailuresModulo256) {
    const auto added = add(kR1);
    const SnapshotKey key = added.snapshot.key();
    auto set_snapshot = [&](SnapshotState state, std::uint8_t tries, std::optional<std::string> url) {
        Snapshot s = *stored<Snapshot>(key);
        s.state = state;
        s.num_tries = tries;
        s.url = std::move(url);
        ASSERT_TRUE(store().put_record(s));
    };
    struct Case {
        SnapshotState state;
        std::uint8_t tries;
        std::optional<std::string> old_url;
        std::optional<std::string> result_url;
        SnapshotState new_state;
        std::uint8_t new_tries;
        std::optional<std::string> new_url;
    };
    const Case cases[] = {
        {SnapshotState::Failed, 2, std::nullopt, "/t/new.jpg", SnapshotState::Finished, 2, "/t/new.jpg"},
        {SnapshotState::Failed, 255, std::nullopt, std::nullopt, SnapshotState::Failed, 0, std::nullopt},
        {SnapshotState::Finished, 0, "/t/old.jpg", std::nullopt, SnapshotState::Failed, 1, "/t/old.jpg"},
        {SnapshotState::Scheduled, 0, "/t/old.jpg", "/t/new.jpg", SnapshotState::Finished, 0, "/t/new.jpg"},
    };
    for (const auto& c : cases) {
        set_snapshot(c.state, c.tries, c.old_url);
        clock_.advance();
        auto result = db().handle_store_generated(*stored<Asset>(added.asset.key), c.result_url, std::nullopt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->snapshot.state, c.new_state);
        EXPECT_EQ(result->snapshot.num_tries, c.new_tries);
        EXPECT_EQ(result->snapshot.url, c.new_url);
        EXPECT_EQ(result->snapshot.date_modified, clock_.now());
        EXPECT_EQ(stored<Snapshot>(key), result->snapshot);
        EXPECT_EQ(result->references, std::vector<Reference>{added.reference});
    }
}

TEST_F(ServiceTest, StoreGeneratedWritesTheAssetOnlyWhenItDiffers) {
    const auto added = add(kR1);
    clock_.set(4000);
    // Equal to the stored one: the asset is not rewritten (its date_modified stays).
    const Asset same = *stored<Asset>(added.asset.key);
    auto unchanged = db().handle_store_generated(same, "/t/a.jpg", std::nullopt);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->asset.date_modified, same.date_modified);
    EXPECT_EQ(stored<Asset>(added.asset.key)->date_modified, same.date_modified);

    clock_.set(4100);
    Asset wider = *stored<Asset>(added.asset.key);
    wider.width = 1920;
    auto changed = db().handle_store_generated(wider, "/t/a.jpg", std::nullopt);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->asset.date_modified, 4100u);
    EXPECT_EQ(stored<Asset>(added.asset.key), changed->asset);

    // A NaN frame rate never compares equal, so such an asset is written every time.
    Asset odd = *stored<Asset>(added.asset.key);
    const Asset plain = odd;
    EXPECT_TRUE(assets_equal(plain, Asset(plain)));
    odd.fps = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(assets_equal(odd, Asset(odd)));
    for (const std::uint64_t now : {4200u, 4300u}) {
        clock_.set(now);
        auto written = db().handle_store_generated(odd, "/t/a.jpg", std::nullopt);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->asset.date_modified, now);
        EXPECT_EQ(stored<Asset>(added.asset.key)->date_modified, now);
        odd.date_modified = now;
    }
}

TEST_F(ServiceTest, StoreGeneratedForAMissingSnapshotFailsAndWritesNothing) {
    const auto added = add(kR1);
    const Uuid gone = uuid("7e000000-0000-4000-8000-000000000000");
    Asset changed = added.asset;
    changed.width = 5;
    auto result = db().handle_store_generated(changed, "/t/x.jpg", gone);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Snapshot missing: (" + added.asset.key.to_string() +
                                            ", 7e000000-0000-4000-8000-000000000000)");
    EXPECT_FALSE(stored<Asset>(added.asset.key)->width);
}

// ---- reset after a media change ----

TEST_F(ServiceTest, ResetSetsEverySnapshotOfTheAssetBackAndNamesEachTransformation) {
    const auto added = add(kR1);
    add(kR2);
    add(kR3);
    const auto t1 = apply(kR2, look(1));
    const auto t2 = apply(kR3, look(2));
    const auto other = add(kR4, "/m/other.mov");
    const auto before = store().list_records(scan::AllSnapshots{}).value();
    for (const auto& s : before) {
        Snapshot done = s;
        done.state = SnapshotState::Failed;
        done.num_tries = 4;
        done.width = 10;
        done.url = "/t/old.jpg";
        ASSERT_TRUE(store().put_record(done));
    }
    clock_.set(7000);
    auto reset = db().handle_reset_asset_snapshots(added.asset);
    ASSERT_TRUE(reset);
    ASSERT_EQ(reset->size(), 3u);
    std::map<Uuid, std::optional<Transformation>> by_uuid;
    for (const auto& entry : *reset) by_uuid[entry.transformation_uuid] = entry.transformation;
    EXPECT_EQ(by_uuid.at(kNil), std::nullopt);
    EXPECT_EQ(by_uuid.at(t1.transformation.key)->key, t1.transformation.key);
    EXPECT_EQ(by_uuid.at(t2.transformation.key)->date_last_accessed, 7000u);
    EXPECT_EQ(reset->front().transformation_uuid, kNil);  // ordered by uuid
    const auto after = store().list_records(scan::AllSnapshots{}).value();
    ASSERT_EQ(after.size(), 4u);
    for (const auto& s : after) {
        if (s.asset_uuid == other.asset.key) {
            EXPECT_EQ(s.state, SnapshotState::Failed);
            continue;
        }
        EXPECT_EQ(s.state, SnapshotState::Scheduled);
        EXPECT_EQ(s.num_tries, 0);
        EXPECT_FALSE(s.width);
        EXPECT_EQ(s.url, "/t/old.jpg");
        EXPECT_EQ(s.date_modified, 7000u);
    }

    auto none = db().handle_reset_asset_snapshots(Asset{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(ServiceTest, ResetTellsAMissingTransformationRecordApartFromTheDefaultSnapshot) {
    const auto added = add(kR1);
    add(kR2);
    const auto t1 = apply(kR2, look(1));
    ASSERT_TRUE(store().remove_records_batch({}, {}, {t1.transformation.key}));
    auto reset = db().handle_reset_asset_snapshots(added.asset);
    ASSERT_TRUE(reset);
    ASSERT_EQ(reset->size(), 2u);
    EXPECT_EQ((*reset)[0].transformation_uuid, kNil);
    EXPECT_EQ((*reset)[1].transformation_uuid, t1.transformation.key);
    EXPECT_FALSE((*reset)[1].transformation);
}

TEST_F(ServiceTest, ResetWritesNothingWhenTheTransformationRecordsCannotBeRead) {
    const auto added = add(kR1);
    const auto t1 = apply(kR1, look(1));
    const SnapshotKey key{added.asset.key, t1.transformation.key};
    Snapshot failed = *stored<Snapshot>(key);
    failed.state = SnapshotState::Failed;
    failed.num_tries = 2;
    ASSERT_TRUE(store().put_record(failed));
    service_.reset();
    {
        test::RawDb raw(dir_.path() / "Database");
        raw.put(record_key<Transformation>(t1.transformation.key), "{\"key\":");
    }
    reopen();
    auto reset = db().handle_reset_asset_snapshots(added.asset);
    ASSERT_FALSE(reset);
    EXPECT_TRUE(reset.error().is<db_error::Serialize>());
    const Snapshot after = *stored<Snapshot>(key);
    EXPECT_EQ(after.state, SnapshotState::Failed);
    EXPECT_EQ(after.num_tries, 2);
}

// ---- start-up survey ----

TEST_F(ServiceTest, TheSurveyPicksTheSnapshotsWhoseGenerationIsDueAndListsEveryStoredOne) {
    struct Case {
        SnapshotState state;
        std::uint8_t tries;
        bool transformed;
        bool due;
    };
    // Due: never attempted since creation or the last reset, or failed with attempts to go.
    const Case cases[] = {
        {SnapshotState::Scheduled, 0, false, true},
        {SnapshotState::Scheduled, 0, true, true},
        {SnapshotState::Failed, 0, false, true},
        {SnapshotState::Failed, 1, false, true},
        {SnapshotState::Failed, 3, false, true},
        {SnapshotState::Failed, 3, true, true},
        {SnapshotState::Failed, 4, false, false},
        {SnapshotState::Failed, 4, true, false},
        {SnapshotState::Failed, 255, false, false},
        {SnapshotState::Finished, 0, false, false},
        {SnapshotState::Finished, 2, true, false},
    };
    std::vector<SnapshotKey> keys;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string reference = fmt::format("c{:07x}-0000-4000-8000-000000000000", i);
        const auto added = add(uuid(reference), "/show/Media/Assets/clip " + std::to_string(i) + ".mov");
        SnapshotKey key = added.snapshot.key();
        if (cases[i].transformed) key.transformation_uuid = apply(uuid(reference), look(1)).transformation.key;
        Snapshot snapshot = *stored<Snapshot>(key);
        snapshot.state = cases[i].state;
        snapshot.num_tries = cases[i].tries;
        ASSERT_TRUE(store().put_record(snapshot));
        keys.push_back(key);
    }

    auto survey = db().survey_snapshots();
    ASSERT_TRUE(survey) << survey.error().display();
    EXPECT_EQ(survey->stored, std::set<SnapshotKey>(keys.begin(), keys.end()));
    std::map<SnapshotKey, const ScheduledSnapshot*> picked;
    for (const ScheduledSnapshot& due : survey->scheduled) {
        picked.emplace(SnapshotKey{due.asset.key, due.transformation ? due.transformation->key : kNil}, &due);
    }
    EXPECT_EQ(picked.size(), survey->scheduled.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const auto state = holdkit::json::EnumNames<SnapshotState>::names[static_cast<std::size_t>(c.state)];
        SCOPED_TRACE(::testing::Message() << "case " << i << ": " << state << " after " << int{c.tries}
                                          << " failures" << (c.transformed ? ", transformed" : ""));
        auto found = picked.find(keys[i]);
        EXPECT_EQ(found != picked.end(), c.due);
        if (found == picked.end()) continue;
        EXPECT_EQ(found->second->asset, *stored<Asset>(keys[i].asset_uuid));
        const std::optional<Transformation> transformation =
            c.transformed ? stored<Transformation>(keys[i].transformation_uuid) : std::nullopt;
        EXPECT_EQ(found->second->transformation, transformation);
    }
}

}  // namespace
}  // namespace mediahold::db
