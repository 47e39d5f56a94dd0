// A database folder whose files are damaged must fail to open and stay exactly as it was, so that
// it can still be repaired; once repaired it opens with every record.

#include "db/folder_check.hpp"
#include "db/gateway.hpp"

#include "db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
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
    std::string name;
    // The file to damage: the first whose name starts and ends so.
    std::string prefix;
    std::string suffix;
    bool remove;  // otherwise cut to half its length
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
    if (damage.remove) {
        fs::remove(db_path() / victim);
    } else {
        fs::resize_file(db_path() / victim, healthy.at(victim).size() / 2);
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
    testing::Values(Damage{"NoCurrent", "CURRENT", "", true, "IO error: "},
                    Damage{"CutManifest", "MANIFEST-", "", false, "Corruption: "},
                    Damage{"CutTableFile", "", ".sst", false, "Corruption: "}),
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

    // A lone write-ahead log is a database without its CURRENT.
    const fs::path lone_log = dir.path() / "LoneLog";
    fs::create_directories(lone_log);
    write_file(lone_log / "000004.log", std::string(40, 'x'));
    auto refused = DbGateway::open_database(lone_log);
    ASSERT_FALSE(refused);
    const auto after = folder_bytes(lone_log);
    EXPECT_TRUE(after == (std::map<std::string, std::string>{{"000004.log", std::string(40, 'x')}})) << names_of(after);
}

// One record in RocksDB's log format: checksum (not checked here), length, type, payload.
std::string record(std::size_t length, std::uint8_t type) {
    std::string bytes(4, '\x11');
    bytes += static_cast<char>(length & 0xff);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(type);
    bytes += std::string(length, 'p');
    return bytes;
}

TEST(LogBoundaryTest, AcceptsWholeRecordsOnlyAcrossBlocks) {
    const std::string whole = record(100, 1) + record(20, 1);
    // A record split over two blocks: its first fragment fills the first block up to a 3-byte
    // trailer, the last starts the second block.
    const std::size_t first_payload = 32768 - whole.size() - 7 - 3;
    const std::string split = whole + record(first_payload, 2) + std::string(3, '\0') + record(50, 4);
    ASSERT_EQ(split.size(), 32768u + 57u);
    const struct {
        const char* name;
        std::string bytes;
        bool clean;
    } cases[] = {
        {"empty", "", true},
        {"whole records", whole, true},
        {"cut inside a payload", whole.substr(0, whole.size() - 5), false},
        {"cut inside a header", whole + record(10, 1).substr(0, 4), false},
        {"split record whole", split, true},
        {"split record without its last fragment", split.substr(0, 32768), false},
        {"zeros never written", whole + std::string(64, '\0'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_check::log_ends_on_record_boundary(c.bytes), c.clean) << c.name;
    }
}

}  // namespace
}  // namespace mediahold::db
