// The media manager killed with SIGKILL in the middle of a burst of adds, then started again: every
// reference it stored gets rendered, and its thumbnails folder ends up holding exactly the files of
// the ready snapshots. A snapshot whose retry went with the process is rendered after the start.

#include "harness.hpp"

#include "db/service.hpp"
#include "workspace/meta_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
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

// Stores a reference to `media` whose snapshot failed `failures` times, as a kill between a failed
// attempt and its retry leaves it.
void store_failed(db::DbService& service, const std::string& reference, const fs::path& media, int failures) {
    auto added = service.add_reference(holdkit::Uuid::parse(reference).value(), media.string());
    ASSERT_TRUE(added) << added.error().display();
    for (int i = 0; i < failures; ++i) {
        auto stored = service.handle_store_generated(added->asset, std::nullopt, std::nullopt);
        ASSERT_TRUE(stored) << stored.error().display();
    }
}

TEST(Recovery, AFailedSnapshotWithAttemptsLeftIsRenderedAfterTheStartAndOneWithoutIsLeftAlone) {
    const std::string retried = "3e0a8d85-6f40-4c91-8dbe-4f5a6b7c8d9e";
    const std::string spent = "4f1b9e96-7051-4da2-9ecf-5a6b7c8d9e0f";
    const std::string later = "5a2c0fa7-8162-4eb3-8fd0-6b7c8d9e0f1a";
    UserEnv env;
    const fs::path show = env.make_show("show");
    const fs::path assets = show / "Media" / "Assets";
    // Real clips that render: only their stored attempts tell them apart.
    for (const char* name : {"retried.mp4", "spent.mp4", "later.mp4"}) {
        ASSERT_NO_FATAL_FAILURE(make_clip(assets / name));
    }
    {
        const fs::path meta = env.data_dir() / "Halcyforge/Quorvane" / "Workspaces" /
                              *workspace::meta_folder_name(fs::canonical(show).native());
        fs::create_directories(meta);
        auto gateway = db::DbGateway::open_database(meta / "Database");
        ASSERT_TRUE(gateway) << gateway.error().display();
        db::DbService service(std::move(*gateway));
        ASSERT_NO_FATAL_FAILURE(store_failed(service, retried, assets / "retried.mp4", 3));
        ASSERT_NO_FATAL_FAILURE(store_failed(service, spent, assets / "spent.mp4", 4));
    }

    Program program(env, real_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    auto listed = client.start(show.string());
    ASSERT_TRUE(listed) << program.log();
    ASSERT_EQ(listed->size(), 2u);
    // The render of another clip passes the generator after anything the start sent, and its status
    // comes after theirs.
    hw::AddMediaReference add;
    add.uuid = later;
    add.url = (assets / "later.mp4").string();
    client.send_request("add", add);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << program.log();
    ASSERT_EQ(reply_kind(*reply), 2) << error_text(*reply);
    std::vector<hw::ReferenceStatus> heard = client.notifications;
    while (heard.empty() || heard.back().uuid != later || !is_ready(heard.back())) {
        auto message = client.read_message();
        ASSERT_TRUE(message && message->payload) << program.log();
        const auto* notification = std::get_if<hw::Notification>(&*message->payload);
        ASSERT_TRUE(notification && notification->status);
        heard.push_back(*notification->status);
    }

    std::vector<hw::ReferenceStatus> of_retried;
    for (const auto& status : heard) {
        EXPECT_NE(status.uuid, spent) << "the snapshot out of attempts was tried again";
        if (status.uuid == retried) of_retried.push_back(status);
    }
    ASSERT_EQ(of_retried.size(), 1u) << program.log();
    ASSERT_TRUE(is_ready(of_retried.front()));
    const auto& snapshot = std::get<hw::SnapshotReady>(*of_retried.front().state).snapshot;
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(fs::is_regular_file(snapshot->path));

    Client again(env.socket_path());
    ASSERT_TRUE(again.handshake());
    auto final_list = again.start(show.string());
    ASSERT_TRUE(final_list);
    std::map<std::string, std::string> states;
    for (const auto& status : *final_list) {
        states[status.uuid] = is_ready(status) ? "ready" : is_error(status) ? "error" : "other";
    }
    EXPECT_EQ(states, (std::map<std::string, std::string>{{retried, "ready"}, {spent, "error"}, {later, "ready"}}));
}

}  // namespace
}  // namespace mediahold::frontend::testing
