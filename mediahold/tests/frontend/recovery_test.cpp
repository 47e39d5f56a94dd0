// The media manager killed with SIGKILL in the middle of a burst of adds, then started again: every
// reference it stored gets rendered, and its thumbnails folder ends up holding exactly the files of
// the ready snapshots.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;

std::string reference_uuid(std::size_t index) {
    char text[37];
    std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-000000000000", index + 1);
    return text;
}

// Lets the killed program's generator go, at the latest when the test ends: it renders its slow
// file and dies writing the answer to nobody.
struct OpenGateAtEnd {
    fs::path gate;
    ~OpenGateAtEnd() { std::ofstream(gate) << "go"; }
};

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(Recovery, AKillDuringABurstOfAddsLeavesNoReferenceScheduledAfterTheRestart) {
    UserEnv env;
    const fs::path show = env.make_show("show");
    const fs::path assets = show / "Media" / "Assets";
    OpenGateAtEnd gate{env.root() / "gate"};
    env.variables["SCRIPTED_GENERATOR_GATE"] = gate.gate.string();
    // The first render waits for the gate, so every later one is still waiting at the kill.
    std::vector<fs::path> media{assets / "first.slow.mp4"};
    for (int i = 0; i < 40; ++i) media.push_back(assets / ("clip" + std::to_string(i) + ".mp4"));
    for (const fs::path& path : media) std::ofstream(path) << "media";

    std::size_t replied = 0;
    {
        Program program(env, scripted_program());
        ASSERT_TRUE(program.wait_ready()) << program.log();
        Client client(env.socket_path());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.start(show.string()));
        for (std::size_t i = 0; i < media.size(); ++i) {
            hw::AddMediaReference add;
            add.uuid = reference_uuid(i);
            add.url = media[i].string();
            client.send_request("add-" + std::to_string(i), add);
        }
        // Half of the burst is answered; the rest is still on its way when the program dies.
        for (; replied < media.size() / 2; ++replied) {
            auto reply = client.read_reply();
            ASSERT_TRUE(reply) << program.log();
            ASSERT_EQ(reply_kind(*reply), 2) << error_text(*reply);
        }
        program.signal(SIGKILL);
        ASSERT_EQ(program.wait_exit(), 128 + SIGKILL);
    }
    std::ofstream(gate.gate) << "go";

    Program program(env, scripted_program(), "restart.txt");
    ASSERT_TRUE(program.wait_ready()) << program.log();
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    auto listed = client.start(show.string());
    ASSERT_TRUE(listed) << program.log();
    EXPECT_GE(listed->size(), replied);
    // Subscribed before the listing: whatever is not done yet is announced later.
    std::set<std::string> waiting;
    for (const auto& status : *listed) {
        if (!is_ready(status) && !is_error(status)) waiting.insert(status.uuid);
    }
    while (!waiting.empty()) {
        auto message = client.read_message();
        ASSERT_TRUE(message && message->payload) << waiting.size() << " still scheduled\n" << program.log();
        const auto* notification = std::get_if<hw::Notification>(&*message->payload);
        ASSERT_TRUE(notification && notification->status);
        const hw::ReferenceStatus& status = *notification->status;
        if (is_ready(status) || is_error(status)) waiting.erase(status.uuid);
    }

    ASSERT_TRUE(program.wait_for_log("Removed stray snapshot files.")) << program.log();
    Client again(env.socket_path());
    ASSERT_TRUE(again.handshake());
    auto final_list = again.start(show.string());
    ASSERT_TRUE(final_list);
    ASSERT_EQ(final_list->size(), listed->size());
    std::set<std::string> snapshot_files;
    fs::path thumbnails;
    for (const auto& status : *final_list) {
        ASSERT_TRUE(is_ready(status)) << status.uuid;
        const fs::path file = std::get<hw::SnapshotReady>(*status.state).snapshot->path;
        thumbnails = file.parent_path();
        snapshot_files.insert(file.filename().string());
    }
    EXPECT_EQ(files_in(thumbnails), snapshot_files);
}

}  // namespace
}  // namespace mediahold::frontend::testing
