// The child process of the full-disk tests: `full_disk_child <writes|settle> <folder>` mounts a small
// file system over the folder (or, where none can be mounted, lowers its file-size limit), runs one
// scenario there and exits with the step that went wrong, or with a Done step. A process of its own
// and started afresh: RocksDB's background threads are not copied by a fork, so a forked test
// process would wait forever for its first flush.

#include "db/gateway.hpp"
#include "db/service.hpp"
#include "full_disk_steps.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string_view>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
namespace fs = std::filesystem;
using namespace full_disk;

constexpr std::size_t kFilesystemSize = 1024 * 1024;
constexpr std::size_t kSettleFilesystemSize = 4 * 1024 * 1024;  // room for a write buffer that a settle flushes
constexpr std::size_t kFillerSize = 704 * 1024;   // freed again later: more than the database needs to reopen
constexpr rlim_t kFileSizeLimit = 64 * 1024;       // the stand-in where no file system can be mounted

bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Mounts a small tmpfs over the folder in a mount namespace of this process alone; a process that is
// not root first enters a user namespace of its own.
bool mount_small_filesystem(const fs::path& folder, std::size_t size) {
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

Asset big_asset(const Uuid& key) {
    Asset a;
    a.key = key;
    a.url = "/show/Media/Assets/" + key.to_string() + std::string(4000, 'x') + ".mov";
    a.date_created = a.date_modified = a.date_last_accessed = 100;
    return a;
}

std::set<Uuid> keys_of(const std::vector<Asset>& assets) {
    std::set<Uuid> keys;
    for (const auto& a : assets) keys.insert(a.key);
    return keys;
}

// The child: fills the database until a write fails, reads and writes on, frees space and checks that
// every acknowledged record is still there. Its exit code is the step that went wrong, or Done.
[[noreturn]] void run_writes_child(const fs::path& folder) {
    const bool mounted = mount_small_filesystem(folder, kFilesystemSize);
    const fs::path filler = folder / "filler";
    if (mounted) {
        std::ofstream(filler, std::ios::binary) << std::string(kFillerSize, 'f');
        if (fs::file_size(filler) != kFillerSize) ::_exit(Opened);
    }
    const fs::path db_path = folder / "Database";
    auto gateway = DbGateway::open_database(db_path);
    if (!gateway) ::_exit(Opened);
    std::optional<DbService> service(std::in_place, std::move(*gateway));
    if (!mounted) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft limits only: the hard one stays, so that the limit can be raised again.
        const rlimit limit{kFileSizeLimit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(Opened);
    }

    std::set<Uuid> acknowledged;
    std::optional<DbError> failure;
    for (int i = 0; i < 10'000 && !failure; ++i) {
        const Asset asset = big_asset(Uuid::new_v4());
        auto put = service->gateway().put_record(asset);
        if (put) {
            acknowledged.insert(asset.key);
        } else {
            failure = std::move(put).error();
        }
    }
    if (!failure) ::_exit(NeverFull);
    const std::string refused = mounted ? "No space left on device" : "File too large";
    if (!failure->is<db_error::RocksDB>() || failure->display().find(refused) == std::string::npos)
        ::_exit(FailureText);

    if (!mounted) {
        // A fresh log would fit under the limit again: as on a full disk, nothing may fit now.
        const rlimit nothing_fits{1, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &nothing_fits) != 0) ::_exit(Opened);
    }

    // Reads still answer; their touches are not written while writes are held back.
    for (int i = 0; i < 3; ++i) {
        auto assets = service->all_assets();
        if (!assets || keys_of(*assets) != acknowledged) ::_exit(ReadWhileHeld);
        auto by_url = service->assets_by_url(big_asset(*acknowledged.begin()).url);
        if (!by_url || by_url->size() != 1) ::_exit(ReadWhileHeld);
    }
    const Uuid reference = Uuid::new_v4();
    for (int i = 0; i < 3; ++i) {
        auto added = service->add_reference(reference, "/show/Media/Assets/new.mov");
        if (added || !added.error().is<db_error::RocksDB>() ||
            added.error().display().find(refused) == std::string::npos || !service->gateway().writes_held())
            ::_exit(WriteWhileHeld);
    }

    if (mounted) {
        fs::remove(filler);
    } else {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) ::_exit(WriteAfterSpaceFreed);
    }
    auto added = service->add_reference(reference, "/show/Media/Assets/new.mov");
    if (!added || service->gateway().writes_held()) ::_exit(WriteAfterSpaceFreed);
    acknowledged.insert(added->asset.key);

    service.reset();
    auto reopened = DbGateway::open_database(db_path);
    if (!reopened) ::_exit(ReopenedAfterward);
    auto assets = reopened->list_records(scan::AllAssets{});
    auto references = reopened->list_records(scan::AllReferences{});
    if (!assets || keys_of(*assets) != acknowledged || !references || references->size() != 1 ||
        !(references->front().key == reference))
        ::_exit(SomethingLost);
    ::_exit(mounted ? DoneOnSmallFilesystem : DoneUnderFileSizeLimit);
}

// Fills the file system with one file until no byte more fits.
bool fill_up(const fs::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// The child: fills a write buffer past what a settle flushes, leaves no room for the table file, and
// settles. The failed flush holds writes back like a failed write; reads answer; once space is free
// the next write reopens and nothing acknowledged is lost.
[[noreturn]] void run_settle_child(const fs::path& folder) {
    const bool mounted = mount_small_filesystem(folder, kSettleFilesystemSize);
    const fs::path db_path = folder / "Database";
    auto gateway = DbGateway::open_database(db_path);
    if (!gateway) ::_exit(Opened);
    std::optional<DbService> service(std::in_place, std::move(*gateway));
    std::set<Uuid> acknowledged;
    for (int i = 0; i < 400; ++i) {
        const Asset asset = big_asset(Uuid::new_v4());
        if (!service->gateway().put_record(asset)) ::_exit(Opened);
        acknowledged.insert(asset.key);
    }
    const fs::path filler = folder / "filler";
    if (mounted) {
        if (!fill_up(filler)) ::_exit(Opened);
    } else {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kFileSizeLimit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(Opened);
    }

    service->gateway().settle();
    if (!service->gateway().writes_held()) ::_exit(NeverFull);
    auto assets = service->all_assets();
    if (!assets || keys_of(*assets) != acknowledged) ::_exit(ReadWhileHeld);

    if (mounted) {
        fs::remove(filler);
    } else {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) ::_exit(WriteAfterSpaceFreed);
    }
    const Asset last = big_asset(Uuid::new_v4());
    if (!service->gateway().put_record(last) || service->gateway().writes_held()) ::_exit(WriteAfterSpaceFreed);
    acknowledged.insert(last.key);

    service.reset();
    auto reopened = DbGateway::open_database(db_path);
    if (!reopened) ::_exit(ReopenedAfterward);
    assets = reopened->list_records(scan::AllAssets{});
    if (!assets || keys_of(*assets) != acknowledged) ::_exit(SomethingLost);
    ::_exit(mounted ? DoneOnSmallFilesystem : DoneUnderFileSizeLimit);
}

}  // namespace
}  // namespace mediahold::db

int main(int argc, char** argv) {
    if (argc != 3) return mediahold::db::full_disk::Usage;
    const std::string_view scenario = argv[1];
    if (scenario == "writes") mediahold::db::run_writes_child(argv[2]);
    if (scenario == "settle") mediahold::db::run_settle_child(argv[2]);
    return mediahold::db::full_disk::Usage;
}
