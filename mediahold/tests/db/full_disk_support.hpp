#pragma once
// Pieces of the full-disk tests, shared by the full-disk child, the front-end test that runs the
// program on a full disk and its benchmark: a small file system in a mount namespace, filling it,
// and the state writes reach on a disk with room for a flush but not for the compaction after it.

#include "db/gateway.hpp"
#include "full_disk_steps.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace mediahold::db::full_disk {

inline constexpr std::size_t kPage = 4096;
inline constexpr int kBurst = 256;  // big assets: past the write buffer that a settle flushes

inline bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Mounts a small tmpfs over the folder in a mount namespace of this thread's own (and of the
// processes it starts); a process that is not root first enters a user namespace of its own, which
// only a process of one thread can.
inline bool mount_small_filesystem(const std::filesystem::path& folder, std::size_t size) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(size);
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

inline std::size_t free_pages(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return 0;
    return static_cast<std::size_t>(info.f_bavail) * info.f_frsize / kPage;
}

// Fills the file system with one file until `left` pages are free.
inline bool fill_leaving(const std::filesystem::path& filler, std::size_t left) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string page(kPage, 'f');
    bool filled = true;
    while (filled && free_pages(filler.parent_path()) > left) filled = ::write(fd, page.data(), page.size()) == kPage;
    ::close(fd);
    return filled && free_pages(filler.parent_path()) == left;
}

inline models::Asset big_asset(const holdkit::Uuid& key) {
    models::Asset a;
    a.key = key;
    a.url = "/show/Media/Assets/" + key.to_string() + std::string(4000, 'x') + ".mov";
    a.date_created = a.date_modified = a.date_last_accessed = 100;
    return a;
}

// Writes a new big asset; `acknowledged` gains its key when the write goes through.
inline holdkit::Result<void, DbError> put_new_asset(DbGateway& store, std::set<holdkit::Uuid>& acknowledged) {
    const models::Asset asset = big_asset(holdkit::Uuid::new_v4());
    auto put = store.put_record(asset);
    if (put) acknowledged.insert(asset.key);
    return put;
}

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// How many write-ahead logs of the database folder are empty.
inline std::size_t empty_logs(const std::filesystem::path& db_path) {
    std::size_t empty = 0;
    for (const auto& entry : std::filesystem::directory_iterator(db_path)) {
        if (entry.path().extension() == ".log" && entry.file_size() == 0) ++empty;
    }
    return empty;
}

// The lines of RocksDB's log in the database folder.
inline std::size_t log_lines(const std::filesystem::path& db_path) {
    std::ifstream log(db_path / "LOG", std::ios::binary);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n'));
}

// ---- refused writes ----

inline constexpr std::size_t kRefusedFilesystemSize = 16 * 1024 * 1024;
inline constexpr int kRefusedBursts = 4;
// Room for the last burst's table file, not for the compaction of the four.
inline constexpr std::size_t kLeftForTheLastFlush = 400;
// Room for the flushes of the writes that follow (a few pages each), and then for what a reopen
// writes (a MANIFEST, an OPTIONS file), never for a compaction of megabytes.
inline constexpr std::size_t kLeftForFlushes = 256;
inline constexpr std::size_t kLeftForReopens = 64;
inline constexpr int kMostWritesUntilRefused = 200;

// Brings the store, alone on a file system of kRefusedFilesystemSize, to the state a real run
// reaches on a disk with room for a flush but not for the compaction after it: table files of
// overlapping keys whose compaction finds no room, then settled writes, each flushed into a table
// file of its own, until level 0 holds as many as RocksDB takes before it stops writes for a
// compaction. A reopen then opens, and the write that called for it stops. `filler` is on the same
// file system and is left taking all but kLeftForReopens pages. The error of the write that was
// refused, or the step that went wrong; `acknowledged` gains the key of every record written.
inline holdkit::Result<DbError, Step> refuse_writes(DbGateway& store, const std::filesystem::path& db_path,
                                                    const std::filesystem::path& filler,
                                                    std::set<holdkit::Uuid>& acknowledged) {
    for (int burst = 0; burst < kRefusedBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            if (!put_new_asset(store, acknowledged)) return holdkit::Err{Opened};
        }
        if (burst + 1 == kRefusedBursts && !fill_leaving(filler, kLeftForTheLastFlush)) return holdkit::Err{Opened};
        store.settle();
        if (store.writes_held()) return holdkit::Err{Opened};
    }
    // The compaction of the four (their keys overlap) finds no room; RocksDB does not try it again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (log_lines(db_path) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return holdkit::Err{NeverFull};
        ::usleep(10'000);
    }
    std::filesystem::remove(filler);
    if (!fill_leaving(filler, kLeftForFlushes)) return holdkit::Err{Opened};
    // One 4 kB record takes a whole block of the write buffer, 1 MiB, which a settle flushes.
    std::optional<DbError> refused;
    for (int i = 0; i < kMostWritesUntilRefused && !refused; ++i) {
        if (auto written = put_new_asset(store, acknowledged); !written) refused = std::move(written).error();
        store.settle();
    }
    if (!refused) return holdkit::Err{NeverFull};
    std::filesystem::remove(filler);
    if (!fill_leaving(filler, kLeftForReopens)) return holdkit::Err{Opened};
    return std::move(*refused);
}

}  // namespace mediahold::db::full_disk
