/*
 * Tests the workspace factory actor: loading it from a settings file, asking it for workspaces by
 * path, and checking the log events it emits and the location list it rewrites. FactoryTest writes
 * and reads that list through Config, spawns the factory on the fixture's io_context and runs
 * get_workspace to completion. A request in any form of an already running path reaches the same
 * workspace and leaves the file untouched. Listed locations load in their listed order, with
 * failures logged and later dropped. A failed start leaves the list as it was. The last test
 * covers the registry-provided service, with and without a roaming folder taken from the
 * environment.
 */
#include "workspace_fixture.hpp"

#include "holdkit/logging/capture.hpp"
#include "workspace/factory.hpp"

#include <unistd.h>

#include <algorithm>

namespace mediahold::workspace::testing {
namespace {

using holdkit::log::CaptureSink;
using holdkit::log::Level;

// Settings must be written before spawn_factory, because the tests read the loading log events as
// soon as it returns.
class FactoryTest : public WorkspaceTest {
protected:
    // The same path is handed to WorkspaceFactory::load, so the tests and the factory share one
    // file.
    fs::path settings() const { return roaming() / "Halcyforge/Quorvane" / "media-manager.toml"; }

    // A show directory with its Media/Assets folder.
    fs::path make_show(const std::string& name) const {
        const fs::path path = dir.path() / name;
        // Without Media/Assets a workspace start fails at the watcher, as
        // AFailedStartLeavesTheMapAndTheFileAlone shows.
        fs::create_directories(path / "Media" / "Assets");
        return path;
    }

    // Paths are stored exactly as given, not canonicalized, so tests can list missing or duplicate
    // locations.
    void write_settings(const std::vector<fs::path>& locations) const {
        Config config;
        config.workspaces.locations = locations;
        ASSERT_TRUE(Config::save(settings(), config));
    }
    // Sorted because the order of the factory's rewrite is not checked. A load failure records a
    // non-fatal failure and returns an empty list, so the comparison that follows fails too.
    std::vector<fs::path> settings_locations() const {
        auto loaded = Config::load(settings());
        if (!loaded) {
            ADD_FAILURE() << loaded.error().display();
            return {};
        }
        auto locations = loaded->workspaces.locations;
        std::sort(locations.begin(), locations.end());
        return locations;
    }

    WorkspaceFactory::Address spawn_factory() {
        // Loading happens inside WorkspaceFactory::load, before spawn, so the log events of listed
        // workspaces are already captured on return.
        return actor::spawn(io, WorkspaceFactory::load(io, settings(), folders()));
    }
    StartWorkspace::Reply start(const WorkspaceFactory::Address& factory, fs::path path) {
        return actor::testing::run_task(io, get_workspace(factory, std::move(path)));
    }
};

TEST_F(FactoryTest, AMissingSettingsFileLoadsNothingAndCreatesNoFile) {
    CaptureSink logs;
    WorkspaceFactory::Address factory = spawn_factory();
    // Exactly one warning: loading tries the file once.
    EXPECT_EQ(logs.count("Workspace factory can't load config. Probably it's just the first start"), 1u);
    auto warned = logs.find("Workspace factory can't load config. Probably it's just the first start", Level::Warn);
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->target, "mediahold::workspace::factory");
    EXPECT_EQ(warned->field("cfgio"), "ConfigIO { path: \"" + settings().string() + "\" }");
    EXPECT_EQ(warned->field("error"), "IO error: No such file or directory (os error 2)");
    // Loading never writes a default file; the file appears only when a started workspace is
    // saved.
    EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(FactoryTest, ARunningWorkspaceIsFoundAgainInAnyFormOfItsPath) {
    CaptureSink logs;
    const fs::path show_dir = make_show("Easter");
    WorkspaceFactory::Address factory = spawn_factory();
    auto first = start(factory, show_dir);
    ASSERT_TRUE(first) << first.error().display();
    auto fresh = logs.find("Workspace is starting fresh.", Level::Debug);
    ASSERT_TRUE(fresh);
    // The fresh start is logged under the canonical path, not the path that was asked for.
    EXPECT_EQ(fresh->field("workspace_path"), fs::canonical(show_dir).string());
    EXPECT_EQ(settings_locations(), std::vector<fs::path>{fs::canonical(show_dir)});

    // A second request in another form touches nothing: the file stays deleted.
    fs::remove(settings());
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(show_dir, link);
    // Relative to the process's current directory, which is how a relative request is resolved.
    const fs::path relative = fs::relative(show_dir, fs::current_path());
    // Four other forms of the same folder: a symlink, a relative path, a trailing slash, and a
    // ".." through Media. Each must canonicalize to the first start's path.
    for (const fs::path& form : {link, relative, fs::path(show_dir.string() + "/"), show_dir / "Media" / ".."}) {
        auto again = start(factory, form);
        ASSERT_TRUE(again) << form << ": " << again.error().display();
        // Equal ids show the factory handed back the running actor rather than starting a second
        // one.
        EXPECT_EQ(again->id(), first->id()) << form;
    }
    EXPECT_EQ(logs.count("Workspace is already running."), 4u);
    EXPECT_EQ(logs.count("Workspace is starting fresh."), 1u);
    // The file removed above is not recreated: an already-running hit does not rewrite the list.
    EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(FactoryTest, LoadsListedWorkspacesInOrderAndDropsFailuresAtTheNextRewrite) {
    CaptureSink logs;
    const fs::path one = make_show("One");
    const fs::path gone = dir.path() / "Gone";
    const fs::path two = make_show("Two");
    write_settings({one, gone, two});
    WorkspaceFactory::Address factory = spawn_factory();

    std::vector<std::string> loading;
    for (const auto& event : logs.events()) {
        // Every "Loading workspace." event is expected to carry workspace_path; the field is
        // dereferenced unchecked.
        if (event.message == "Loading workspace.") loading.push_back(*event.field("workspace_path"));
    }
    // The order follows the settings list, including Gone, which fails.
    EXPECT_EQ(loading, (std::vector<std::string>{one.string(), gone.string(), two.string()}));
    auto failed = logs.find("Workspace factory can't load workspace.", Level::Warn);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("workspace_path"), gone.string());
    // Gone was never created, so it fails at canonicalization.
    EXPECT_TRUE(failed->field("err")->starts_with("CanonicalizePath(")) << *failed->field("err");

    // Loaded workspaces answer under their listed path.
    auto loaded = start(factory, one);
    ASSERT_TRUE(loaded);
    // One was loaded from the list, so asking for it is an already-running hit.
    EXPECT_EQ(logs.count("Workspace is already running."), 1u);

    const fs::path three = make_show("Three");
    ASSERT_TRUE(start(factory, three));
    // Loaded entries keep their listed form, while the newly started one is stored canonical. Gone
    // is absent from the rewrite.
    std::vector<fs::path> expected{one, two, fs::canonical(three)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(settings_locations(), expected);
}

TEST_F(FactoryTest, ALocationListedTwiceFailsAtTheDatabaseAndTheFirstKeepsRunning) {
    CaptureSink logs;
    const fs::path show_dir = make_show("Twice");
    write_settings({show_dir, show_dir});
    WorkspaceFactory::Address factory = spawn_factory();
    auto failed = logs.find("Workspace factory can't load workspace.", Level::Warn);
    ASSERT_TRUE(failed) << logs.dump();
    // The second entry opens the same database the first holds open, so it fails there.
    EXPECT_TRUE(failed->field("err")->starts_with("Database(")) << *failed->field("err");

    auto running = start(factory, show_dir);
    ASSERT_TRUE(running);
    // The first instance still answers, with an empty store.
    auto all = fetch(*running);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_TRUE(all->empty());
}

TEST_F(FactoryTest, AFailedStartLeavesTheMapAndTheFileAlone) {
    const fs::path one = make_show("One");
    WorkspaceFactory::Address factory = spawn_factory();
    ASSERT_TRUE(start(factory, one));
    const auto before = settings_locations();

    auto missing = start(factory, dir.path() / "nowhere");
    ASSERT_FALSE(missing);
    // A path that does not exist fails at canonicalization.
    EXPECT_NE(missing.error().get_if<workspace_error::CanonicalizePath>(), nullptr);

    const fs::path bare = dir.path() / "bare";
    fs::create_directories(bare);
    auto unwatched = start(factory, bare);
    ASSERT_FALSE(unwatched);
    // An existing folder without Media/Assets fails at the watcher. Neither failure changes the
    // saved list.
    EXPECT_NE(unwatched.error().get_if<workspace_error::Watcher>(), nullptr);
    EXPECT_EQ(settings_locations(), before);
}

TEST_F(FactoryTest, ASettingsFileThatCannotBeWrittenStillRepliesWithTheWorkspace) {
    CaptureSink logs;
    WorkspaceFactory::Address factory = spawn_factory();
    // A folder where the settings file belongs.
    fs::create_directories(settings());
    auto started = start(factory, make_show("One"));
    // The save failure only produces a warning; the reply still carries the workspace.
    ASSERT_TRUE(started);
    auto warned = logs.find("Can't save workspaces list.", Level::Warn);
    ASSERT_TRUE(warned);
    EXPECT_TRUE(warned->field("err")->starts_with("IO error: ")) << *warned->field("err");
}

TEST_F(FactoryTest, TheServiceComesFromTheRoamingFolderOrNotAtAll) {
    // The value and whether it was set are kept apart, so restore can tell unset from empty.
    const std::string old_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const bool had_data = std::getenv("XDG_DATA_HOME") != nullptr;
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const bool had_home = std::getenv("HOME") != nullptr;
    auto restore = [&] {
        if (had_data) ::setenv("XDG_DATA_HOME", old_data.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
        if (had_home) ::setenv("HOME", old_home.c_str(), 1); else ::unsetenv("HOME");
    };

    // The service reads the settings file of that folder: it tries the workspace listed there.
    const fs::path gone = dir.path() / "Gone";
    // Gone is listed so the "Loading workspace." event can prove the service read this file.
    write_settings({gone});
    ::setenv("XDG_DATA_HOME", roaming().c_str(), 1);
    {
        CaptureSink logs;
        asio::io_context own;
        // The registry creates the factory itself, finding its folder through XDG_DATA_HOME.
        auto service = actor::registry(own).get<WorkspaceFactory>();
        // A missing path, so the reply is a CanonicalizePath error from the service.
        auto reply = actor::testing::run_task(own, get_workspace(service, dir.path() / "nowhere"));
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error().get_if<workspace_error::CanonicalizePath>(), nullptr) << reply.error().debug();
        auto loading = logs.find("Loading workspace.");
        EXPECT_TRUE(loading && loading->field("workspace_path") == gone.string()) << logs.dump();
        // Drops the service before its io_context `own` is destroyed.
        actor::registry(own).clear();
    }

    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    {
        asio::io_context own;
        auto service = actor::registry(own).get<WorkspaceFactory>();
        // With neither XDG_DATA_HOME nor HOME set, no roaming folder is found and the service
        // cannot be created. The ask then sees a closed mailbox.
        auto reply = actor::testing::run_task(own, get_workspace(service, show()));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().display(), "Actor communication error: Mailbox has closed");
        actor::registry(own).clear();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    restore();
    // The creation failure is reported only on stderr, captured above.
    EXPECT_NE(err.find("Can't create WorkspaceFactory with default config: ConfigFolder\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace mediahold::workspace::testing
