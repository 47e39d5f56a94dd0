#include "db/folder_check.hpp"

#include "db/block_table.hpp"
#include "db/mapped_file.hpp"
#include "db/manifest.hpp"
#include "db/rocks_log.hpp"
#include "db/sequence_range.hpp"

#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/status.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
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
        const std::optional<MappedFile> log = MappedFile::open(path);
        logs.push_back(LogStart{number, log ? rocks_log::first_batch_sequence(log->bytes()) : std::nullopt});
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
    const std::optional<MappedFile> bytes = MappedFile::open(read.path);
    if (!bytes) return holdkit::Err{io_failure(read.path, std::make_error_code(std::errc::io_error))};
    read.end = rocks_log::read_records(bytes->bytes(), [&](std::string_view record) {
        // After an edit that cannot be read the summary means nothing; the end is still wanted.
        read.readable = read.readable && manifest::apply_edit(record, read.edits);
        return true;
    });
    return std::optional<ManifestRead>{std::move(read)};
}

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
    return magic != block_table::kTableMagic && magic != block_table::kLegacyTableMagic;
}

// The writes of the logs the open replays (from the edits' log number on), in the order of the logs.
std::vector<rocks_log::Sequences> replayed_writes(const fs::path& folder, std::uint64_t log_number) {
    std::vector<rocks_log::Sequences> writes;
    std::error_code ec;
    for (const auto& [number, path] : numbered_files(folder, kLogSuffixes, ec)) {
        if (number < log_number) continue;
        const std::optional<MappedFile> log = MappedFile::open(path);
        if (!log) continue;
        if (auto written = rocks_log::written_sequences(log->bytes())) writes.push_back(*written);
    }
    return writes;
}

// The sequences up to which `kept` holds every write, or a later write of the same key.
struct KeptWrites {
    std::uint64_t up_to = 0;
    // For a table numbered below one that `kept` holds, where the state the MANIFEST started from
    // counts too (see kept_writes).
    std::uint64_t older_tables_up_to = 0;
    std::uint64_t newest_table = 0;  // the largest number of a table `kept` holds
};

// The tables hold every write up to the largest sequence of any table an edit added. The MANIFEST
// started from a state whose writes were in its tables or in the logs from its log number on: where
// those logs hold writes, the tables hold every write before the first of them. Where they hold
// none, the state says only that its writes were in tables then: in the tables `kept` holds, for a
// table older than one of those, but a newer one may be the table of an edit that a cut took away
// with the log it emptied. A MANIFEST whose end is cut says not even that. The logs then carry on for
// as long as each begins where the writes before it end: a log that starts past that leaves a gap,
// and nothing after it counts. Nor does anything past RocksDB's own latest sequence of `kept`.
KeptWrites kept_writes(rocksdb::DB& kept, const std::vector<rocksdb::LiveFileMetaData>& named,
                       const std::optional<ManifestRead>& manifest, const fs::path& folder) {
    KeptWrites writes;
    std::uint64_t in_tables = 0;
    for (const rocksdb::LiveFileMetaData& table : named) {
        in_tables = std::max(in_tables, table.largest_seqno);
        writes.newest_table = std::max(writes.newest_table, table.file_number);
    }
    const bool summed_up = manifest && manifest->readable;
    const std::vector<rocks_log::Sequences> logs = replayed_writes(folder, summed_up ? manifest->edits.log_number : 0);
    std::uint64_t in_older_tables = in_tables;
    if (summed_up) {
        const manifest::Summary& edits = manifest->edits;
        in_tables = std::max(in_tables, edits.tables_sequence);
        in_older_tables = in_tables;
        if (edits.first_last_sequence && !logs.empty()) {
            const std::uint64_t first = logs.front().first;
            in_tables = std::max(in_tables, std::min(*edits.first_last_sequence, first > 0 ? first - 1 : 0));
            in_older_tables = in_tables;
        } else if (edits.first_last_sequence && manifest->end == rocks_log::End::Clean) {
            in_older_tables = std::max(in_tables, *edits.first_last_sequence);
        }
    }
    const auto carried_on = [&](std::uint64_t covered) {
        for (const rocks_log::Sequences& log : logs) {
            if (log.first > covered + 1) break;
            covered = std::max(covered, log.last);
        }
        return std::min(covered, kept.GetLatestSequenceNumber());
    };
    writes.up_to = carried_on(in_tables);
    writes.older_tables_up_to = carried_on(in_older_tables);
    return writes;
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
    std::optional<KeptWrites> kept_up_to;  // worked out once a table needs it
    for (const auto& [number, table] : dropped) {
        // An edit took it out: a compaction's input, whose records its outputs hold.
        if (*manifest && (*manifest)->readable && (*manifest)->edits.retired_tables.contains(number)) continue;
        if (unfinished_table(table)) continue;
        // A sequence number names one write: where `kept` holds every write up to the table's last,
        // the table holds nothing it lacks, whether it is a compaction's input or output, or a flush
        // whose log the open replays.
        auto range = sequence_range::of_table(table);
        if (!range) return holdkit::Err{std::move(range).error()};
        if (!*range) continue;
        if (!kept_up_to) kept_up_to = kept_writes(kept, named, *manifest, folder);
        const std::uint64_t up_to =
            number < kept_up_to->newest_table ? kept_up_to->older_tables_up_to : kept_up_to->up_to;
        if ((*range)->largest > up_to) {
            return holdkit::Err{DbError::rocksdb(
                rocksdb::Status::Corruption(table.string(), "holds records that nothing else keeps").ToString())};
        }
    }
    return holdkit::Ok;
}

}  // namespace mediahold::db::folder_check
