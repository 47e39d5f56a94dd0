// See open_check_child.hpp. A process of its own and started afresh: a mount namespace needs a
// process of one thread, and a forked test process has no RocksDB background threads.

#include "open_check_child.hpp"

#include "db/folder_check.hpp"
#include "db/gateway.hpp"
#include "full_disk_support.hpp"

#include <rocksdb/db.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

namespace mediahold::db::open_check_child {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTemporaryFilesystemSize = 256 * 1024;

// Makes `temporary` unusable as `kind` says, and points TMPDIR at it.
std::optional<Outcome> spoil(const fs::path& temporary, std::string_view kind) {
    if (kind == "file") {
        std::ofstream(temporary) << "not a folder";
    } else if (kind == "read-only" || kind == "full") {
        fs::create_directories(temporary);
        if (!full_disk::mount_small_filesystem(temporary, kTemporaryFilesystemSize)) return NoFilesystemMounted;
        if (kind == "full" && !full_disk::fill_leaving(temporary / "filler", 0)) return NoFilesystemMounted;
        // Root writes through file modes: only a mount read-only stops it.
        if (kind == "read-only" &&
            ::mount(nullptr, temporary.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return NoFilesystemMounted;
        }
    } else if (kind != "missing") {
        return Usage;
    }
    ::setenv("TMPDIR", temporary.c_str(), 1);
    return std::nullopt;
}

// Whether the temporary folder holds what it held before the open.
bool untouched(const fs::path& temporary, std::string_view kind) {
    std::error_code ec;
    if (kind == "missing") return !fs::exists(temporary, ec);
    if (kind == "file") return fs::is_regular_file(temporary, ec);
    for (const auto& entry : fs::directory_iterator(temporary, ec)) {
        if (entry.path().filename() != "filler") return false;
    }
    return !ec;
}

int open_with_temporary_folder(const fs::path& folder, std::string_view kind) {
    const fs::path temporary = folder / "Temporary";
    if (auto spoilt = spoil(temporary, kind)) return *spoilt;
    auto db = DbGateway::open_database(folder / "Database");
    if (!untouched(temporary, kind)) return TemporaryFolderUsed;
    return db ? Opened : Refused;
}

[[noreturn]] void check_until_killed(const fs::path& folder) {
    ::setenv("TMPDIR", (folder / "Temporary").c_str(), 1);
    for (;;) {
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::OpenForReadOnly(database_options(), (folder / "Database").string(), &raw).ok()) {
            ::_exit(CheckFailed);
        }
        const std::unique_ptr<rocksdb::DB> kept(raw);
        if (!folder_check::dropped_tables_kept(*kept, folder / "Database")) ::_exit(CheckFailed);
        if (::write(STDOUT_FILENO, "c", 1) != 1) ::_exit(CheckFailed);
    }
}

}  // namespace
}  // namespace mediahold::db::open_check_child

int main(int argc, char** argv) {
    using namespace mediahold::db::open_check_child;
    if (argc != 3) return Usage;
    const std::string_view scenario = argv[1];
    if (scenario == "check") check_until_killed(argv[2]);
    if (scenario.starts_with("open-")) return open_with_temporary_folder(argv[2], scenario.substr(5));
    return Usage;
}
