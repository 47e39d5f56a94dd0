#include "db/folder_check.hpp"

#include "db/manifest.hpp"
#include "db/rocks_log.hpp"
#include "db/stored_entries.hpp"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/metadata.h>
#include <rocksdb/status.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>

namespace mediahold::db::folder_check {
namespace {

namespace fs = std::filesystem;

DbError io_failure(const fs::path& path, const std::error_code& ec) {
    return DbError::rocksdb(rocksdb::Status::IOError(path.string(), ec.message()).ToString());
}

// The number of a file named "<digits><suffix>".
std::optional<std::uint64_t> numbered(std::string_view name, std::string_view suffix) {
    if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - suffix.size());
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Table files are named ".sst", or ".ldb" as LevelDB named them.
constexpr std::array<std::string_view, 2> kTableSuffixes = {".sst", ".ldb"};
constexpr std::array<std::string_view, 1> kLogSuffixes = {".log"};

bool is_database_file(std::string_view name) {
    if (name == "CURRENT") return true;
    for (std::string_view suffix : {".log", ".sst", ".ldb", ".blob"}) {
        if (numbered(name, suffix)) return true;
    }
    return false;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The files of the folder named "<digits><suffix>" for one of the suffixes, by number.
std::map<std::uint64_t, fs::path> numbered_files(const fs::path& folder, std::span<const std::string_view> suffixes,
                                                 std::error_code& ec) {
    std::map<std::uint64_t, fs::path> paths;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        for (const std::string_view suffix : suffixes) {
            if (auto number = numbered(it->path().filename().string(), suffix)) paths.emplace(*number, it->path());
        }
    }
    return paths;
}

// The write-ahead logs of the folder, in the order of their numbers.
std::vector<LogStart> write_ahead_logs(const fs::path& folder) {
    std::error_code ec;
    std::vector<LogStart> logs;
    for (const auto& [number, path] : numbered_files(folder, kLogSuffixes, ec)) {
        const std::optional<std::string> bytes = read_file(path);
        logs.push_back(LogStart{number, bytes ? rocks_log::first_batch_sequence(*bytes) : std::nullopt});
    }
    return logs;
}

// The MANIFEST that CURRENT names, as RocksDB reads it.
struct ManifestRead {
    fs::path path;
    manifest::Summary edits;
    bool readable = true;  // every edit read could be applied: the summary means something
    rocks_log::End end = rocks_log::End::Clean;
};

// None where CURRENT names no MANIFEST that is there: the open reports that itself.
holdkit::Result<std::optional<ManifestRead>, DbError> read_manifest(const fs::path& folder) {
    std::ifstream current(folder / "CURRENT", std::ios::binary);
    std::string name;
    if (!current || !std::getline(current, name) || !name.starts_with("MANIFEST-")) {
        return std::optional<ManifestRead>{};
    }
    ManifestRead read;
    read.path = folder / name;
    if (!fs::exists(read.path)) return std::optional<ManifestRead>{};
    const std::optional<std::string> bytes = read_file(read.path);
    if (!bytes) return holdkit::Err{io_failure(read.path, std::make_error_code(std::errc::io_error))};
    read.end = rocks_log::read_records(*bytes, [&](std::string_view record) {
        // After an edit that cannot be read the summary means nothing; the end is still wanted.
        read.readable = read.readable && manifest::apply_edit(record, read.edits);
        return true;
    });
    return std::optional<ManifestRead>{std::move(read)};
}

// The number a finished block-based table ends with (its footer's last eight bytes, little-endian),
// and the one LevelDB's tables end with.
constexpr std::uint64_t kTableMagic = 0x88e241b785f4cff7ull;
constexpr std::uint64_t kLegacyTableMagic = 0xdb4775248b80fb57ull;

// A table file whose writing was cut off before its footer: what a flush or a compaction killed
// while writing it leaves. RocksDB names a table in an edit only once it is whole and synced, so the
// logs or tables it was made from were all still kept when it was cut off; and nothing can read
// records out of a table without its footer.
bool unfinished_table(const fs::path& table) {
    std::ifstream in(table, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 8) return true;  // too short to hold even the magic number
    unsigned char tail[8];
    in.seekg(size - 8);
    if (!in.read(reinterpret_cast<char*>(tail), sizeof tail)) return false;
    std::uint64_t magic = 0;
    for (int i = 7; i >= 0; --i) magic = (magic << 8) | tail[i];
    return magic != kTableMagic && magic != kLegacyTableMagic;
}

// Whether `kept` reads the key of the entry as the entry has it, or holds a later write of the key:
// either way a read finds in `kept` what it would find with the entry beside it.
bool kept_in(rocksdb::DB& kept, rocksdb::Iterator& visible, const stored_entries::Entry& entry) {
    using stored_entries::Kind;
    if (entry.kind == Kind::Other) return false;
    visible.Seek(entry.key);
    if (!visible.status().ok()) return false;
    const bool present = visible.Valid() && visible.key() == entry.key;
    if (entry.kind == Kind::Put ? present && visible.value() == entry.value : !present) return true;
    const std::optional<stored_entries::Entry> newest = stored_entries::newest_in_database(kept, entry.key);
    return newest && newest->kind != Kind::Other && newest->sequence > entry.sequence;
}

// Only the newest entry of each key of the table counts: the older ones it holds are hidden by it.
holdkit::Result<void, DbError> table_kept(rocksdb::DB& kept, const fs::path& table) {
    const std::unique_ptr<rocksdb::Iterator> visible(kept.NewIterator(rocksdb::ReadOptions()));
    bool lost = false;
    auto read = stored_entries::each_newest_in_table(table, [&](const stored_entries::Entry& entry) {
        lost = !kept_in(kept, *visible, entry);
        return !lost;
    });
    if (!read) return read;
    if (lost) {
        return holdkit::Err{DbError::rocksdb(
            rocksdb::Status::Corruption(table.string(), "holds records that nothing else keeps").ToString())};
    }
    return holdkit::Ok;
}

}  // namespace

holdkit::Result<bool, DbError> holds_database_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_database_file(it->path().filename().string())) return true;
    }
    if (ec) return holdkit::Err{io_failure(folder, ec)};
    return false;
}

// The records no named table holds begin right after the sequence the tables reached (or that the
// MANIFEST started from, when an earlier MANIFEST held the flushes). They must be in the logs from
// the edits' log number on: the first write those logs hold may not come later than that. When the
// logs hold no write at all, nothing may have been acknowledged past the tables, and the log that
// was being written at the last edit (numbered from the log number up to the edits' next file
// number) must still be there: RocksDB deletes it only after an edit that flushed what it held.
bool recovery_loses_nothing(const manifest::Summary& edits, const std::vector<LogStart>& logs) {
    if (!edits.first_last_sequence) return false;  // not even the state the MANIFEST started from
    const std::uint64_t in_tables = std::max(edits.tables_sequence, *edits.first_last_sequence);
    bool current_log_kept = false;
    for (const LogStart& log : logs) {
        if (log.number < edits.log_number) continue;
        if (log.number < edits.next_file_number) current_log_kept = true;
        if (log.first_sequence) return *log.first_sequence <= in_tables + 1;
    }
    return edits.last_sequence <= in_tables && current_log_kept;
}

holdkit::Result<void, DbError> manifest_tail_recoverable(const fs::path& folder) {
    auto manifest = read_manifest(folder);
    if (!manifest) return holdkit::Err{std::move(manifest).error()};
    // A damaged record before the end is RocksDB's to refuse; a clean end needs no judgement.
    if (!*manifest || (*manifest)->end != rocks_log::End::Torn) return holdkit::Ok;
    const ManifestRead& read = **manifest;
    if (read.readable && recovery_loses_nothing(read.edits, write_ahead_logs(folder))) return holdkit::Ok;
    return holdkit::Err{
        DbError::rocksdb(rocksdb::Status::Corruption(read.path.string(), "ends inside a record").ToString())};
}

holdkit::Result<void, DbError> dropped_tables_kept(rocksdb::DB& kept, const fs::path& folder) {
    std::vector<rocksdb::LiveFileMetaData> named;
    kept.GetLiveFilesMetaData(&named);
    std::set<std::uint64_t> named_numbers;
    for (const rocksdb::LiveFileMetaData& table : named) named_numbers.insert(table.file_number);
    std::error_code ec;
    std::map<std::uint64_t, fs::path> dropped = numbered_files(folder, kTableSuffixes, ec);
    if (ec) return holdkit::Err{io_failure(folder, ec)};
    std::erase_if(dropped, [&](const auto& table) { return named_numbers.contains(table.first); });
    if (dropped.empty()) return holdkit::Ok;

    auto manifest = read_manifest(folder);
    if (!manifest) return holdkit::Err{std::move(manifest).error()};
    for (const auto& [number, table] : dropped) {
        // An edit took it out: a compaction's input, whose records its outputs hold.
        if (*manifest && (*manifest)->readable && (*manifest)->edits.retired_tables.contains(number)) continue;
        if (unfinished_table(table)) continue;
        if (auto kept_whole = table_kept(kept, table); !kept_whole) return kept_whole;
    }
    return holdkit::Ok;
}

}  // namespace mediahold::db::folder_check
