#include "db/folder_check.hpp"

#include <rocksdb/status.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace mediahold::db::folder_check {
namespace {

DbError io_failure(const std::filesystem::path& path, const std::error_code& ec) {
    return DbError::rocksdb(rocksdb::Status::IOError(path.string(), ec.message()).ToString());
}

bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_database_file(std::string_view name) {
    if (name == "CURRENT" || name.starts_with("MANIFEST-")) return true;
    for (std::string_view suffix : {".log", ".sst", ".ldb", ".blob"}) {
        if (name.ends_with(suffix) && is_number(name.substr(0, name.size() - suffix.size()))) return true;
    }
    return false;
}

// Record layout of RocksDB's log format.
constexpr std::size_t kBlockSize = 32768;
constexpr std::size_t kHeaderSize = 7;             // checksum (4), length (2), type (1)
constexpr std::size_t kRecyclableHeaderSize = 11;  // the same, then the log number (4)
enum RecordType : std::uint8_t {
    kZero = 0,
    kFull = 1,
    kFirst = 2,
    kMiddle = 3,
    kLast = 4,
    kRecyclableFull = 5,
    kRecyclableLast = 8,
};

bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace

holdkit::Result<bool, DbError> holds_database_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (is_database_file(it->path().filename().string())) return true;
    }
    if (ec) return holdkit::Err{io_failure(folder, ec)};
    return false;
}

bool log_ends_on_record_boundary(std::string_view bytes) {
    bool inside_split_record = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t left_in_block = kBlockSize - pos % kBlockSize;
        if (left_in_block < kHeaderSize) {
            // The block's trailer: too short for a header, filled with zeros.
            pos += left_in_block;
            continue;
        }
        const std::string_view rest = bytes.substr(pos);
        if (rest.size() < kHeaderSize) return false;
        const auto type = static_cast<std::uint8_t>(rest[6]);
        const std::size_t length =
            static_cast<std::uint8_t>(rest[4]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[5])) << 8);
        // Zeros where a record would start are space that was reserved but never written.
        if (type == kZero && length == 0) return all_zero(rest) && !inside_split_record;
        const std::size_t header =
            type >= kRecyclableFull && type <= kRecyclableLast ? kRecyclableHeaderSize : kHeaderSize;
        if (rest.size() < header + length) return false;
        const std::uint8_t kind = type >= kRecyclableFull && type <= kRecyclableLast ? type - 4 : type;
        if (kind == kFirst) inside_split_record = true;
        if (kind == kFull || kind == kLast) inside_split_record = false;
        pos += header + length;
    }
    return !inside_split_record;
}

holdkit::Result<void, DbError> manifest_ends_cleanly(const std::filesystem::path& folder) {
    std::ifstream current(folder / "CURRENT", std::ios::binary);
    std::string name;
    if (!current || !std::getline(current, name) || !name.starts_with("MANIFEST-")) return holdkit::Ok;
    const std::filesystem::path manifest = folder / name;
    std::ifstream in(manifest, std::ios::binary);
    if (!in) return holdkit::Ok;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return holdkit::Err{io_failure(manifest, std::make_error_code(std::errc::io_error))};
    if (!log_ends_on_record_boundary(bytes)) {
        return holdkit::Err{
            DbError::rocksdb(rocksdb::Status::Corruption(manifest.string(), "ends inside a record").ToString())};
    }
    return holdkit::Ok;
}

}  // namespace mediahold::db::folder_check
