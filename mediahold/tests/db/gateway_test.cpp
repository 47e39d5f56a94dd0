/*
 * Tests of DbGateway against a real RocksDB folder: opening and its error texts, the key layout
 * and JSON values, reads and scans through each filter, how foreign keys, corrupt values, damaged
 * table files and refused writes fail, the one-walk listing, batch writes and deletes, settling,
 * and the spacing that ReopenBackoff gives reopens. The GatewayTest fixture gives each test its
 * own temporary folder; open() throws on failure and fill() writes seven records. Several tests
 * close the gateway in an inner scope, change the folder through test::RawDb or on disk, then
 * reopen, because a second open handle is refused by RocksDB's lock.
 */
#include "db/gateway.hpp"
#include "db/service.hpp"

#include "db_test_support.hpp"
#include "holdkit/logging/capture.hpp"

#include <gmock/gmock.h>
#include <rocksdb/write_batch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
using models::Reference;
using models::Snapshot;
using models::SnapshotKey;
using testing::HasSubstr;
using testing::StartsWith;

// Parses a fixed text with value(), so the constants below must be well-formed uuids.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

// The first hex digits differ so that key order within a kind follows this order: a1 before a2, r1
// before r2 before r3.
const Uuid kA1 = uuid("10000000-0000-4000-8000-000000000001");
const Uuid kA2 = uuid("20000000-0000-4000-8000-000000000002");
const Uuid kR1 = uuid("30000000-0000-4000-8000-000000000001");
const Uuid kR2 = uuid("40000000-0000-4000-8000-000000000002");
const Uuid kR3 = uuid("50000000-0000-4000-8000-000000000003");
const Uuid kT1 = uuid("60000000-0000-4000-8000-000000000001");

// Fixed dates of 100 make a record read back compare equal to the one built here.
Asset make_asset(const Uuid& key, std::string url) {
    Asset a;
    a.key = key;
    a.url = std::move(url);
    a.date_created = a.date_modified = a.date_last_accessed = 100;
    return a;
}

Snapshot make_snapshot(const Uuid& asset, const Uuid& transformation) {
    Snapshot s;
    s.asset_uuid = asset;
    s.transformation_uuid = transformation;
    s.date_created = s.date_modified = s.date_last_accessed = 100;
    return s;
}

// Keeps the scan's order, so comparing against a vector checks key order as well as membership.
std::vector<Uuid> keys_of(const std::vector<Reference>& refs) {
    std::vector<Uuid> keys;
    for (const auto& r : refs) keys.push_back(r.key);
    return keys;
}

class GatewayTest : public testing::Test {
protected:
    std::filesystem::path db_path() const { return dir_.path() / "meta" / "Database"; }
    // A failed open throws with the error's display text, so a test that cannot open fails with
    // that text instead of with an empty result.
    DbGateway open() {
        auto gateway = DbGateway::open_database(db_path());
        if (!gateway) throw std::runtime_error(gateway.error().display());
        return std::move(*gateway);
    }
    // Three references: r1 and r2 on (a1, nil), r3 on (a2, t1); assets a1, a2; snapshots of both pairs.
    void fill(DbGateway& db) {
        ASSERT_TRUE(db.put_record(make_asset(kA1, "/show/Media/Assets/a.mov")));
        ASSERT_TRUE(db.put_record(make_asset(kA2, "/show/Media/Assets/b.mov")));
        ASSERT_TRUE(db.put_record(make_snapshot(kA1, Uuid::nil())));
        ASSERT_TRUE(db.put_record(make_snapshot(kA2, kT1)));
        // The references are written in reverse key order (r3, r2, r1), so scans returning r1, r2,
        // r3 show key order and not insertion order.
        ASSERT_TRUE(db.put_record(Reference{kR3, kA2, kT1}));
        ASSERT_TRUE(db.put_record(Reference{kR2, kA1, Uuid::nil()}));
        ASSERT_TRUE(db.put_record(Reference{kR1, kA1, Uuid::nil()}));
    }

    // db_path() lies two folders below this one, so opening must create the parents as well.
    test::TempDir dir_;
};

TEST_F(GatewayTest, EmptyDatabaseYieldsNothing) {
    auto db = open();
    EXPECT_TRUE(db.list_records(scan::AllReferences{})->empty());
    EXPECT_TRUE(db.list_records(scan::AllAssets{})->empty());
    EXPECT_TRUE(db.list_records(scan::AllSnapshots{})->empty());
    const std::set<SnapshotKey> pairs{{kA1, Uuid::nil()}};
    EXPECT_TRUE(db.list_records(scan::ReferencesOfSnapshotKeys{pairs})->empty());
    EXPECT_TRUE(db.get_record<Asset>(kA1)->has_value() == false);
    // Two keys asked for give two slots, each empty, and not an empty vector.
    auto many = db.get_many_records<Reference>({kR1, kR2});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 2u);
    EXPECT_FALSE((*many)[0] || (*many)[1]);
}

TEST_F(GatewayTest, OpenCreatesTheFolderWithItsParentsAndStoresUncompressed) {
    holdkit::log::CaptureSink logs;
    { auto db = open(); }
    auto opening = logs.find("Opening db at path.", holdkit::log::Level::Debug);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->target, "mediahold::db::gateway");
    EXPECT_EQ(opening->field("path"), db_path().string());
    ASSERT_TRUE(std::filesystem::is_directory(db_path()));
    // The options file RocksDB keeps records how the database was opened.
    bool found_options = false;
    for (const auto& entry : std::filesystem::directory_iterator(db_path())) {
        if (!entry.path().filename().string().starts_with("OPTIONS-")) continue;
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_THAT(text, HasSubstr("compression=kNoCompression"));
        EXPECT_THAT(text, HasSubstr("info_log_level=ERROR_LEVEL"));
        found_options = true;
    }
    EXPECT_TRUE(found_options);
}

TEST_F(GatewayTest, OpenFailuresCarryTheirTexts) {
    // A folder that cannot be created: a parent is a plain file.
    std::ofstream(dir_.path() / "file") << "x";
    auto blocked = DbGateway::open_database(dir_.path() / "file" / "Database");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(),
              "Database error Error { message: \"Failed to create RocksDB directory: `Os { code: 20, kind: "
              "NotADirectory, message: \\\"Not a directory\\\" }`.\" }");

    // A path with an embedded NUL byte (three characters: a, NUL, b) cannot become a C string.
    auto with_nul = DbGateway::open_database(dir_.path() / std::string("a\0b", 3));
    ASSERT_FALSE(with_nul);
    EXPECT_THAT(with_nul.error().display(), HasSubstr("Failed to convert path to CString: "));

    // RocksDB's own text when the database is held by another open handle.
    auto first = open();
    // The first handle is still open here, so RocksDB's LOCK file refuses the second.
    auto second = DbGateway::open_database(db_path());
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().is<db_error::RocksDB>());
    EXPECT_THAT(second.error().display(), StartsWith("Database error Error { message: \"IO error: "));
    EXPECT_THAT(second.error().display(), HasSubstr("LOCK"));
}

TEST_F(GatewayTest, KeysAreTypePathColonIdAndValuesTheCompactJson) {
    {
        auto db = open();
        fill(db);
    }
    // The gateway closed at the end of the scope above; RawDb opens the same folder and would be
    // refused while it was open.
    test::RawDb raw(db_path());
    const auto entries = raw.all();
    // Seven entries: two assets, two snapshots and three references, all that fill() writes.
    EXPECT_EQ(entries.size(), 7u);
    const std::string asset_key = "mediahold::db::models::asset::Asset:10000000-0000-4000-8000-000000000001";
    ASSERT_TRUE(entries.contains(asset_key));
    EXPECT_EQ(entries.at(asset_key), models::record_to_json(make_asset(kA1, "/show/Media/Assets/a.mov")).value());
    EXPECT_TRUE(entries.contains("mediahold::db::models::reference::Reference:30000000-0000-4000-8000-000000000001"));
    // The default snapshot's key ends in the nil uuid.
    EXPECT_TRUE(entries.contains("mediahold::db::models::snapshot::Snapshot:10000000-0000-4000-8000-000000000001-"
                                 "00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(record_key<Snapshot>(SnapshotKey{kA2, kT1}),
              "mediahold::db::models::snapshot::Snapshot:20000000-0000-4000-8000-000000000002-"
              "60000000-0000-4000-8000-000000000001");
}

TEST_F(GatewayTest, ReadsAndScansReturnRecordsInKeyOrderThroughEachFilter) {
    auto db = open();
    fill(db);
    EXPECT_EQ(**db.get_record<Asset>(kA2), make_asset(kA2, "/show/Media/Assets/b.mov"));
    EXPECT_EQ(**db.get_record<Snapshot>(SnapshotKey{kA2, kT1}), make_snapshot(kA2, kT1));

    // Results come back in request order; kA1 names an asset, not a reference, so its slot is
    // empty.
    auto many = db.get_many_records<Reference>({kR3, kA1, kR1});
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 3u);
    EXPECT_EQ((*many)[0], (Reference{kR3, kA2, kT1}));
    EXPECT_FALSE((*many)[1]);
    EXPECT_EQ((*many)[2], (Reference{kR1, kA1, Uuid::nil()}));

    EXPECT_EQ(keys_of(*db.list_records(scan::AllReferences{})), (std::vector<Uuid>{kR1, kR2, kR3}));
    EXPECT_EQ(db.list_records(scan::AllAssets{})->size(), 2u);
    EXPECT_EQ(db.list_records(scan::AllSnapshots{})->front().asset_uuid, kA1);

    const std::set<SnapshotKey> default_pair{{kA1, Uuid::nil()}};
    EXPECT_EQ(keys_of(*db.list_records(scan::ReferencesOfSnapshotKeys{default_pair})), (std::vector<Uuid>{kR1, kR2}));
    EXPECT_EQ(keys_of(*db.list_records(scan::ReferencesOfSnapshot{kA2, kT1})), (std::vector<Uuid>{kR3}));
    // The right asset with another transformation matches no reference.
    EXPECT_TRUE(db.list_records(scan::ReferencesOfSnapshot{kA2, Uuid::nil()})->empty());
    const std::set<Uuid> assets{kA2};
    EXPECT_EQ(keys_of(*db.list_records(scan::ReferencesOfAssets{assets})), (std::vector<Uuid>{kR3}));
}

TEST_F(GatewayTest, AForeignKeyThatIsNotUtf8FailsEveryScanButNotReadsById) {
    {
        auto db = open();
        fill(db);
    }
    {
        test::RawDb raw(db_path());
        // This key sorts after every record key ('z' after 'm'), yet every scan below still fails,
        // while reads by id, which look up a single key, succeed.
        raw.put("zzz\x80tail", "whatever");
    }
    auto db = open();
    // Index 3 is the 0x80 byte right after "zzz", a one-byte sequence that is not valid UTF-8.
    const DbError expected = db_error::InvalidKey{Utf8Error{3, 1}};
    EXPECT_EQ(db.list_records(scan::AllReferences{}).error(), expected);
    EXPECT_EQ(db.list_records(scan::AllAssets{}).error(), expected);
    EXPECT_EQ(db.list_records(scan::AllSnapshots{}).error(), expected);
    const std::set<Uuid> assets{kA1};
    EXPECT_EQ(db.list_records(scan::ReferencesOfAssets{assets}).error(), expected);
    EXPECT_EQ(expected.display(), "Can't deserealize key invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_TRUE(db.get_record<Asset>(kA1)->has_value());
    EXPECT_TRUE(db.get_record<Reference>(kR1)->has_value());
}

TEST_F(GatewayTest, ACorruptAssetValueFailsAssetReadsOnly) {
    {
        auto db = open();
        fill(db);
    }
    {
        test::RawDb raw(db_path());
        // The JSON stops after "url":, so decoding fails; only reads of assets meet it, and a1 is
        // still read by id.
        raw.put(record_key<Asset>(kA2), R"({"key":"20000000-0000-4000-8000-000000000002","url":)");
    }
    auto db = open();
    auto assets = db.list_records(scan::AllAssets{});
    ASSERT_FALSE(assets);
    ASSERT_TRUE(assets.error().is<db_error::Serialize>());
    EXPECT_THAT(assets.error().display(), StartsWith("Serialization error Error(\""));
    EXPECT_THAT(assets.error().display(), HasSubstr("line: 1, column: "));
    EXPECT_TRUE(db.get_record<Asset>(kA2).error().is<db_error::Serialize>());
    EXPECT_TRUE(db.get_record<Asset>(kA1));
    EXPECT_EQ(db.list_records(scan::AllReferences{})->size(), 3u);
    EXPECT_EQ(db.list_records(scan::AllSnapshots{})->size(), 2u);
}

// A table file whose bytes went bad on disk: every read that reaches it fails with RocksDB's own text,
// and reads by id log it.
TEST_F(GatewayTest, ReadsOfADamagedTableFileFailWithRocksDbErrors) {
    {
        auto db = open();
        fill(db);
    }
    {
        test::RawDb raw(db_path());
        // The flush moves the records into a .sst file, so there is a table file to damage below.
        raw.flush();
    }
    int damaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(db_path())) {
        if (entry.path().extension() != ".sst") continue;
        // The data blocks come first; the footer and index at the end stay intact, so opening works.
        std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        // 32 bytes of 0xa5 written at offset 16 land in the first data block.
        file.seekp(16);
        const std::string garbage(32, '\xa5');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        ASSERT_TRUE(file.good());
        ++damaged;
    }
    ASSERT_GT(damaged, 0);

    auto db = open();
    // The sink starts after the open, so the log it finds comes from the read.
    holdkit::log::CaptureSink logs;
    auto one = db.get_record<Asset>(kA1);
    ASSERT_FALSE(one);
    ASSERT_TRUE(one.error().is<db_error::RocksDB>());
    EXPECT_THAT(one.error().display(), StartsWith("Database error Error { message: \"Corruption: "));
    auto logged = logs.find("Error reading from RocksDB.", holdkit::log::Level::Error);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->target, "mediahold::db::gateway");
    EXPECT_THAT(logged->field("err").value_or(""), StartsWith("Corruption: "));

    auto many = db.get_many_records<Reference>({kR1, kR2});
    ASSERT_FALSE(many);
    EXPECT_TRUE(many.error().is<db_error::RocksDB>());
    auto scanned = db.list_records(scan::AllReferences{});
    ASSERT_FALSE(scanned);
    EXPECT_THAT(scanned.error().display(), StartsWith("Database error Error { message: \"Corruption: "));
}

// Writes that the file system refuses (here: a file-size limit, which binds root as well) fail with
// RocksDB's text, and the failed record is not stored. Runs in a child: the limit and the database's
// stopped state stay there.
TEST_F(GatewayTest, WritesTheFileSystemRefusesFailWithRocksDbErrors) {
    // Each step that goes wrong exits the child with its own code, and the parent expects Done.
    enum Step { Opened = 1, PutFailed, PutText, BatchFailed, NothingStored, StillReadable, Done };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto db = DbGateway::open_database(db_path());
        if (!db) ::_exit(Opened);
        // This record goes in before the limit is set and is read again at the end.
        if (!db->put_record(make_asset(kA1, "/show/Media/Assets/a.mov"))) ::_exit(Opened);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(Opened);

        // A 256 KiB url makes one record larger than the 64 KiB limit.
        const Asset too_big = make_asset(kA2, "/show/Media/Assets/" + std::string(256 * 1024, 'b') + ".mov");
        auto put = db->put_record(too_big);
        if (put) ::_exit(PutFailed);
        const std::string text = put.error().display();
        if (!put.error().is<db_error::RocksDB>() || !text.starts_with("Database error Error { message: \"IO error: ") ||
            text.find("File too large") == std::string::npos)
            ::_exit(PutText);
        RecordBatch batch;
        // The batch pairs a small reference with the oversized asset; it fails as one write, so
        // the reference must be absent too.
        if (!batch.put(Reference{kR1, kA1, Uuid::nil()}) || !batch.put(too_big)) ::_exit(BatchFailed);
        auto written = db->write(batch);
        if (written || !written.error().is<db_error::RocksDB>()) ::_exit(BatchFailed);
        auto absent = db->get_record<Asset>(kA2);
        // A read of an absent record succeeds with no value, which is what this checks.
        if (!absent || absent->has_value()) ::_exit(NothingStored);
        auto reference = db->get_record<Reference>(kR1);
        if (!reference || reference->has_value()) ::_exit(NothingStored);
        auto earlier = db->get_record<Asset>(kA1);
        if (!earlier || !earlier->has_value()) ::_exit(StillReadable);
        ::_exit(Done);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The raw status is printed if the child did not exit normally, for example if a signal killed
    // it.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), Done);
}

TEST_F(GatewayTest, OneWalkListsWhatTheScansByKindListAndGivesWayOnAnyFailure) {
    auto db = open();
    fill(db);
    // A Transformation is a kind the walk does not list; it must not end up in any of the three
    // vectors.
    ASSERT_TRUE(db.put_record(models::Transformation{}));  // another kind, left out
    std::vector<Reference> references;
    std::vector<Asset> assets;
    std::vector<Snapshot> snapshots;
    // The keys are checked by a first scan by kind; until then the walk gives way.
    EXPECT_FALSE(db.list_all_in_one_walk(references, assets, snapshots));
    const auto by_kind = db.list_records(scan::AllReferences{});
    ASSERT_TRUE(by_kind);
    ASSERT_TRUE(db.list_all_in_one_walk(references, assets, snapshots));
    EXPECT_EQ(references, *by_kind);
    EXPECT_EQ(assets, *db.list_records(scan::AllAssets{}));
    EXPECT_EQ(snapshots, *db.list_records(scan::AllSnapshots{}));
    EXPECT_EQ(keys_of(references), (std::vector<Uuid>{kR1, kR2, kR3}));
    EXPECT_EQ(assets.size(), 2u);
    EXPECT_EQ(snapshots.size(), 2u);
}

TEST_F(GatewayTest, AFetchMeetsTheFirstErrorOfTheScansByKind) {
    DbService service([&] {
        auto db = open();
        fill(db);
        return db;
    }());
    service.prepare_indexes();  // a full scan: the keys are known good, the one walk is taken
    ASSERT_TRUE(service.handle_fetch_all());
    // A corrupt asset comes first in key order, a corrupt reference first among the scans by kind.
    RecordBatch corrupt;
    // A url of 3 is not a string, so the asset fails to decode; the reference lacks asset_uuid.
    // The asset key sorts first ("asset" before "reference").
    corrupt.raw().Put(record_key<Asset>(kA1), R"({"key":"10000000-0000-4000-8000-000000000001","url":3})");
    corrupt.raw().Put(record_key<Reference>(kR2), R"({"key":"40000000-0000-4000-8000-000000000002"})");
    ASSERT_TRUE(service.gateway().write(corrupt));
    const auto references = service.gateway().list_records(scan::AllReferences{});
    ASSERT_FALSE(references);
    // The fetch must report the references' error, the same as the scan by kind, not the asset's
    // error that comes first in key order.
    const auto fetched = service.handle_fetch_all();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().display(), references.error().display());
    EXPECT_THAT(fetched.error().display(), HasSubstr("missing field `asset_uuid`"));
}

TEST_F(GatewayTest, ABatchWithARecordThatCannotBeEncodedWritesNothing) {
    auto db = open();
    // The 0xFF byte is not valid UTF-8, so this asset cannot be encoded.
    const Asset bad = make_asset(kA1, "/show/\xFF.mov");
    const Snapshot snapshot = make_snapshot(kA1, Uuid::nil());
    // The asset fails to encode, so neither the snapshot nor the reference is written: the batch
    // is all or nothing.
    auto stored = db.store_records_batch(&bad, &snapshot, Reference{kR1, kA1, Uuid::nil()});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(),
              "Serialization error Error(\"path contains invalid UTF-8 characters\", line: 0, column: 0)");
    EXPECT_FALSE(*db.get_record<Reference>(kR1));
    EXPECT_FALSE(*db.get_record<Snapshot>(snapshot.key()));
}

TEST_F(GatewayTest, StoreGeneratedStampsDateModifiedAndWritesTheAssetOnlyWhenGiven) {
    // The fake clock starts at 5000; advance() moves it to 5001, the stamp checked further down.
    test::FakeClock clock(5000);
    auto db = open();
    fill(db);
    Snapshot snapshot = make_snapshot(kA1, Uuid::nil());
    snapshot.state = models::SnapshotState::Finished;
    snapshot.url = "/meta/Thumbnails/x.jpg";
    Asset changed = make_asset(kA1, "/elsewhere.mov");
    // A null asset leaves the stored asset as it was, as the url check below shows.
    ASSERT_TRUE(db.store_generated_batch(snapshot, nullptr));
    EXPECT_EQ(snapshot.date_modified, 5000u);
    EXPECT_EQ(**db.get_record<Snapshot>(snapshot.key()), snapshot);
    EXPECT_EQ((*db.get_record<Asset>(kA1))->url, "/show/Media/Assets/a.mov");

    clock.advance();
    ASSERT_TRUE(db.store_generated_batch(snapshot, &changed));
    EXPECT_EQ(changed.date_modified, 5001u);
    EXPECT_EQ(**db.get_record<Asset>(kA1), changed);
}

TEST_F(GatewayTest, DeleteBatchesRemoveEveryNamedKeyAndIgnoreAbsentOnes) {
    auto db = open();
    fill(db);
    // kT1 and nil have no records among the third list's kind here; absent keys do not fail the
    // batch.
    ASSERT_TRUE(db.remove_records_batch({kR1, kR3}, {SnapshotKey{kA2, kT1}}, {kT1, Uuid::nil()}));
    EXPECT_EQ(keys_of(*db.list_records(scan::AllReferences{})), (std::vector<Uuid>{kR2}));
    EXPECT_EQ(db.list_records(scan::AllSnapshots{})->size(), 1u);
    EXPECT_EQ(db.list_records(scan::AllAssets{})->size(), 2u);

    // The last list names assets; after it every kind fill() wrote is empty.
    ASSERT_TRUE(db.batch_delete_records({kR2}, {SnapshotKey{kA1, Uuid::nil()}}, {}, {kA1, kA2}));
    EXPECT_TRUE(db.list_records(scan::AllReferences{})->empty());
    EXPECT_TRUE(db.list_records(scan::AllSnapshots{})->empty());
    EXPECT_TRUE(db.list_records(scan::AllAssets{})->empty());
    // An empty batch is still a valid write.
    EXPECT_TRUE(db.batch_delete_records({}, {}, {}, {}));
}

std::size_t table_files(const std::filesystem::path& folder) {
    std::size_t count = 0;
    // The bool comparison adds one for each .sst file.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.path().extension() == ".sst";
    return count;
}

TEST_F(GatewayTest, SettlingWritesALargeWriteBufferToATableFileAndKeepsASmallOne) {
    std::set<Uuid> stored;
    {
        auto db = open();
        // About 2 MB of records: past what a settle leaves in memory.
        for (int i = 0; i < 500; ++i) {
            const Asset asset = make_asset(Uuid::new_v4(), "/show/Media/Assets/" + std::string(4000, 'a') + ".mov");
            ASSERT_TRUE(db.put_record(asset));
            stored.insert(asset.key);
        }
        // Before the settle every record is still in the write buffer, with no table file.
        ASSERT_EQ(table_files(db_path()), 0u);
        db.settle();
        EXPECT_EQ(table_files(db_path()), 1u);
        EXPECT_FALSE(db.writes_held());

        // A few small records stay in the buffer.
        const Asset small = make_asset(kA1, "/show/Media/Assets/a.mov");
        ASSERT_TRUE(db.put_record(small));
        stored.insert(small.key);
        // One small record is not flushed by a settle, so the count stays at one, yet the record
        // is still listed.
        db.settle();
        EXPECT_EQ(table_files(db_path()), 1u);
        auto listed = db.list_records(scan::AllAssets{});
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), stored.size());
    }
    // After the reopen every key written comes back, including the small one that was never
    // flushed to a table file.
    auto reopened = open();
    auto listed = reopened.list_records(scan::AllAssets{});
    ASSERT_TRUE(listed);
    std::set<Uuid> keys;
    for (const auto& asset : *listed) keys.insert(asset.key);
    EXPECT_EQ(keys, stored);
}

// ---- the spacing of reopens while writes are held back ----

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = ReopenBackoff::Clock::duration;

struct BackoffCase {
    const char* name;
    ReopenSpacing spacing;
    // waits[i] is how long after the (i+1)-th failure in a row the next reopen becomes due.
    std::vector<Duration> waits;  // after each failed reopen in a row
};

TEST(ReopenBackoffTest, TheFirstRetryComesAtOnceAndEachFailedReopenDoublesTheWaitUpToTheLongest) {
    // "doubling": 1, 2, 4, 8, then 16 capped at 10. "first over the longest": a first wait of 3 is
    // capped at the longest, 2.
    const BackoffCase cases[] = {
        {"doubling",
         {seconds(1), seconds(10)},
         {seconds(1), seconds(2), seconds(4), seconds(8), seconds(10), seconds(10)}},
        {"no spacing", {Duration::zero(), Duration::zero()}, {Duration::zero(), Duration::zero()}},
        {"first over the longest", {seconds(3), seconds(2)}, {seconds(2), seconds(2)}},
        {"long", {hours(1), hours(1)}, {hours(1), hours(1)}},
    };
    for (const BackoffCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReopenBackoff backoff;
        backoff.set_spacing(c.spacing);
        auto now = ReopenBackoff::Clock::time_point() + hours(1000);
        // Before any failure a reopen is due at once.
        EXPECT_TRUE(backoff.due(now));
        for (const Duration wait : c.waits) {
            backoff.failed(now);
            if (wait > Duration::zero()) {
                // One millisecond short of the wait the reopen is not yet due, so the wait is
                // exact, not shorter.
                EXPECT_FALSE(backoff.due(now + wait - milliseconds(1)));
            }
            EXPECT_TRUE(backoff.due(now + wait));
            // The next failure is recorded at the moment the previous wait ended, so each wait is
            // measured from it.
            now += wait;
        }
        // Writes went through: the next failure is retried at once, then waits the first wait again.
        backoff.reset();
        EXPECT_TRUE(backoff.due(now));
        backoff.failed(now);
        if (c.waits.front() > Duration::zero()) {
            EXPECT_FALSE(backoff.due(now + c.waits.front() - milliseconds(1)));
        }
        EXPECT_TRUE(backoff.due(now + c.waits.front()));
    }
}

TEST(ReopenBackoffTest, ANewSpacingAppliesToTheWaitUnderWay) {
    ReopenBackoff backoff;
    backoff.set_spacing({hours(1), hours(1)});
    const auto now = ReopenBackoff::Clock::time_point() + hours(1000);
    backoff.failed(now);
    EXPECT_FALSE(backoff.due(now + seconds(1)));
    backoff.set_spacing({Duration::zero(), Duration::zero()});
    // Once the spacing drops to zero, the reopen is due at the very moment of the failure: the
    // wait under way is measured with the new spacing, not the old hour.
    EXPECT_TRUE(backoff.due(now));
}

}  // namespace
}  // namespace mediahold::db
