#include "db/folder_check.hpp"

#include "db/manifest.hpp"
#include "db/rocks_log.hpp"

#include <rocksdb/status.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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

// The write-ahead logs of the folder, in the order of their numbers.
std::vector<LogStart> write_ahead_logs(const fs::path& folder) {
    std::map<std::uint64_t, fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (auto number = numbered(it->path().filename().string(), ".log")) paths.emplace(*number, it->path());
    }
    std::vector<LogStart> logs;
    for (const auto& [number, path] : paths) {
        const std::optional<std::string> bytes = read_file(path);
        logs.push_back(LogStart{number, bytes ? rocks_log::first_batch_sequence(*bytes) : std::nullopt});
    }
    return logs;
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
    std::ifstream current(folder / "CURRENT", std::ios::binary);
    std::string name;
    if (!current || !std::getline(current, name) || !name.starts_with("MANIFEST-")) return holdkit::Ok;
    const fs::path path = folder / name;
    if (!fs::exists(path)) return holdkit::Ok;
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) return holdkit::Err{io_failure(path, std::make_error_code(std::errc::io_error))};

    manifest::Summary edits;
    bool readable = true;
    const rocks_log::End end = rocks_log::read_records(*bytes, [&](std::string_view record) {
        // After an edit that cannot be read the summary means nothing; the end is still wanted.
        readable = readable && manifest::apply_edit(record, edits);
        return true;
    });
    // A damaged record before the end is RocksDB's to refuse; a clean end needs no judgement.
    if (end != rocks_log::End::Torn) return holdkit::Ok;
    if (readable && recovery_loses_nothing(edits, write_ahead_logs(folder))) return holdkit::Ok;
    return holdkit::Err{DbError::rocksdb(rocksdb::Status::Corruption(path.string(), "ends inside a record").ToString())};
}

}  // namespace mediahold::db::folder_check
