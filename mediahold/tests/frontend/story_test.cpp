// One user's whole story with the real media generator and real clips: start on a new show
// directory, add a clip, transform it, rewrite it, remove it with its files, and find the rest again
// after a restart.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;

constexpr const char* kFirst = "0b7e5a52-3c1d-4f6e-9a8b-1c2d3e4f5a6b";
constexpr const char* kSecond = "1c8f6b63-4d2e-4a7f-8b9c-2d3e4f5a6b7c";

const hw::SnapshotReady& ready_of(const hw::ReferenceStatus& status) {
    return std::get<hw::SnapshotReady>(*status.state);
}

bool is_jpeg(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[3] = {};
    in.read(magic, 3);
    return in && static_cast<unsigned char>(magic[0]) == 0xFF && static_cast<unsigned char>(magic[1]) == 0xD8 &&
           static_cast<unsigned char>(magic[2]) == 0xFF;
}

// Waits for the ready status of `uuid` whose media is `width` wide.
std::optional<hw::ReferenceStatus> wait_ready_width(Client& client, const std::string& uuid, std::uint32_t width) {
    for (;;) {
        auto status = client.wait_status(uuid, is_ready);
        if (!status) return std::nullopt;
        const auto& ready = ready_of(*status);
        if (ready.media_info && ready.media_info->width == width) return status;
    }
}

void expect_reply(Client& client, int kind) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_kind(*reply), kind) << error_text(*reply);
}

TEST(Story, OneUsersWholeStory) {
    UserEnv env;
    const fs::path show = env.make_show("My Show");
    const fs::path assets = show / "Media" / "Assets";
    const fs::path first = assets / "first.mp4";
    const fs::path second = assets / "second.mp4";
    make_clip(first, 320, 240, "red");
    make_clip(second, 160, 120, "green");

    {
        Program program(env, real_program());
        ASSERT_TRUE(program.wait_ready()) << program.log();
        Client client(env.socket_path());
        ASSERT_TRUE(client.handshake());
        auto listed = client.start(show.string());
        ASSERT_TRUE(listed) << program.log();
        EXPECT_TRUE(listed->empty());

        // Add: a ready status with the media information, and the snapshot on disk.
        hw::AddMediaReference add;
        add.uuid = kFirst;
        add.url = first.string();
        client.send_request("add", add);
        expect_reply(client, 2);
        auto ready = wait_ready_width(client, kFirst, 320);
        ASSERT_TRUE(ready) << program.log();
        const auto& info = *ready_of(*ready).media_info;
        EXPECT_EQ(info.height, 240u);
        EXPECT_GT(info.duration, 0.0);
        ASSERT_TRUE(ready_of(*ready).snapshot);
        const fs::path plain_snapshot = ready_of(*ready).snapshot->path;
        EXPECT_TRUE(is_jpeg(plain_snapshot)) << plain_snapshot;

        add.uuid = kSecond;
        add.url = second.string();
        client.send_request("add2", add);
        expect_reply(client, 2);
        auto second_ready = wait_ready_width(client, kSecond, 160);
        ASSERT_TRUE(second_ready) << program.log();
        ASSERT_TRUE(ready_of(*second_ready).snapshot);
        const fs::path second_snapshot = ready_of(*second_ready).snapshot->path;

        // A transformation: ready again, with a snapshot of its own.
        hw::ApplyTransformation apply;
        apply.uuid = kFirst;
        apply.transformation.emplace();
        apply.transformation->width = 160;
        apply.transformation->height = 120;
        apply.transformation->alpha_type = 1;  // straight
        apply.transformation->flip_horizontally = true;
        client.send_request("apply", apply);
        expect_reply(client, 4);
        // The plain snapshot, used by nobody now, is gone with the reply.
        EXPECT_FALSE(fs::exists(plain_snapshot));
        ready = wait_ready_width(client, kFirst, 320);
        ASSERT_TRUE(ready) << program.log();
        ASSERT_TRUE(ready_of(*ready).snapshot);
        const fs::path transformed_snapshot = ready_of(*ready).snapshot->path;
        EXPECT_NE(transformed_snapshot, plain_snapshot);
        EXPECT_TRUE(is_jpeg(transformed_snapshot));

        // The clip is rewritten on disk: its snapshot is made again from the new content.
        const fs::path staged = show / "staged.mp4";
        make_clip(staged, 640, 480, "blue");
        fs::rename(staged, first);
        ready = wait_ready_width(client, kFirst, 640);
        ASSERT_TRUE(ready) << program.log();
        EXPECT_EQ(ready_of(*ready).media_info->height, 480u);
        ASSERT_TRUE(ready_of(*ready).snapshot);
        EXPECT_TRUE(is_jpeg(ready_of(*ready).snapshot->path));
        const fs::path regenerated = ready_of(*ready).snapshot->path;

        // Remove with purge: the reference goes, and the snapshot files with it.
        hw::RemoveMediaReferences remove;
        remove.uuid = {kFirst};
        remove.purge_asset = true;
        const fs::path thumbnails = second_snapshot.parent_path();
        auto files = [&] {
            std::set<fs::path> found;
            for (const auto& entry : fs::directory_iterator(thumbnails)) found.insert(entry.path());
            return found;
        };
        ASSERT_EQ(files(), (std::set<fs::path>{regenerated, second_snapshot}));
        client.send_request("remove", remove);
        expect_reply(client, 5);
        EXPECT_EQ(files(), std::set<fs::path>{second_snapshot});
        EXPECT_TRUE(client.wait_status(kFirst, is_removed));

        program.signal(SIGINT);
        ASSERT_EQ(program.wait_exit(), 0) << program.log();
    }

    // A restart opens the workspace from the settings file; Start lists what is left.
    Program program(env, real_program(), "restart.txt");
    ASSERT_TRUE(program.wait_ready()) << program.log();
    EXPECT_TRUE(find_line(program.log(), "Loading workspace.")) << program.log();
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    auto listed = client.start(show.string());
    ASSERT_TRUE(listed) << program.log();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().uuid, kSecond);
    ASSERT_TRUE(is_ready(listed->front()));
    EXPECT_EQ(ready_of(listed->front()).media_info->width, 160u);
    EXPECT_TRUE(is_jpeg(ready_of(listed->front()).snapshot->path));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.log();
}

}  // namespace
}  // namespace mediahold::frontend::testing
