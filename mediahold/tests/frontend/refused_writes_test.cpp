// The program on a full disk, driven by a client: adds refused one after another add no file to the
// database folder and a line per reopen at most to RocksDB's log, and once space is free an add goes
// through. The workspace's meta folder is a small file system of its own, mounted in a
// mount namespace of the test's thread that the program started from it shares.

#include "harness.hpp"

#include "../db/full_disk_support.hpp"
#include "workspace/meta_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;
using namespace db::full_disk;
using ::testing::HasSubstr;

constexpr int kRefusedAdds = 12;
constexpr int kClips = 16;

std::string reference_uuid(int index) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", index + 1);
    return text;
}

// In a process of its own, started from this thread: RocksDB's background threads write their files
// in the mount namespace they were started in, and this process may have started them already.
void make_refused_state(const fs::path& folder) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(FULL_DISK_CHILD_PATH, FULL_DISK_CHILD_PATH, "refused-state", folder.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DoneOnSmallFilesystem) << "status " << status;
}

struct Unmount {
    fs::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
};

TEST(RefusedWrites, AClientsRefusedAddsLeaveTheDatabaseFolderAsItWasAndALogLinePerReopenAtMost) {
    UserEnv env;
    const fs::path show = env.make_show("show");
    const fs::path assets = show / "Media" / "Assets";
    // There before the program starts: the watch reports nothing that would write.
    for (int i = 0; i < kClips; ++i) std::ofstream(assets / ("clip" + std::to_string(i) + ".mp4")) << "media";
    const fs::path meta = env.data_dir() / "Halcyforge/Quorvane" / "Workspaces" /
                          *workspace::meta_folder_name(fs::canonical(show).native());
    fs::create_directories(meta);
    if (!mount_small_filesystem(meta, kRefusedFilesystemSize)) GTEST_SKIP() << "no small file system could be mounted";
    Unmount unmount{meta};
    const fs::path db_path = meta / "Database";
    const fs::path filler = meta / "filler";
    ASSERT_NO_FATAL_FAILURE(make_refused_state(meta));

    Program program(env, scripted_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    // The start's open leaves writes stopped; its fetch's touch is refused and holds writes back.
    ASSERT_TRUE(client.start(show.string())) << program.log();
    int next = 0;
    auto add = [&] {
        hw::AddMediaReference request;
        request.uuid = reference_uuid(next);
        request.url = (assets / ("clip" + std::to_string(next % kClips) + ".mp4")).string();
        client.send_request("add-" + std::to_string(next++), request);
        return client.read_reply();
    };

    const std::size_t lines_before = log_lines(db_path);
    const std::set<std::string> files_before = names_in(db_path);
    // Each reopen meets a failure of its own (the compaction's names its new table file), so the
    // errors count the reopens; however many the machine's pace lets come due.
    std::set<std::string> errors;
    for (int i = 0; i < kRefusedAdds; ++i) {
        auto reply = add();
        ASSERT_TRUE(reply) << program.log();
        const std::string error = error_text(*reply);
        ASSERT_THAT(error, HasSubstr("No space left on device"));
        errors.insert(error);
    }
    EXPECT_LE(log_lines(db_path), lines_before + errors.size());
    // The last reopen's write-ahead log stays, empty; none of the others.
    EXPECT_LE(empty_logs(db_path), 1u);
    EXPECT_LE(names_in(db_path).size(), files_before.size());

    // Space is free: the add after the next reopen comes due goes through.
    fs::remove(filler);
    std::optional<std::string> stored;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!stored) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no add went through\n" << program.log();
        const std::string uuid = reference_uuid(next);
        auto reply = add();
        ASSERT_TRUE(reply) << program.log();
        if (reply_kind(*reply) == 2) {
            stored = uuid;
        } else {
            ASSERT_THAT(error_text(*reply), HasSubstr("No space left on device"));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    Client again(env.socket_path());
    ASSERT_TRUE(again.handshake());
    auto listed = again.start(show.string());
    ASSERT_TRUE(listed) << program.log();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().uuid, *stored);
}

}  // namespace
}  // namespace mediahold::frontend::testing
