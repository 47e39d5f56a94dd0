// The reference index of the database operations: after every change the operations make, and after
// every change they fail to make, its answers equal those of the scans it stands in for.
#include "db/service.hpp"

#include "db_test_support.hpp"
#include "holdkit/debug.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
using models::Reference;
using models::SnapshotKey;

Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

const Uuid kR1 = uuid("c1000000-0000-4000-8000-000000000001");
const Uuid kR2 = uuid("b2000000-0000-4000-8000-000000000002");
const Uuid kR3 = uuid("a3000000-0000-4000-8000-000000000003");
const Uuid kR4 = uuid("d4000000-0000-4000-8000-000000000004");
const Uuid kR5 = uuid("05000000-0000-4000-8000-000000000005");
const Uuid kR6 = uuid("f6000000-0000-4000-8000-000000000006");
const Uuid kUnknown = uuid("e9000000-0000-4000-8000-000000000009");
const Uuid kNil = Uuid::nil();
const std::string kPathA = "/show/Media/Assets/a.mov";
const std::string kPathB = "/show/Media/Assets/b.mov";
const std::string kPathC = "/show/Media/Assets/c.mov";

helper::snapshot::Transformation look(float position) {
    helper::snapshot::Transformation t;
    t.position = position;
    t.width = 320;
    t.height = 180;
    return t;
}

std::string describe(const std::vector<Reference>& references) {
    std::string text;
    for (const auto& r : references) text += "  " + holdkit::debug::to_string(r) + "\n";
    return text;
}

// Every snapshot key and asset the store has shown so far, so that keys that emptied are asked too.
struct Seen {
    std::set<SnapshotKey> snapshots;
    std::set<Uuid> assets;

    void gather(DbGateway& store) {
        const auto references = store.list_records(scan::AllReferences{}).value();
        for (const auto& r : references) {
            snapshots.insert(SnapshotKey{r.asset_uuid, r.transformation_uuid});
            assets.insert(r.asset_uuid);
        }
        const auto stored = store.list_records(scan::AllSnapshots{}).value();
        for (const auto& s : stored) {
            snapshots.insert(s.key());
            assets.insert(s.asset_uuid);
        }
        snapshots.insert(SnapshotKey{kUnknown, kNil});
        assets.insert(kUnknown);
    }
};

// Empty when the service's answers equal fresh scans for every key seen, one by one and all at once.
std::string mismatch(DbService& db, const Seen& seen) {
    std::string found;
    auto compare = [&](const std::string& what, auto answered, auto scanned) {
        if (!answered || !scanned) {
            found += what + ": a lookup failed\n";
        } else if (*answered != *scanned) {
            found += what + ": index gave\n" + describe(*answered) + "scan gave\n" + describe(*scanned);
        }
    };
    for (const auto& key : seen.snapshots) {
        compare("snapshot " + holdkit::debug::to_string(key), db.references_showing({key}),
                db.gateway().list_records(scan::ReferencesOfSnapshot{key.asset_uuid, key.transformation_uuid}));
    }
    compare("all snapshots", db.references_showing(seen.snapshots),
            db.gateway().list_records(scan::ReferencesOfSnapshotKeys{seen.snapshots}));
    for (const auto& asset : seen.assets) {
        const std::set<Uuid> one{asset};
        compare("asset " + asset.to_string(), db.references_of_assets(one),
                db.gateway().list_records(scan::ReferencesOfAssets{one}));
    }
    compare("all assets", db.references_of_assets(seen.assets),
            db.gateway().list_records(scan::ReferencesOfAssets{seen.assets}));
    return found;
}

enum class Op { Add, Duplicate, Apply, Remove, Purge, StoreGenerated };

struct Step {
    const char* what;
    Op op;
    std::vector<Uuid> keys;  // Add, Apply, StoreGenerated: the reference; Duplicate: source, dest
    std::string path = {};   // Add
};

// Runs one step; empty when it did what it should, else why not.
std::string run(DbService& db, const Step& step) {
    const Uuid& first = step.keys.front();
    switch (step.op) {
        case Op::Add:
            return db.add_reference(first, step.path) ? "" : "add failed";
        case Op::Duplicate:
            return db.duplicate_reference(first, step.keys.at(1)) ? "" : "duplicate failed";
        case Op::Apply:
            return db.apply_transformation(first, look(1.5f)) ? "" : "apply failed";
        case Op::Remove:
        case Op::Purge:
            return db.remove_references(step.keys, step.op == Op::Purge) ? "" : "remove failed";
        case Op::StoreGenerated: {
            const auto reference = db.gateway().get_record<Reference>(first).value().value();
            const Asset asset = db.gateway().get_record<Asset>(reference.asset_uuid).value().value();
            std::optional<Uuid> transformation;
            if (reference.transformation_uuid != kNil) transformation = reference.transformation_uuid;
            auto stored = db.handle_store_generated(asset, "/meta/x.jpg", transformation);
            if (!stored) return "store generated failed";
            const auto scanned = db.gateway().list_records(
                scan::ReferencesOfSnapshot{reference.asset_uuid, reference.transformation_uuid});
            if (stored->references != scanned.value())
                return "stored snapshot lists\n" + describe(stored->references) + "scan gives\n" + describe(*scanned);
            return "";
        }
    }
    return "unknown step";
}

class ReferenceIndexTest : public testing::Test {
protected:
    DbService open() {
        auto gateway = DbGateway::open_database(dir_.path() / "Database");
        if (!gateway) throw std::runtime_error(gateway.error().display());
        return DbService(std::move(*gateway));
    }

    test::FakeClock clock_{1000};
    test::TempDir dir_;
};

TEST_F(ReferenceIndexTest, AnswersLikeTheScansAfterEveryChange) {
    const std::vector<Step> steps = {
        {"add to a new asset", Op::Add, {kR1}, kPathA},
        {"add to the same asset", Op::Add, {kR2}, kPathA},
        {"add to another asset", Op::Add, {kR3}, kPathB},
        {"duplicate onto a new dest", Op::Duplicate, {kR1, kR4}},
        {"store the shared default snapshot", Op::StoreGenerated, {kR4}},
        {"apply to a default reference that others share", Op::Apply, {kR1}},
        {"duplicate onto an existing dest", Op::Duplicate, {kR1, kR2}},
        {"duplicate a reference onto itself", Op::Duplicate, {kR2, kR2}},
        {"apply to a transformed reference", Op::Apply, {kR1}},
        {"apply to the last default reference", Op::Apply, {kR4}},
        {"store a transformed snapshot", Op::StoreGenerated, {kR2}},
        {"remove one of two sharing references", Op::Remove, {kR2}},
        {"duplicate across assets", Op::Duplicate, {kR3, kR5}},
        {"remove the last one showing a snapshot", Op::Remove, {kR1, kUnknown}},
        {"store the other asset's snapshot", Op::StoreGenerated, {kR5}},
        {"add again to an asset without default", Op::Add, {kR6}, kPathA},
        {"purge one asset", Op::Purge, {kR3}},
        {"purge with an unknown key", Op::Purge, {kR4, kUnknown}},
        {"remove nothing", Op::Remove, {kUnknown}},
        {"add after the purges", Op::Add, {kR1}, kPathC},
        {"store after the purges", Op::StoreGenerated, {kR1}},
    };
    DbService db = open();
    db.prepare_indexes();
    Seen seen;
    for (const auto& step : steps) {
        clock_.advance();
        ASSERT_EQ(run(db, step), "") << step.what;
        seen.gather(db.gateway());
        EXPECT_EQ(mismatch(db, seen), "") << "after: " << step.what;
    }
    EXPECT_GE(seen.snapshots.size(), 6u);

    // The answers came from the index: a reference the scans cannot decode does not disturb them.
    const auto before = db.references_showing(seen.snapshots).value();
    RecordBatch corrupt;
    corrupt.raw().Put(record_key<Reference>(kR2), "{\"key\":");
    ASSERT_TRUE(db.gateway().write(corrupt));
    ASSERT_FALSE(db.gateway().list_records(scan::AllReferences{}));
    EXPECT_EQ(db.references_showing(seen.snapshots).value(), before);
}

// A reference stored under another key than its own cannot be told apart by its record: the scans
// answer then, duplicates included.
TEST_F(ReferenceIndexTest, AStoreWithAReferenceUnderAForeignKeyIsAnsweredByTheScans) {
    Reference first;
    {
        DbService db = open();
        first = db.add_reference(kR1, kPathA).value().reference;
    }
    {
        test::RawDb raw(dir_.path() / "Database");
        raw.put(record_key<Reference>(kR5), models::record_to_json(first).value());
    }
    DbService db = open();
    db.prepare_indexes();
    const SnapshotKey key{first.asset_uuid, kNil};
    EXPECT_EQ(db.references_showing({key}).value(), (std::vector<Reference>{first, first}));
    ASSERT_TRUE(db.add_reference(kR2, kPathA));
    Seen seen;
    seen.gather(db.gateway());
    EXPECT_EQ(mismatch(db, seen), "");
    const auto stored = db.handle_store_generated(db.gateway().get_record<Asset>(first.asset_uuid).value().value(),
                                                  "/meta/x.jpg", std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->references.size(), 3u);
}

// Writes that the file system refuses (a file-size limit, which binds root as well) change neither the
// store nor the index. Runs in a child: the limit and the database's stopped state stay there.
TEST_F(ReferenceIndexTest, FailedWritesLeaveTheIndexAsTheStoreIs) {
    enum Exit { Setup = 1, Limit, Wrote, Differs, Done };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DbService db = open();
        db.prepare_indexes();
        const std::vector<Step> setup = {
            {"", Op::Add, {kR1}, kPathA},    {"", Op::Add, {kR2}, kPathA},       {"", Op::Add, {kR3}, kPathB},
            {"", Op::Apply, {kR3}},          {"", Op::Duplicate, {kR3, kR5}},
        };
        for (const auto& step : setup) {
            if (!run(db, step).empty()) ::_exit(Setup);
        }
        Seen seen;
        seen.gather(db.gateway());
        const auto before = db.references_showing(seen.snapshots).value();

        ::signal(SIGXFSZ, SIG_IGN);
        // Below the size of every file already written: the store's reopen after the first refused
        // write cannot write either, so every step is refused.
        const rlimit limit{1, 1};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(Limit);
        const std::vector<Step> refused = {
            {"", Op::Add, {kR4}, "/show/Media/Assets/" + std::string(256 * 1024, 'x') + ".mov"},
            {"", Op::Add, {kR6}, kPathA},
            {"", Op::Duplicate, {kR3, kR1}},
            {"", Op::Apply, {kR1}},
            {"", Op::Apply, {kR5}},
            {"", Op::Remove, {kR2}},
            {"", Op::Remove, {kR3, kR5}},
            {"", Op::Purge, {kR1}},
        };
        for (const auto& step : refused) {
            if (run(db, step).empty()) ::_exit(Wrote);
            if (!mismatch(db, seen).empty()) ::_exit(Differs);
            if (db.references_showing(seen.snapshots).value() != before) ::_exit(Differs);
        }
        ::_exit(Done);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), Done);
}

}  // namespace
}  // namespace mediahold::db
