// A workspace whose database lost its CURRENT file fails to start with the database error and leaves
// the database folder as it was; once CURRENT is back it starts and lists every reference.

#include "../actor/test_loop.hpp"
#include "db/service.hpp"
#include "workspace/meta_folder.hpp"
#include "workspace/workspace.hpp"

#include "db_test_support.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
namespace fs = std::filesystem;
using test::folder_bytes;

class WorkspaceStartTest : public testing::Test {
protected:
    // Creates the show's asset folder, which database() needs to exist because it resolves the
    // show path with fs::canonical.
    void SetUp() override { fs::create_directories(show() / "Media" / "Assets"); }
    void TearDown() override {
        // Lets the workspace's database thread end while the loop still runs.
        actor::testing::run_idle(io_, std::chrono::milliseconds(200));
    }

    fs::path show() const { return dir_.path() / "show"; }
    fs::path database() const {
        // The per-workspace folder name comes from the canonical show path, so it matches the
        // folder start() picks for the same show.
        const auto name = workspace::meta_folder_name(fs::canonical(show()).native());
        return dir_.path() / "roaming" / "Halcyforge/Quorvane" / "Workspaces" / name.value() / "Database";
    }
    holdkit::Result<workspace::Workspace::Address, workspace::WorkspaceError> start() {
        workspace::WorkspaceFolders folders;
        folders.roaming = dir_.path() / "roaming";
        // Only the roaming folder is set, under the temporary directory, so start() finds the
        // database that fill() wrote at database().
        return workspace::Workspace::start(io_, show(), folders);
    }

    // References with finished snapshots, so that listing them asks for no rendering: half of them in
    // a table file, half only in the write-ahead log.
    std::set<std::string> fill(int count) {
        std::set<std::string> keys;
        // Each pass opens its own gateway and drops it before the next; with count 80 each pass
        // adds 40 references, and an odd count such as 81 adds only 80.
        for (int half = 0; half < 2; ++half) {
            auto gateway = DbGateway::open_database(database());
            if (!gateway) throw std::runtime_error(gateway.error().display());
            DbService service(std::move(*gateway));
            for (int i = 0; i < count / 2; ++i) {
                const Uuid key = Uuid::new_v4();
                auto added = service.add_reference(key, (show() / "Media" / "Assets" / (key.to_string() + ".mov")).string());
                if (!added) throw std::runtime_error(added.error().display());
                // Stores a thumbnail path for the new asset so that its snapshot counts as
                // finished.
                if (!service.handle_store_generated(added->asset, "/thumbs/" + key.to_string() + ".jpg", std::nullopt))
                    throw std::runtime_error("store generated failed");
                // Keys are kept as strings so they compare directly with the uuid strings the
                // workspace lists.
                keys.insert(key.to_string());
            }
        }
        return keys;
    }

    test::TempDir dir_;
    asio::io_context io_;
};

TEST_F(WorkspaceStartTest, AMissingCurrentFailsTheStartAndTheRepairedDatabaseListsEveryReference) {
    const std::set<std::string> keys = fill(80);
    // CURRENT's bytes are saved before it is removed so the repair can write them back unchanged.
    const fs::path current = database() / "CURRENT";
    std::string current_bytes;
    {
        std::ifstream in(current, std::ios::binary);
        current_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(current);
    // Snapshot of the damaged folder; each failed start below must leave it byte for byte the
    // same.
    const auto damaged = folder_bytes(database());

    // A second attempt shows that the first failed start left nothing behind that changes the
    // outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto started = start();
        ASSERT_FALSE(started) << "started on attempt " << attempt;
        ASSERT_NE(started.error().get_if<workspace::workspace_error::Database>(), nullptr) << started.error().debug();
        EXPECT_TRUE(started.error().display().starts_with("Database error: Database error Error { message: \""))
            << started.error().display();
        EXPECT_TRUE(folder_bytes(database()) == damaged) << "the database folder changed on attempt " << attempt;
    }

    // The temporary stream is flushed and closed at the end of this statement, so CURRENT is
    // complete before start() runs.
    std::ofstream(current, std::ios::binary) << current_bytes;
    auto started = start();
    ASSERT_TRUE(started) << started.error().display();
    auto listed = actor::testing::run_task(io_, workspace::ask_workspace(*started, workspace::FetchReferences{}));
    ASSERT_TRUE(listed) << listed.error().display();
    std::set<std::string> listed_keys;
    // Collected into a set, so the check ignores the order in which references are listed.
    for (const auto& status : *listed) listed_keys.insert(status.uuid);
    EXPECT_EQ(listed_keys, keys);
}

}  // namespace
}  // namespace mediahold::db
