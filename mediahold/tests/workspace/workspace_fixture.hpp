#pragma once
// Shared set-up of the workspace tests: a show directory with its Media/Assets folder and a roaming
// folder in one temporary folder, the scripted generator registered as the process's generator, and
// a stand-in connection that keeps the statuses it is sent.

#include "../actor/test_loop.hpp"
#include "actor/registry.hpp"
#include "generator/actor.hpp"
#include "holdkit/testing/temp_dir.hpp"
#include "workspace/workspace.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mediahold::workspace::testing {

namespace fs = std::filesystem;
using helper::workspace::ReferenceStatus;

// Stands in for a client connection.
struct Inbox {
    std::shared_ptr<std::vector<ReferenceStatus>> got;
    void handle(ReferenceStatus status, actor::Context<Inbox>&) { got->push_back(std::move(status)); }
};

inline holdkit::Uuid uuid(std::string_view text) { return holdkit::Uuid::parse(text).value(); }

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SCRIPTED_GENERATOR_JOURNAL", journal_path().c_str(), 1);
        ::setenv("SCRIPTED_GENERATOR_GATE", gate_path().c_str(), 1);
        fs::create_directories(assets());
        // Made before any watch starts, so that their creation is not reported as a change.
        for (const char* name : {"clip.mp4", "other.mp4", "clip.error.mp4", "clip.fail2.mp4", "clip.slow.mp4",
                                 "stranger.mp4"}) {
            std::ofstream(assets() / name) << "media";
        }
        generator::GeneratorSettings settings;
        settings.executable = SCRIPTED_GENERATOR_PATH;
        auto generator = generator::start_generator_actor(io, settings);
        ASSERT_TRUE(generator);
        actor::registry(io).set(*generator);
    }
    void TearDown() override {
        inbox.reset();
        actor::registry(io).clear();
        // Lets the workspaces, their database threads and the child end while the loop still runs.
        actor::testing::run_idle(io, std::chrono::milliseconds(200));
        ::unsetenv("SCRIPTED_GENERATOR_JOURNAL");
        ::unsetenv("SCRIPTED_GENERATOR_GATE");
    }

    fs::path show() const { return dir.path() / "show"; }
    fs::path assets() const { return show() / "Media" / "Assets"; }
    fs::path roaming() const { return dir.path() / "roaming"; }
    std::string journal_path() const { return dir.file("journal.txt"); }
    std::string gate_path() const { return dir.file("gate"); }
    void open_gate() const { std::ofstream(gate_path()) << "go"; }

    WorkspaceFolders folders() const {
        WorkspaceFolders f;
        f.roaming = roaming();
        f.watch_timing.debounce = std::chrono::milliseconds(100);
        f.watch_timing.tick = std::chrono::milliseconds(25);
        return f;
    }

    // A media file of the assets folder (made in SetUp); its name tells the scripted generator what
    // to do.
    std::string media(const std::string& name) const { return (assets() / name).string(); }

    Workspace::Address start_workspace() {
        auto started = Workspace::start(io, show(), folders());
        if (!started) ADD_FAILURE() << started.error().display();
        Workspace::Address address = *started;
        inbox.emplace(actor::spawn(io, Inbox{statuses}));
        registry::SubscriptionChange subscribe{registry::SubscriptionChange::Kind::Subscribe,
                                               inbox->recipient<ReferenceStatus>()};
        auto done = actor::testing::run_task(io, address.ask(std::move(subscribe)));
        EXPECT_TRUE(done);
        return address;
    }

    WorkspaceRequest::Reply request(const Workspace::Address& ws, WorkspaceRequest request) {
        auto answer = actor::testing::run_task(io, ws.ask(std::move(request)));
        if (!answer) return holdkit::Err{WorkspaceError(workspace_error::Communication{answer.error()})};
        return std::move(*answer);
    }
    WorkspaceRequest::Reply add(const Workspace::Address& ws, const std::string& url, const holdkit::Uuid& reference) {
        return request(ws, WorkspaceRequest{WorkspaceRequest::Add{url, reference}});
    }
    WorkspaceRequest::Reply remove(const Workspace::Address& ws, std::vector<holdkit::Uuid> references, bool purge) {
        return request(ws, WorkspaceRequest{WorkspaceRequest::Remove{std::move(references), purge}});
    }
    WorkspaceRequest::Reply apply(const Workspace::Address& ws, const holdkit::Uuid& reference, std::int32_t rotation) {
        helper::snapshot::Transformation t;
        t.rotation = rotation;
        return request(ws, WorkspaceRequest{WorkspaceRequest::Apply{reference, t}});
    }
    // Adds the references to `url` one after another, each announced before the next is added.
    void add_announced(const Workspace::Address& ws, const std::string& url,
                       std::initializer_list<holdkit::Uuid> references) {
        for (const holdkit::Uuid& reference : references) {
            const std::size_t before = statuses->size();
            auto added = add(ws, url, reference);
            ASSERT_TRUE(added) << added.error().display();
            ASSERT_TRUE(wait_statuses(before + 1));
        }
    }
    FetchReferences::Reply fetch(const Workspace::Address& ws) {
        return actor::testing::run_task(io, ask_workspace(ws, FetchReferences{}));
    }

    // Runs the loop until `n` statuses have arrived in all.
    bool wait_statuses(std::size_t n) {
        return actor::testing::run_until(io, [&] { return statuses->size() >= n; }, actor::testing::kLimit);
    }
    std::vector<std::string> journal_inputs() const {
        std::vector<std::string> inputs;
        std::ifstream in(journal_path());
        for (std::string line; std::getline(in, line);) inputs.push_back(line.substr(line.find(' ') + 1));
        return inputs;
    }

    holdkit::testing::TempDir dir;
    asio::io_context io;
    std::shared_ptr<std::vector<ReferenceStatus>> statuses = std::make_shared<std::vector<ReferenceStatus>>();
    std::optional<actor::Addr<Inbox>> inbox;
};

inline bool is_ready(const ReferenceStatus& s) {
    return s.state && std::holds_alternative<helper::workspace::SnapshotReady>(*s.state);
}
inline bool is_error(const ReferenceStatus& s) {
    return s.state && std::holds_alternative<helper::workspace::SnapshotError>(*s.state);
}
inline bool is_removed(const ReferenceStatus& s) {
    return s.state && std::holds_alternative<helper::workspace::ReferenceRemoved>(*s.state);
}
inline std::string snapshot_path_of(const ReferenceStatus& s) {
    const auto& ready = std::get<helper::workspace::SnapshotReady>(*s.state);
    return ready.snapshot ? ready.snapshot->path : std::string();
}

}  // namespace mediahold::workspace::testing
