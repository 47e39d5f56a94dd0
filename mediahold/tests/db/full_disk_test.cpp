// A database on a file system that fills up: writes fail with the database error (never abort the
// program), reads go on, and once space is free again writes succeed with nothing acknowledged lost.
// Runs in a child process that gets a small file system of its own.

#include "db/gateway.hpp"
#include "db/service.hpp"

#include "db_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
namespace fs = std::filesystem;

constexpr std::size_t kFilesystemSize = 1024 * 1024;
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
bool mount_small_filesystem(const fs::path& folder) {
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
    const std::string options = "size=" + std::to_string(kFilesystemSize);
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

enum Step {
    Opened = 1,
    NeverFull,
    FailureText,
    ReadWhileHeld,
    WriteWhileHeld,
    WriteAfterSpaceFreed,
    ReopenedAfterward,
    SomethingLost,
    DoneOnSmallFilesystem,
    DoneUnderFileSizeLimit,
};

// The child: fills the database until a write fails, reads and writes on, frees space and checks that
// every acknowledged record is still there. Its exit code is the step that went wrong, or Done.
[[noreturn]] void run_child(const fs::path& folder) {
    const bool mounted = mount_small_filesystem(folder);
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

TEST(FullDiskTest, WritesFailUntilSpaceIsFreeThenGoOnWithNothingLost) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "small";
    fs::create_directories(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_child(folder);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died by signal " << WTERMSIG(status) << " ("
                                      << ::strsignal(WTERMSIG(status)) << ")";
    ASSERT_TRUE(WIFEXITED(status));
    const int step = WEXITSTATUS(status);
    if (step == DoneUnderFileSizeLimit) {
        // Said aloud: the run proved less than a full file system would.
        std::cout << "[   NOTE   ] no small file system could be mounted; a file-size limit stood in\n";
        RecordProperty("filesystem", "file-size limit");
        return;
    }
    EXPECT_EQ(step, DoneOnSmallFilesystem);
}

}  // namespace
}  // namespace mediahold::db
