// Database folders as a real run leaves them, then damaged the ways a power cut, a full disk or a
// careless copy can: the MANIFEST cut or torn, write-ahead logs emptied, cut short, removed or put
// back, table files left behind. Each opens with the records it must list, or is refused, naming
// the table file whose records nothing else holds, with the folder left exactly as it was.

#include "db/gateway.hpp"
#include "db/sequence_range.hpp"
#include "db/stored_entries.hpp"

#include "db_test_support.hpp"
#include "open_check_child.hpp"

#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace mediahold::db {
namespace {

namespace fs = std::filesystem;
using holdkit::Uuid;
using models::Asset;
using Folder = std::map<std::string, std::string>;
using Keys = std::set<Uuid>;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

void lay_out(const fs::path& folder, const Folder& files) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) write_file(folder / name, bytes);
}

// The names of the files that hold records, for failure messages.
std::string names_of(const Folder& files) {
    std::string names;
    for (const auto& [name, bytes] : files) {
        if (name.ends_with(".log") || name.ends_with(".sst") || name.starts_with("MANIFEST"))
            names += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    }
    return names;
}

// The one file of `after` with the suffix that `before` does not have.
std::string new_file(const Folder& before, const Folder& after, std::string_view suffix) {
    std::string found;
    for (const auto& [name, bytes] : after) {
        if (name.ends_with(suffix) && !before.contains(name)) {
            EXPECT_TRUE(found.empty()) << "two new " << suffix << " files";
            found = name;
        }
    }
    EXPECT_FALSE(found.empty()) << "no new " << suffix << " file";
    return found;
}

std::string manifest_of(const Folder& files) {
    for (const auto& [name, bytes] : files) {
        if (name.starts_with("MANIFEST-")) return name;
    }
    return {};
}

// Where each record of a MANIFEST starts (these stay within its first block).
std::vector<std::size_t> record_starts(const std::string& manifest) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 7 <= manifest.size();) {
        starts.push_back(at);
        at += 7 + (static_cast<std::uint8_t>(manifest[at + 4]) |
                   (static_cast<std::size_t>(static_cast<std::uint8_t>(manifest[at + 5])) << 8));
    }
    return starts;
}

// What a flush leaves in the MANIFEST: its edit, which names the new table file and the log number
// past the flushed log, then one record more, the last of the file.
struct FlushEdit {
    std::string manifest;
    std::size_t start = 0;  // of the edit
    std::size_t end = 0;    // of the edit, where the last record starts
};

FlushEdit flush_edit_of(const Folder& files) {
    FlushEdit edit{manifest_of(files)};
    const std::vector<std::size_t> starts = record_starts(files.at(edit.manifest));
    EXPECT_GE(starts.size(), 2u);
    edit.start = starts[starts.size() - 2];
    edit.end = starts.back();
    return edit;
}

// One burst of acknowledged writes, as a workspace makes them, and the files it went through.
struct Burst {
    Keys added;
    Keys removed;  // earlier bursts' records, deleted at the end of this one in one batch
    Folder before_settle;  // the burst only in its log
    std::string log;
    std::size_t log_before_removals = 0;  // the log's size before the deletes
    std::string table;  // where the settle put it
    FlushEdit edit;
};

class RealRun {
public:
    // Two bursts settled into tables, the database closed, opened again without writes, a third
    // burst left in its log, and a restart whose recovery put that burst into a table. Beside it, a
    // copy of the closed folder compacted with RocksDB's own compaction.
    RealRun() {
        {
            DbGateway db = open();
            a_ = burst(db, 260, {});
            const Keys removed(std::next(a_.added.begin(), 160), a_.added.end());
            b_ = burst(db, 260, removed);
        }
        closed_ = test::folder_bytes(db_path());
        compact();
        restart_compacted();
        write_unrecorded_table();
        compact_ahead_of_flush();
        (void)open();
        {
            DbGateway db = open();
            c_.added = adds(db, 260);
        }
        const Folder closed_with_c = test::folder_bytes(db_path());
        c_.before_settle = closed_with_c;
        c_.log = largest_log(closed_with_c);
        (void)open();
        restarted_ = test::folder_bytes(db_path());
        c_.table = new_file(closed_with_c, restarted_, ".sst");
        c_.edit = flush_edit_of(restarted_);
    }

    fs::path db_path() const { return dir_.path() / "Database"; }
    const Burst& a() const { return a_; }
    const Burst& b() const { return b_; }
    const Burst& c() const { return c_; }
    const Folder& closed() const { return closed_; }
    const Folder& restarted() const { return restarted_; }
    const Folder& compacted() const { return compacted_; }
    const Folder& compacting() const { return compacting_; }
    const Folder& compacted_restarted() const { return compacted_restarted_; }
    const std::string& unrecorded_b_table() const { return unrecorded_b_table_; }
    // A run of its own: two bursts settled, a compaction whose edit came before the flush of a third
    // burst, and a start whose recovery put that burst into a table.
    const Burst& ahead() const { return ahead_; }
    Keys after_ahead() const { return union_of(ahead_flushed_, ahead_.added); }

    // What the first two bursts left, and then the third.
    Keys after_b() const { return except(union_of(a_.added, b_.added), b_.removed); }
    Keys after_c() const { return union_of(after_b(), c_.added); }

private:
    DbGateway open() { return open_at(db_path()); }
    static DbGateway open_at(const fs::path& path) {
        auto db = DbGateway::open_database(path);
        if (!db) throw std::runtime_error(db.error().display());
        return std::move(*db);
    }

    static Keys union_of(Keys keys, const Keys& more) {
        keys.insert(more.begin(), more.end());
        return keys;
    }
    static Keys except(Keys keys, const Keys& gone) {
        for (const Uuid& key : gone) keys.erase(key);
        return keys;
    }
    static std::string largest_log(const Folder& files) {
        std::string largest;
        for (const auto& [name, bytes] : files) {
            if (name.ends_with(".log") && (largest.empty() || bytes.size() > files.at(largest).size())) largest = name;
        }
        return largest;
    }

    // Adds of assets large enough that `count` of them fill the write buffer past what a settle
    // flushes, then the deletes of `removed` in one batch.
    static Keys adds(DbGateway& db, int count) {
        Keys added;
        for (int i = 0; i < count; ++i) {
            Asset asset;
            asset.key = Uuid::new_v4();
            asset.url = "/show/Media/Assets/" + asset.key.to_string() + std::string(4200, 'x') + ".mov";
            if (!db.put_record(asset)) throw std::runtime_error("add failed");
            added.insert(asset.key);
        }
        return added;
    }

    Burst burst(DbGateway& db, int count, const Keys& removed) {
        Burst burst;
        burst.added = adds(db, count);
        Folder before_removals = test::folder_bytes(db_path());
        burst.log = largest_log(before_removals);
        burst.log_before_removals = before_removals.at(burst.log).size();
        if (!removed.empty()) {
            if (!db.batch_delete_records({}, {}, {}, std::set<Uuid>(removed.begin(), removed.end())))
                throw std::runtime_error("delete failed");
            burst.removed = removed;
        }
        burst.before_settle = test::folder_bytes(db_path());
        db.settle();
        if (db.writes_held()) throw std::runtime_error("settle failed");
        const Folder after = test::folder_bytes(db_path());
        burst.table = new_file(burst.before_settle, after, ".sst");
        burst.edit = flush_edit_of(after);
        return burst;
    }

    // RocksDB compacts every table into one at the bottom level, dropping the deleted records and
    // the sequence numbers.
    void compact() {
        const fs::path copy = dir_.path() / "Compacted";
        lay_out(copy, closed_);
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(database_options(), copy.string(), &raw).ok()) throw std::runtime_error("no open");
        std::unique_ptr<rocksdb::DB> db(raw);
        compacting_ = test::folder_bytes(copy);
        rocksdb::CompactRangeOptions all;
        all.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
        if (!db->CompactRange(all, nullptr, nullptr).ok()) throw std::runtime_error("no compaction");
        if (!db->Close().ok()) throw std::runtime_error("no close");
        compacted_ = test::folder_bytes(copy);
    }

    // A later start of the compacted folder: its new MANIFEST names only the compaction's output.
    void restart_compacted() {
        const fs::path copy = dir_.path() / "Compacted";
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(database_options(), copy.string(), &raw).ok()) throw std::runtime_error("no open");
        std::unique_ptr<rocksdb::DB> db(raw);
        if (!db->Close().ok()) throw std::runtime_error("no close");
        compacted_restarted_ = test::folder_bytes(copy);
    }

    // RocksDB's CompactFiles does not flush first: its edit records the sequence of writes that no
    // table holds yet. The database is closed with them in its log and opened by RocksDB without a
    // flush on recovery for the compaction, then started again, and that recovery puts them into a
    // table.
    void compact_ahead_of_flush() {
        const fs::path path = dir_.path() / "Ahead";
        {
            DbGateway db = open_at(path);
            for (int settled = 0; settled < 2; ++settled) {
                const Keys added = adds(db, 260);
                ahead_flushed_.insert(added.begin(), added.end());
                db.settle();
                if (db.writes_held()) throw std::runtime_error("settle failed");
            }
            ahead_.added = adds(db, 260);
        }
        {
            rocksdb::Options options = database_options();
            options.avoid_flush_during_recovery = true;
            rocksdb::DB* raw = nullptr;
            if (!rocksdb::DB::Open(options, path.string(), &raw).ok()) throw std::runtime_error("no open");
            std::unique_ptr<rocksdb::DB> db(raw);
            std::vector<rocksdb::LiveFileMetaData> tables;
            db->GetLiveFilesMetaData(&tables);
            std::vector<std::string> names;
            for (const auto& table : tables) names.push_back(table.name);
            if (names.size() != 2 || !db->CompactFiles(rocksdb::CompactionOptions(), names, 1).ok())
                throw std::runtime_error("no compaction");
            if (!db->Close().ok()) throw std::runtime_error("no close");
        }
        ahead_.before_settle = test::folder_bytes(path);
        ahead_.log = largest_log(ahead_.before_settle);
        (void)open_at(path);
        const Folder restarted = test::folder_bytes(path);
        ahead_.table = new_file(ahead_.before_settle, restarted, ".sst");
        ahead_.edit = flush_edit_of(restarted);
        ahead_restarted_ = restarted;
    }

    // The second burst's table as the database wrote it before its tables recorded their sequences:
    // RocksDB's recovery puts the burst's log into a table, with the options of that time.
    void write_unrecorded_table() {
        const fs::path copy = dir_.path() / "Unrecorded";
        lay_out(copy, b_.before_settle);
        rocksdb::Options options = database_options();
        options.table_properties_collector_factories.clear();
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(options, copy.string(), &raw).ok()) throw std::runtime_error("no open");
        std::unique_ptr<rocksdb::DB> db(raw);
        if (!db->Close().ok()) throw std::runtime_error("no close");
        const Folder after = test::folder_bytes(copy);
        unrecorded_b_table_ = after.at(new_file(b_.before_settle, after, ".sst"));
    }

    test::TempDir dir_;
    Burst a_;
    Burst b_;
    Burst c_;
    Folder closed_;
    Folder restarted_;
    Folder compacting_;  // opened, before the compaction
    Folder compacted_;
    Folder compacted_restarted_;
    std::string unrecorded_b_table_;
    Keys ahead_flushed_;
    Burst ahead_;
    Folder ahead_restarted_;

public:
    const Folder& ahead_restarted() const { return ahead_restarted_; }
};

// Folders made from the run.
Folder with_manifest_cut(Folder files, std::size_t at) {
    files[manifest_of(files)].resize(at);
    return files;
}
// The first bytes of the burst's log put back: all of them, none, or as many as given.
Folder with_log(Folder files, const Burst& burst, std::size_t length = std::string::npos) {
    files[burst.log] = burst.before_settle.at(burst.log).substr(0, length);
    return files;
}
Folder with(Folder files, const std::string& name, std::string bytes) {
    files[name] = std::move(bytes);
    return files;
}
// The settle's edit made the last record of the MANIFEST, its header changed by `header`.
Folder with_last_edit(const RealRun& run, const std::function<void(char* header)>& header) {
    const FlushEdit& edit = run.b().edit;
    Folder files = with_manifest_cut(run.closed(), edit.end);
    header(files[edit.manifest].data() + edit.start);
    return files;
}
// The compacted folder started again, the tables the compaction read and the MANIFEST that took
// them out put back; the second table's bytes as given.
Folder with_compaction_inputs(const RealRun& r, const std::string& b_table) {
    Folder files = with(r.compacted_restarted(), r.a().table, r.closed().at(r.a().table));
    files[r.b().table] = b_table;
    const std::string compaction_manifest = manifest_of(r.compacted());
    files[compaction_manifest] = r.compacted().at(compaction_manifest);
    return files;
}
void zeroed(char* header) { std::fill_n(header, 7, '\0'); }
void past_the_end(char* header) { header[5] = '\x7f'; }

using BurstOf = const Burst& (RealRun::*)() const;
using KeysOf = Keys (RealRun::*)() const;

struct State {
    const char* name;
    std::function<Folder(const RealRun&)> folder;
    KeysOf listed = nullptr;     // where it must open: what it must list
    BurstOf refused = nullptr;  // where it must be refused: the burst whose table the error names
    const char* because = "holds records that nothing else keeps";
};

const std::vector<State>& states() {
    static const std::vector<State> all = {
        // A power cut inside the append of the second settle's edit: the table was synced, the
        // log it released was not.
        {"flush edit cut, its log empty",
         [](const RealRun& r) { return with_log(with_manifest_cut(r.closed(), r.b().edit.start + 40), r.b(), 0); },
         nullptr, &RealRun::b},
        {"flush edit cut, its log cut after half its writes",
         [](const RealRun& r) {
             const Burst& b = r.b();
             return with_log(with_manifest_cut(r.closed(), b.edit.start + 40), b, b.before_settle.at(b.log).size() / 2);
         },
         nullptr, &RealRun::b},
        {"flush edit cut, its log holding the adds but not the deletes",
         [](const RealRun& r) {
             const Burst& b = r.b();
             return with_log(with_manifest_cut(r.closed(), b.edit.start + 40), b, b.log_before_removals);
         },
         nullptr, &RealRun::b},
        {"flush edit cut, its log empty, its table written before tables recorded their sequences",
         [](const RealRun& r) {
             const Burst& b = r.b();
             return with(with_log(with_manifest_cut(r.closed(), b.edit.start + 40), b, 0), b.table,
                         r.unrecorded_b_table());
         },
         nullptr, &RealRun::b},
        {"flush edit cut, its log whole",
         [](const RealRun& r) { return with_log(with_manifest_cut(r.closed(), r.b().edit.start + 40), r.b()); },
         &RealRun::after_b},
        // A MANIFEST cut on a record boundary looks whole.
        {"cut before the flush edit, its log gone",
         [](const RealRun& r) { return with_manifest_cut(r.closed(), r.b().edit.start); }, nullptr, &RealRun::b},
        {"cut before the flush edit, its log whole",
         [](const RealRun& r) { return with_log(with_manifest_cut(r.closed(), r.b().edit.start), r.b()); },
         &RealRun::after_b},
        // A gap in the logs: the first burst's log is there, the second's is not.
        {"two flush edits cut, the first one's log put back",
         [](const RealRun& r) { return with_log(with_manifest_cut(r.closed(), r.a().edit.start), r.a()); }, nullptr,
         &RealRun::b},
        {"two flush edits cut, both logs put back",
         [](const RealRun& r) {
             return with_log(with_log(with_manifest_cut(r.closed(), r.a().edit.start), r.a()), r.b());
         },
         &RealRun::after_b},
        // Tails that RocksDB drops without a word.
        {"flush edit's header zeroed", [](const RealRun& r) { return with_last_edit(r, zeroed); }, nullptr,
         &RealRun::b},
        {"flush edit's length past the end", [](const RealRun& r) { return with_last_edit(r, past_the_end); },
         nullptr, &RealRun::b},
        {"flush edit's header zeroed, its log whole",
         [](const RealRun& r) { return with_log(with_last_edit(r, zeroed), r.b()); }, &RealRun::after_b},
        // A restart whose recovery flushed the burst its log held.
        {"recovery edit cut 3 bytes in, an empty log where the burst's was",
         [](const RealRun& r) { return with_log(with_manifest_cut(r.restarted(), r.c().edit.start + 3), r.c(), 0); },
         nullptr, &RealRun::c},
        {"recovery edit cut 3 bytes in, no log where the burst's was",
         [](const RealRun& r) { return with_manifest_cut(r.restarted(), r.c().edit.start + 3); }, nullptr,
         &RealRun::c},
        {"recovery edit cut 3 bytes in, the burst's log whole",
         [](const RealRun& r) { return with_log(with_manifest_cut(r.restarted(), r.c().edit.start + 3), r.c()); },
         &RealRun::after_c},
        // The MANIFEST a start began holds the sequence of a compaction's edit that came before the
        // flush of the writes it counts: it says nothing of where they are.
        {"a compaction's edit ahead of a flush, the next start's edit cut, its log gone",
         [](const RealRun& r) { return with_manifest_cut(r.ahead_restarted(), r.ahead().edit.start + 3); }, nullptr,
         &RealRun::ahead},
        {"a compaction's edit ahead of a flush, cut before the next start's edit, its log gone",
         [](const RealRun& r) { return with_manifest_cut(r.ahead_restarted(), r.ahead().edit.start); }, nullptr,
         &RealRun::ahead},
        {"a compaction's edit ahead of a flush, the next start's edit cut, its log whole",
         [](const RealRun& r) {
             return with_log(with_manifest_cut(r.ahead_restarted(), r.ahead().edit.start + 3), r.ahead());
         },
         &RealRun::after_ahead},
        {"a compaction's edit ahead of a flush, cut before the next start's edit, its log whole",
         [](const RealRun& r) {
             return with_log(with_manifest_cut(r.ahead_restarted(), r.ahead().edit.start), r.ahead());
         },
         &RealRun::after_ahead},
        // What opens and loses nothing.
        // A table cut off before its footer was never named by an edit, so what it was made from is
        // still there: the flushed log, or the compaction's inputs.
        {"a flush that died writing its table",
         [](const RealRun& r) {
             const Burst& b = r.b();
             return with(b.before_settle, b.table, r.closed().at(b.table).substr(0, r.closed().at(b.table).size() / 2));
         },
         &RealRun::after_b},
        {"a flush that died as it began its table",
         [](const RealRun& r) { return with(r.b().before_settle, r.b().table, std::string()); }, &RealRun::after_b},
        {"a flush that died in its table's first bytes",
         [](const RealRun& r) { return with(r.b().before_settle, r.b().table, r.closed().at(r.b().table).substr(0, 5)); },
         &RealRun::after_b},
        {"a compaction that died writing its output",
         [](const RealRun& r) {
             const Folder& before = r.compacting();
             const std::string output = new_file(before, r.compacted(), ".sst");
             const std::string& bytes = r.compacted().at(output);
             return with(before, output, bytes.substr(0, bytes.size() - 9));
         },
         &RealRun::after_b},
        {"a flush that wrote its table and died before its edit",
         [](const RealRun& r) { return with(r.b().before_settle, r.b().table, r.closed().at(r.b().table)); },
         &RealRun::after_b},
        {"a compaction cut inside its edit, its output left",
         [](const RealRun& r) {
             // The compaction's output beside the tables it read, its edit cut short.
             const Folder& before = r.compacting();
             const std::string manifest = manifest_of(before);
             const std::string output = new_file(before, r.compacted(), ".sst");
             Folder files = with(before, output, r.compacted().at(output));
             files[manifest] = r.compacted().at(manifest).substr(0, before.at(manifest).size() + 30);
             return files;
         },
         &RealRun::after_b},
        {"a compaction whose tables read were left behind",
         [](const RealRun& r) {
             const std::string& a = r.a().table;
             const std::string& b = r.b().table;
             return with(with(r.compacted(), a, r.closed().at(a)), b, r.closed().at(b));
         },
         &RealRun::after_b},
        // Killed after a compaction's edit and before it deleted the tables it read, then killed in
        // the next start once CURRENT named the start's MANIFEST and before the start deleted the
        // obsolete files: the new MANIFEST names only the compaction's output, and not that the
        // tables it read were taken out. Those hold adds whose deletes the compaction dropped with
        // them.
        {"a later start's MANIFEST naming only a compaction's output, the tables it read left behind",
         [](const RealRun& r) { return with_compaction_inputs(r, r.closed().at(r.b().table)); }, &RealRun::after_b},
        {"the same, the tables read written before tables recorded their sequences",
         [](const RealRun& r) { return with_compaction_inputs(r, r.unrecorded_b_table()); }, &RealRun::after_b},
        {"a flush written before tables recorded their sequences that died before its edit",
         [](const RealRun& r) { return with(r.b().before_settle, r.b().table, r.unrecorded_b_table()); },
         &RealRun::after_b},
        {"healthy, restarted", [](const RealRun& r) { return r.restarted(); }, &RealRun::after_c},
    };
    return all;
}

Keys listed_keys(DbGateway& db) {
    auto assets = db.list_records(scan::AllAssets{});
    if (!assets) {
        ADD_FAILURE() << assets.error().display();
        return {};
    }
    Keys keys;
    for (const Asset& asset : *assets) keys.insert(asset.key);
    return keys;
}

class StatesOfARealRunTest : public testing::Test {
protected:
    static void SetUpTestSuite() { run_ = new RealRun(); }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    fs::path folder() const { return dir_.path() / "Database"; }

    // Opens the state and checks what it lists, twice: what the first open made of it opens again.
    void opens_with_its_records(const State& state, const Keys& expected) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto db = DbGateway::open_database(folder());
            ASSERT_TRUE(db) << state.name << ": " << db.error().display();
            const Keys listed = listed_keys(*db);
            EXPECT_EQ(listed.size(), expected.size()) << state.name << ", open " << attempt;
            EXPECT_TRUE(listed == expected) << state.name << ", open " << attempt;
        }
    }

    // Refused, naming the table, and the folder as it was, byte for byte: a second open meets the
    // same folder.
    void is_refused_unchanged(const State& state, const Folder& damaged) {
        auto opened = DbGateway::open_database(folder());
        ASSERT_FALSE(opened) << state.name << " opened";
        EXPECT_THAT(opened.error().display(),
                    testing::HasSubstr(((*run_).*state.refused)().table + ": " + state.because))
            << state.name;
        const Folder after = test::folder_bytes(folder());
        EXPECT_TRUE(after == damaged) << state.name << ": " << names_of(damaged) << "became " << names_of(after);
    }

    static RealRun* run_;
    test::TempDir dir_;
};
RealRun* StatesOfARealRunTest::run_ = nullptr;

TEST_F(StatesOfARealRunTest, AreRefusedUnchangedWhereATableFileHoldsRecordsNothingElseKeeps) {
    for (const State& state : states()) {
        if (!state.refused) continue;
        lay_out(folder(), state.folder(*run_));
        is_refused_unchanged(state, test::folder_bytes(folder()));
    }
}

TEST_F(StatesOfARealRunTest, OpenWithEveryRecordWhereNothingIsLost) {
    for (const State& state : states()) {
        if (!state.listed) continue;
        lay_out(folder(), state.folder(*run_));
        opens_with_its_records(state, ((*run_).*state.listed)());
    }
}

const State& state_named(std::string_view name) {
    for (const State& state : states()) {
        if (state.name == name) return state;
    }
    throw std::runtime_error("no state " + std::string(name));
}

// Starts the open check's child on the folder; its standard output comes through `output`.
pid_t start_child(const std::string& scenario, const fs::path& folder, int* output = nullptr) {
    int pipe_ends[2] = {-1, -1};
    if (output && ::pipe(pipe_ends) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (output) ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::execl(OPEN_CHECK_CHILD_PATH, OPEN_CHECK_CHILD_PATH, scenario.c_str(), folder.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (output) {
        ::close(pipe_ends[1]);
        *output = pipe_ends[0];
    }
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The states whose check must read a table, and those whose check reads none, opened by a process
// whose temporary folder is missing, a file, read-only or full: nothing goes there, and the open
// keeps every record.
TEST_F(StatesOfARealRunTest, OpenWithEveryRecordWhateverTheTemporaryFolder) {
    const char* const kinds[] = {"missing", "file", "read-only", "full"};
    const char* const state_names[] = {
        "a flush written before tables recorded their sequences that died before its edit",
        "a flush that wrote its table and died before its edit",
        "the same, the tables read written before tables recorded their sequences",
    };
    for (const char* kind : kinds) {
        for (const char* name : state_names) {
            const State& state = state_named(name);
            lay_out(folder(), state.folder(*run_));
            fs::remove_all(dir_.path() / "Temporary");
            const int outcome = exit_code_of(start_child(std::string("open-") + kind, dir_.path()));
            if (outcome == open_check_child::NoFilesystemMounted) {
                GTEST_SKIP() << "no small file system could be mounted";
            }
            ASSERT_EQ(outcome, open_check_child::Opened) << name << ", the temporary folder " << kind;
            opens_with_its_records(state, ((*run_).*state.listed)());
        }
    }
}

// Killed at any moment of its check, over and over, the check leaves the folder as it was and
// nothing anywhere else; the open after it keeps every record. The check here must read a table.
TEST_F(StatesOfARealRunTest, AKillDuringTheCheckLeavesNothingBehind) {
    const State& state =
        state_named("a flush written before tables recorded their sequences that died before its edit");
    lay_out(folder(), state.folder(*run_));
    const Folder before = test::folder_bytes(folder());
    const fs::path temporary = dir_.path() / "Temporary";
    for (int kill = 0; kill < 5; ++kill) {
        fs::create_directories(temporary);
        int output = -1;
        const pid_t pid = start_child("check", dir_.path(), &output);
        ASSERT_GT(pid, 0);
        // A few whole checks first, and the kill lands wherever the next one has got to.
        char done[3];
        std::size_t read = 0;
        while (read < sizeof done) {
            const ssize_t got = ::read(output, done + read, sizeof done - read);
            if (got <= 0) break;
            read += static_cast<std::size_t>(got);
        }
        ::close(output);
        ASSERT_EQ(read, sizeof done) << "the child's checks failed: " << exit_code_of(pid);
        ::usleep(static_cast<useconds_t>(kill * 3000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(test::folder_bytes(folder()) == before) << "kill " << kill << " changed the folder";
        EXPECT_TRUE(fs::is_empty(temporary)) << "kill " << kill << " left something in the temporary folder";
    }
    opens_with_its_records(state, ((*run_).*state.listed)());
}

// A table of 3,000 entries: 1,500 keys written, then, while a snapshot keeps the first versions,
// each written again or deleted. Read in parts of a thousand entries, which split a key's versions.
class StoredEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RocksDB's own options but for compression, as tables were written before their sequences
        // were recorded.
        rocksdb::Options options;
        options.create_if_missing = true;
        options.compression = rocksdb::kNoCompression;
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, db_path().string(), &raw).ok());
        db_.reset(raw);
        for (int i = 0; i < 1500; ++i) ASSERT_TRUE(db_->Put({}, key(i), "first " + key(i)).ok());
        const rocksdb::Snapshot* first_versions = db_->GetSnapshot();
        for (int i = 0; i < 1500; ++i) {
            ASSERT_TRUE((i < 300 ? db_->Delete({}, key(i)) : db_->Put({}, key(i), "second " + key(i))).ok());
        }
        ASSERT_TRUE(db_->Flush({}).ok());
        db_->ReleaseSnapshot(first_versions);
        std::vector<rocksdb::LiveFileMetaData> tables;
        db_->GetLiveFilesMetaData(&tables);
        ASSERT_EQ(tables.size(), 1u);
        table_ = db_path() / tables.front().name.substr(1);
        // The temporary folder is one of the test's own, to see that nothing is left there.
        ASSERT_EQ(::setenv("TMPDIR", scratch().c_str(), 1), 0);
        fs::create_directories(scratch());
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    static std::string key(int i) {
        char text[8];
        std::snprintf(text, sizeof text, "k%04d", i);
        return text;
    }
    fs::path db_path() const { return dir_.path() / "Database"; }
    fs::path scratch() const { return dir_.path() / "Scratch"; }

    // Every entry that `read_table` hands over from the table.
    std::vector<stored_entries::Entry> entries_of_table(decltype(&stored_entries::each_in_table) read_table) const {
        std::vector<stored_entries::Entry> entries;
        auto read = read_table(table_, [&](const stored_entries::Entry& entry) {
            entries.push_back(entry);
            return true;
        });
        EXPECT_TRUE(read) << read.error().display();
        return entries;
    }

    test::TempDir dir_;
    std::unique_ptr<rocksdb::DB> db_;
    fs::path table_;
};

TEST_F(StoredEntriesTest, ListsTheNewestEntryOfEveryKeyWithItsSequenceAndKind) {
    const std::string bytes = test::folder_bytes(db_path()).at(table_.filename().string());
    const std::vector<stored_entries::Entry> entries = entries_of_table(&stored_entries::each_newest_in_table);
    ASSERT_EQ(entries.size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        const stored_entries::Entry& entry = entries[static_cast<std::size_t>(i)];
        EXPECT_EQ(entry.key, key(i));
        // The writes of the second round took the sequence numbers after the first's 1,500.
        EXPECT_EQ(entry.sequence, 1501u + static_cast<unsigned>(i)) << entry.key;
        if (i < 300) {
            EXPECT_EQ(entry.kind, stored_entries::Kind::Delete) << entry.key;
        } else {
            EXPECT_EQ(entry.kind, stored_entries::Kind::Put) << entry.key;
            EXPECT_EQ(entry.value, "second " + key(i));
        }
    }
    EXPECT_EQ(test::folder_bytes(db_path()).at(table_.filename().string()), bytes) << "the table was written";
    EXPECT_TRUE(fs::is_empty(scratch())) << "something was left in the temporary folder";
}

TEST_F(StoredEntriesTest, ListsEveryVersionOfEveryKeyNewestFirst) {
    const std::vector<stored_entries::Entry> entries = entries_of_table(&stored_entries::each_in_table);
    ASSERT_EQ(entries.size(), 3000u);
    for (int i = 0; i < 1500; ++i) {
        const stored_entries::Entry& second = entries[2 * static_cast<std::size_t>(i)];
        const stored_entries::Entry& first = entries[2 * static_cast<std::size_t>(i) + 1];
        EXPECT_EQ(second.key, key(i));
        EXPECT_EQ(second.sequence, 1501u + static_cast<unsigned>(i));
        EXPECT_EQ(first.key, key(i));
        EXPECT_EQ(first.sequence, 1u + static_cast<unsigned>(i));
        EXPECT_EQ(first.kind, stored_entries::Kind::Put);
        EXPECT_EQ(first.value, "first " + key(i));
    }
    // A stop is a stop.
    int handed = 0;
    ASSERT_TRUE(stored_entries::each_in_table(table_, [&](const stored_entries::Entry&) { return ++handed < 10; }));
    EXPECT_EQ(handed, 10);
}

TEST_F(StoredEntriesTest, FailsNamingAFileThatIsNoWholeTable) {
    const std::string bytes = test::folder_bytes(db_path()).at(table_.filename().string());
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {{"cut in half", bytes.substr(0, bytes.size() / 2)},
                 {"a block flipped", [&] {
                      std::string flipped = bytes;
                      flipped[100] ^= 0x10;
                      return flipped;
                  }()},
                 {"no table at all", std::string(4096, 'x')}};
    for (const auto& c : cases) {
        const fs::path damaged = dir_.path() / "000099.sst";
        write_file(damaged, c.bytes);
        bool handed = false;
        auto read = stored_entries::each_newest_in_table(damaged, [&](const stored_entries::Entry&) {
            handed = true;
            return true;
        });
        ASSERT_FALSE(read) << c.name;
        EXPECT_THAT(read.error().display(), testing::HasSubstr(damaged.string() + ": cannot be read")) << c.name;
        std::ifstream in(damaged, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.name;
        EXPECT_TRUE(fs::is_empty(scratch())) << c.name;
    }
}

// The sequences of a table's writes: recorded as the database writes the table, read from its
// entries where it was written before they were recorded, and zero where RocksDB's compaction to the
// bottom level dropped them.
TEST(SequenceRangeTest, ComesFromTheTablesPropertiesOrItsEntries) {
    const struct {
        const char* name;
        bool recorded;
        bool compacted;
        std::uint64_t smallest;
        std::uint64_t largest;
    } cases[] = {
        {"recorded", true, false, 1501, 3000},
        {"written before sequences were recorded", false, false, 1501, 3000},
        {"compacted, recorded", true, true, 0, 0},
        {"compacted, written before sequences were recorded", false, true, 0, 0},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        rocksdb::Options options = database_options();
        if (!c.recorded) options.table_properties_collector_factories.clear();
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, (dir.path() / "Database").string(), &raw).ok()) << c.name;
        const std::unique_ptr<rocksdb::DB> db(raw);
        // 1,500 keys written, then each written again or deleted: the flush keeps the second round,
        // sequences 1,501 to 3,000.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 1500; ++i) {
                const std::string key = "k" + std::to_string(i);
                ASSERT_TRUE((round == 1 && i % 5 == 0 ? db->Delete({}, key) : db->Put({}, key, "v" + key)).ok());
            }
        }
        ASSERT_TRUE(db->Flush({}).ok()) << c.name;
        if (c.compacted) {
            rocksdb::CompactRangeOptions all;
            all.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
            ASSERT_TRUE(db->CompactRange(all, nullptr, nullptr).ok()) << c.name;
        }
        std::vector<rocksdb::LiveFileMetaData> tables;
        db->GetLiveFilesMetaData(&tables);
        ASSERT_EQ(tables.size(), 1u) << c.name;
        auto range = sequence_range::of_table(dir.path() / "Database" / tables.front().name.substr(1));
        ASSERT_TRUE(range) << c.name << ": " << range.error().display();
        ASSERT_TRUE(*range) << c.name;
        EXPECT_EQ((*range)->smallest, c.smallest) << c.name;
        EXPECT_EQ((*range)->largest, c.largest) << c.name;
    }
}

}  // namespace
}  // namespace mediahold::db
