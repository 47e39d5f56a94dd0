// A database folder whose files are damaged must fail to open and stay exactly as it was, so that
// it can still be repaired; once repaired it opens with every record.

#include "db/folder_check.hpp"
#include "db/gateway.hpp"
#include "db/manifest.hpp"
#include "db/rocks_log.hpp"

#include "db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
using models::Reference;
namespace fs = std::filesystem;
using test::folder_bytes;

// The names of the files, for failure messages: the bytes would drown them.
std::string names_of(const std::map<std::string, std::string>& files) {
    std::string names;
    for (const auto& [name, bytes] : files) names += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    return names;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string file_named(const std::map<std::string, std::string>& files, std::string_view prefix,
                       std::string_view suffix) {
    for (const auto& [name, bytes] : files) {
        if (name.starts_with(prefix) && name.ends_with(suffix)) return name;
    }
    return {};
}

struct Damage {
    enum How { Remove, CutInHalf, FlipAByte };
    std::string name;
    // The file to damage: the first whose name starts and ends so.
    std::string prefix;
    std::string suffix;
    How how;
    std::string error_start;
};
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedDatabaseTest : public testing::TestWithParam<Damage> {
protected:
    fs::path db_path() const { return dir_.path() / "Database"; }

    // 80 references: the first 40 in a table file, the last 40 only in the write-ahead log.
    std::vector<Uuid> fill() {
        std::vector<Uuid> keys;
        for (int half = 0; half < 2; ++half) {
            // Opening replays the log of the first half into a table file.
            auto db = DbGateway::open_database(db_path());
            if (!db) throw std::runtime_error(db.error().display());
            for (int i = 0; i < 40; ++i) {
                keys.push_back(Uuid::new_v4());
                if (!db->put_record(Reference{keys.back(), Uuid::new_v4(), Uuid::nil()}))
                    throw std::runtime_error("put failed");
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    test::TempDir dir_;
};

TEST_P(DamagedDatabaseTest, FailsToOpenLeavesEveryFileAsItWasAndOpensWhole) {
    const Damage& damage = GetParam();
    const std::vector<Uuid> keys = fill();
    const auto healthy = folder_bytes(db_path());
    ASSERT_FALSE(file_named(healthy, "", ".sst").empty());
    ASSERT_FALSE(file_named(healthy, "", ".log").empty());
    const std::string victim = file_named(healthy, damage.prefix, damage.suffix);
    ASSERT_FALSE(victim.empty()) << damage.name;
    switch (damage.how) {
        case Damage::Remove:
            fs::remove(db_path() / victim);
            break;
        case Damage::CutInHalf:
            fs::resize_file(db_path() / victim, healthy.at(victim).size() / 2);
            break;
        case Damage::FlipAByte: {
            std::string bytes = healthy.at(victim);
            bytes[bytes.size() / 2] ^= 0x20;
            write_file(db_path() / victim, bytes);
            break;
        }
    }
    const auto damaged = folder_bytes(db_path());

    // The start that a client's StartWorkspace makes, twice: the second must not find anything the
    // first left behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = DbGateway::open_database(db_path());
        ASSERT_FALSE(opened) << damage.name << " opened on attempt " << attempt;
        ASSERT_TRUE(opened.error().is<db_error::RocksDB>());
        EXPECT_THAT(opened.error().display(),
                    testing::StartsWith("Database error Error { message: \"" + damage.error_start));
        const auto after = folder_bytes(db_path());
        EXPECT_TRUE(after == damaged) << damage.name << ": " << names_of(damaged) << "became " << names_of(after);
    }

    write_file(db_path() / victim, healthy.at(victim));
    auto repaired = DbGateway::open_database(db_path());
    ASSERT_TRUE(repaired) << repaired.error().display();
    auto references = repaired->list_records(scan::AllReferences{});
    ASSERT_TRUE(references);
    std::vector<Uuid> listed;
    for (const auto& reference : *references) listed.push_back(reference.key);
    EXPECT_EQ(listed, keys);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DamagedDatabaseTest,
    testing::Values(Damage{"NoCurrent", "CURRENT", "", Damage::Remove, "IO error: "},
                    // Cut back over the edit that took the first half's log into a table file: that
                    // log is gone, so RocksDB's recovery would forget the first half.
                    Damage{"CutManifest", "MANIFEST-", "", Damage::CutInHalf, "Corruption: "},
                    Damage{"FlippedManifestByte", "MANIFEST-", "", Damage::FlipAByte, "Corruption: "},
                    Damage{"CutTableFile", "", ".sst", Damage::CutInHalf, "Corruption: "}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(DatabaseFolderTest, CreatesADatabaseOnlyWhereNoDatabaseFileIs) {
    test::TempDir dir;
    // RocksDB's own log and lock from an open that went no further hold no records.
    const fs::path leftovers = dir.path() / "Leftovers";
    fs::create_directories(leftovers);
    write_file(leftovers / "LOG", "");
    write_file(leftovers / "LOCK", "");
    auto created = DbGateway::open_database(leftovers);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_TRUE(created->list_records(scan::AllReferences{})->empty());

    // A first creation cut short by a full disk: CURRENT, written last, never came.
    const fs::path cut_creation = dir.path() / "CutCreation";
    fs::create_directories(cut_creation);
    for (const char* name : {"IDENTITY", "LOCK", "LOG"}) write_file(cut_creation / name, "");
    write_file(cut_creation / "MANIFEST-000001", std::string(13, 'm'));
    auto created_again = DbGateway::open_database(cut_creation);
    ASSERT_TRUE(created_again) << created_again.error().display();
    EXPECT_TRUE(created_again->put_record(Reference{Uuid::new_v4(), Uuid::new_v4(), Uuid::nil()}));

    // A lone write-ahead log is a database without its CURRENT.
    const fs::path lone_log = dir.path() / "LoneLog";
    fs::create_directories(lone_log);
    write_file(lone_log / "000004.log", std::string(40, 'x'));
    auto refused = DbGateway::open_database(lone_log);
    ASSERT_FALSE(refused);
    const auto after = folder_bytes(lone_log);
    EXPECT_TRUE(after == (std::map<std::string, std::string>{{"000004.log", std::string(40, 'x')}})) << names_of(after);
}

// One fragment in RocksDB's log format: checksum, length, type, payload.
std::string fragment(std::size_t length, std::uint8_t type, char fill = 'p') {
    const std::string payload(length, fill);
    const std::uint32_t crc = rocks_log::masked_crc32c(std::string(1, static_cast<char>(type)) + payload);
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(crc >> (8 * i));
    bytes += static_cast<char>(length & 0xff);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(type);
    return bytes + payload;
}

TEST(LogRecordsTest, TellsACleanEndFromATornOneAndFromDamage) {
    const std::string whole = fragment(100, 1) + fragment(20, 1, 'q');
    // A record split over two blocks: its first fragment fills the first block up to a 3-byte
    // trailer, the last starts the second block.
    const std::size_t first_payload = 32768 - whole.size() - 7 - 3;
    const std::string split = whole + fragment(first_payload, 2) + std::string(3, '\0') + fragment(50, 4);
    ASSERT_EQ(split.size(), 32768u + 57u);
    std::string flipped = whole;
    flipped[50] ^= 1;
    // A record whose header was zeroed, or claims more bytes than its block holds.
    std::string zeroed_header = fragment(10, 1);
    zeroed_header.replace(0, 7, 7, '\0');
    std::string overlong = fragment(10, 1);
    overlong[4] = overlong[5] = '\xff';
    const auto block_from = [](std::string bytes) {
        bytes.resize(32768, 'f');
        return bytes;
    };
    using rocks_log::End;
    const struct {
        const char* name;
        std::string bytes;
        End end;
        std::size_t records;
    } cases[] = {
        {"empty", "", End::Clean, 0},
        {"whole records", whole, End::Clean, 2},
        {"cut inside a payload", whole.substr(0, whole.size() - 5), End::Torn, 1},
        {"cut inside a header", whole + fragment(10, 1).substr(0, 4), End::Torn, 2},
        {"split record whole", split, End::Clean, 3},
        {"split record without its last fragment", split.substr(0, 32768), End::Torn, 2},
        {"zeros never written", whole + std::string(64, '\0'), End::Clean, 2},
        {"a flipped byte", flipped, End::Damaged, 0},
        {"a last fragment with no first", whole + fragment(10, 4), End::Damaged, 2},
        // What RocksDB's reader drops without a word, and what it reports.
        {"a header zeroed over the last record", whole + zeroed_header, End::Torn, 2},
        {"a header zeroed over a record, the next block read on", block_from(whole + zeroed_header) + fragment(10, 1),
         End::Torn, 3},
        {"a length past the end", whole + overlong, End::Torn, 2},
        {"a length past its block, the next block there", block_from(whole + overlong) + fragment(10, 1),
         End::Damaged, 2},
        {"zeros where a split record goes on", split.substr(0, 32768) + std::string(64, '\0'), End::Damaged, 2},
    };
    for (const auto& c : cases) {
        std::size_t records = 0;
        std::size_t split_size = 0;
        const End end = rocks_log::read_records(c.bytes, [&](std::string_view record) {
            ++records;
            split_size = record.size();
            return true;
        });
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(records, c.records) << c.name;
        if (std::string_view(c.name) == "split record whole") {
            EXPECT_EQ(split_size, first_payload + 50);
        }
    }
}

// The rule that decides a cut MANIFEST, over the numbers RocksDB keeps: the edits that were read
// whole (log number 10, next file number 16, tables up to sequence 200) and the folder's logs.
TEST(RecoveryRuleTest, AcceptsACutOnlyWhereTheLogsHoldEveryWritePastTheTables) {
    manifest::Summary edits;
    edits.log_number = 10;
    edits.next_file_number = 16;
    edits.last_sequence = 200;
    edits.first_last_sequence = 100;
    edits.tables_sequence = 200;
    using Logs = std::vector<folder_check::LogStart>;
    const struct {
        const char* name;
        manifest::Summary edits;
        Logs logs;
        bool recovers;
    } cases[] = {
        {"the log being written holds the writes after the tables", edits, Logs{{14, 201}, {18, 260}}, true},
        {"logs older than the log number are not needed", edits, Logs{{4, 1}, {14, 201}}, true},
        {"the log goes back before the tables' last write", edits, Logs{{14, 150}}, true},
        {"the log that held 201 on is gone", edits, Logs{{18, 260}}, false},
        {"an old log is no stand-in for the one that is gone", edits, Logs{{4, 1}, {18, 260}}, false},
        {"no writes since, the log being written still there", edits, Logs{{14, std::nullopt}}, true},
        {"no writes since the tables, and no log left from before the cut", edits, Logs{{18, std::nullopt}}, false},
        {"no logs at all", edits, Logs{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_check::recovery_loses_nothing(c.edits, c.logs), c.recovers) << c.name;
    }

    manifest::Summary unflushed = edits;
    unflushed.last_sequence = 230;  // acknowledged before the last edit, in no table
    EXPECT_FALSE(folder_check::recovery_loses_nothing(unflushed, Logs{{14, std::nullopt}}))
        << "writes acknowledged past the tables with no log holding any";
    manifest::Summary compacted = edits;
    compacted.tables_sequence = 0;  // a bottom level's sequences are set to zero by compaction
    compacted.first_last_sequence = 200;
    EXPECT_TRUE(folder_check::recovery_loses_nothing(compacted, Logs{{14, 201}}))
        << "the MANIFEST's starting state stands in for the tables' sequences";
    manifest::Summary unstarted = edits;
    unstarted.first_last_sequence.reset();
    EXPECT_FALSE(folder_check::recovery_loses_nothing(unstarted, Logs{{14, 201}})) << "no edit recorded a sequence";
}

// A burst flushed into a table file, the way a settle does it, with the MANIFEST then cut as a power
// cut or a full disk in the middle of the flush's append leaves it. The flush appends two records:
// its edit (the table file, and the log number past the burst's log), then the lowest log still
// needed. Until the edit is whole the burst is only in its log, which RocksDB deletes after it.
class TornManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            auto db = DbGateway::open_database(db_path());
            ASSERT_TRUE(db) << db.error().display();
            for (int i = 0; i < 40; ++i) add(*db);  // before the burst: in the log the next open replays
        }
        {
            auto db = DbGateway::open_database(db_path());
            ASSERT_TRUE(db) << db.error().display();
            for (int i = 0; i < 300; ++i) add(*db);  // the burst: past the write buffer a settle flushes
            before_flush_ = folder_bytes(db_path());
            db->settle();
            ASSERT_FALSE(db->writes_held());
        }
        after_flush_ = folder_bytes(db_path());

        manifest_ = file_named(after_flush_, "MANIFEST-", "");
        burst_log_ = file_named(before_flush_, "", ".log");
        for (const auto& [name, bytes] : after_flush_) {
            if (name.ends_with(".sst") && !before_flush_.contains(name)) burst_table_ = name;
        }
        ASSERT_FALSE(after_flush_.contains(burst_log_)) << "the flush kept the burst's log";
        // The flush's two records follow what the MANIFEST held before.
        const std::string& manifest = after_flush_.at(manifest_);
        const std::size_t edit = before_flush_.at(manifest_).size();
        ASSERT_LT(edit + 7, manifest.size());
        const std::size_t second = edit + 7 + record_length(manifest, edit);
        ASSERT_EQ(second + 7 + record_length(manifest, second), manifest.size());
        inside_edit_ = edit + (second - edit) / 2;
        inside_second_ = second + (manifest.size() - second) / 2;
    }

    fs::path db_path() const { return dir_.path() / "Database"; }

    static std::size_t record_length(const std::string& bytes, std::size_t at) {
        return static_cast<std::uint8_t>(bytes[at + 4]) |
               (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 5])) << 8);
    }

    void add(DbGateway& db) {
        Asset asset;
        asset.key = Uuid::new_v4();
        asset.url = "/show/Media/Assets/" + asset.key.to_string() + std::string(4000, 'x') + ".mov";
        ASSERT_TRUE(db.put_record(asset));
        acknowledged_.push_back(asset.key);
    }

    // The folder after the flush, its MANIFEST cut at `cut`, the burst's log put back or not.
    void lay_out(std::size_t cut, bool with_log) {
        fs::remove_all(db_path());
        fs::create_directories(db_path());
        for (const auto& [name, bytes] : after_flush_) write_file(db_path() / name, bytes);
        fs::resize_file(db_path() / manifest_, cut);
        if (with_log) write_file(db_path() / burst_log_, before_flush_.at(burst_log_));
    }

    std::vector<Uuid> listed_after_open() {
        auto db = DbGateway::open_database(db_path());
        if (!db) {
            ADD_FAILURE() << db.error().display();
            return {};
        }
        auto assets = db->list_records(scan::AllAssets{});
        if (!assets) {
            ADD_FAILURE() << assets.error().display();
            return {};
        }
        std::vector<Uuid> keys;
        for (const auto& asset : *assets) keys.push_back(asset.key);
        return keys;
    }

    std::vector<Uuid> everything() const {
        auto keys = acknowledged_;
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    test::TempDir dir_;
    std::vector<Uuid> acknowledged_;
    std::map<std::string, std::string> before_flush_;
    std::map<std::string, std::string> after_flush_;
    std::string manifest_;
    std::string burst_log_;
    std::string burst_table_;  // where the flush put the burst
    std::size_t inside_edit_ = 0;
    std::size_t inside_second_ = 0;
};

TEST_F(TornManifestTest, OpensWithEveryRecordWhereTheLogsOfTheCutEditsAreThere) {
    const struct {
        const char* name;
        std::size_t cut;
        bool with_log;
    } cases[] = {
        {"cut inside the flush's edit, the burst's log there", inside_edit_, true},
        {"cut inside the flush's second record, the burst's log there", inside_second_, true},
        // The edit is whole and names the burst's table file: the log is not needed.
        {"cut inside the flush's second record, the burst's log gone", inside_second_, false},
    };
    for (const auto& c : cases) {
        lay_out(c.cut, c.with_log);
        EXPECT_EQ(listed_after_open(), everything()) << c.name;
        // What the open made of it opens again as it is.
        EXPECT_EQ(listed_after_open(), everything()) << c.name << ", opened again";
    }
}

TEST_F(TornManifestTest, IsRefusedUnchangedWhereTheCutEditsLogIsGone) {
    lay_out(inside_edit_, false);
    const auto damaged = folder_bytes(db_path());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = DbGateway::open_database(db_path());
        ASSERT_FALSE(opened) << "opened on attempt " << attempt << " without the burst's log";
        EXPECT_THAT(opened.error().display(),
                    testing::HasSubstr(burst_table_ + ": holds records that nothing else keeps"));
        const auto after = folder_bytes(db_path());
        EXPECT_TRUE(after == damaged) << names_of(damaged) << "became " << names_of(after);
    }
    // The log put back, it opens whole.
    write_file(db_path() / burst_log_, before_flush_.at(burst_log_));
    EXPECT_EQ(listed_after_open(), everything());
}

}  // namespace
}  // namespace mediahold::db
