// What the workspace factory keeps in the settings file when it cannot read it or cannot write a
// location, and how show paths holding a NUL are refused.

#include "workspace_fixture.hpp"

#include "holdkit/logging/capture.hpp"
#include "workspace/factory.hpp"

namespace mediahold::workspace::testing {
namespace {

using holdkit::log::CaptureSink;
using holdkit::log::Level;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// `show` with a NUL and more after it; a C string of it names `show` alone.
fs::path with_nul(const fs::path& show) { return fs::path(show.native() + std::string(1, '\0') + "/junk"); }

class FactorySettingsTest : public WorkspaceTest {
protected:
    // The file the factory reads at load and rewrites after starting workspaces, below the
    // fixture's roaming folder.
    fs::path settings() const { return roaming() / "Halcyforge/Quorvane" / "media-manager.toml"; }
    // Where keep_beside puts its copy of a settings file that could not be read.
    fs::path kept() const { return roaming() / "Halcyforge/Quorvane" / "media-manager.toml.unreadable"; }

    fs::path make_show(const std::string& name) const {
        const fs::path path = dir.path() / name;
        fs::create_directories(path / "Media" / "Assets");
        return path;
    }
    // The factory reads the settings file while it is being made, so a test of reading must write
    // the file before this call.
    WorkspaceFactory::Address spawn_factory() {
        return actor::spawn(io, WorkspaceFactory::load(io, settings(), folders()));
    }
    // Runs the request to completion on io and returns the workspace or its error.
    StartWorkspace::Reply start(const WorkspaceFactory::Address& factory, fs::path path) {
        return actor::testing::run_task(io, get_workspace(factory, std::move(path)));
    }
};

TEST_F(FactorySettingsTest, AnUnreadableSettingsFileIsKeptBesideBeforeTheFirstRewrite) {
    const std::vector<std::string> unreadable = {
        "[workspaces]\nlocations = ['/srv/shows/one', '/srv/sh",  // cut short
        "[workspaces]\nlocations = ['/srv/shows/caf\xe9']\n",     // not UTF-8
    };
    fs::create_directories(settings().parent_path());
    // Each case rewrites both files, so an older copy already sits beside the settings file when
    // the factory starts.
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
        const std::string& text = unreadable[i];
        write_file(settings(), text);
        write_file(kept(), "an older copy");
        CaptureSink logs;
        WorkspaceFactory::Address factory = spawn_factory();
        // Loading alone leaves the older copy in place; the unreadable file is copied aside only
        // when the first rewrite is about to replace it.
        EXPECT_EQ(read_file(kept()), "an older copy");

        const fs::path first = make_show("First" + std::to_string(i));
        ASSERT_TRUE(start(factory, first));
        EXPECT_EQ(read_file(kept()), text);
        auto warned = logs.find("Settings file could not be read; keeping it beside.", Level::Warn);
        ASSERT_TRUE(warned) << logs.dump();
        EXPECT_EQ(warned->target, "mediahold::workspace::factory");
        EXPECT_EQ(warned->field("path"), kept().string());
        // The rewritten file lists only the new show, so none of the unreadable locations are
        // carried over.
        EXPECT_EQ(read_file(settings()), *config_text(Config{Workspaces{{fs::canonical(first)}}}));

        // Only what could not be read is kept: later rewrites leave the copy alone.
        ASSERT_TRUE(start(factory, make_show("Second" + std::to_string(i))));
        // The copy still holds the unreadable text, not the first rewrite, and the warning was
        // logged once.
        EXPECT_EQ(read_file(kept()), text);
        EXPECT_EQ(logs.count("Settings file could not be read; keeping it beside."), 1u);
    }
}

TEST_F(FactorySettingsTest, AMissingSettingsFileIsNotKept) {
    CaptureSink logs;
    WorkspaceFactory::Address factory = spawn_factory();
    ASSERT_TRUE(start(factory, make_show("One")));
    EXPECT_TRUE(fs::exists(settings()));
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_EQ(logs.count("Settings file could not be read; keeping it beside."), 0u);
}

TEST_F(FactorySettingsTest, AShowDirectoryWhoseNameIsNotUtf8IsLeftOutOfTheFileAndTheOthersAreSaved) {
    CaptureSink logs;
    WorkspaceFactory::Address factory = spawn_factory();
    const fs::path latin1 = make_show("caf\xe9");
    // A show whose folder name is not valid UTF-8 still starts; only saving it to the file is
    // skipped.
    auto odd = start(factory, latin1);
    ASSERT_TRUE(odd) << odd.error().display();
    const fs::path one = make_show("One");
    ASSERT_TRUE(start(factory, one));

    auto loaded = Config::load(settings());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->workspaces.locations, std::vector<fs::path>{fs::canonical(one)});
    EXPECT_EQ(logs.count("Can't save workspaces list."), 0u) << logs.dump();
    const std::string left_out = "Workspace path is not UTF-8; leaving it out of the settings file.";
    // Two rewrites happen, one for each started show, and the left-out path is warned about in
    // both.
    EXPECT_EQ(logs.count(left_out), 2u);  // once per rewrite
    auto warned = logs.find(left_out, Level::Warn);
    ASSERT_TRUE(warned);
    // The logged field is a lossy text form of the path, not its raw bytes.
    EXPECT_EQ(warned->field("workspace_path"), (dir.path() / "caf\xef\xbf\xbd").string());

    // It still runs.
    auto again = start(factory, latin1);
    ASSERT_TRUE(again);
    // Starting the same path again returns the already running workspace with the same id.
    EXPECT_EQ(again->id(), odd->id());
}

TEST_F(FactorySettingsTest, WorkspaceCreationRefusesAShowPathHoldingANul) {
    const fs::path show_dir = make_show("Show");
    const fs::path cut = with_nul(show_dir);
    // The cut path is refused while it is made canonical, before any settings are touched.
    auto created = Workspace::start(io, cut, folders());
    ASSERT_FALSE(created);
    const auto* refused = created.error().get_if<workspace_error::CanonicalizePath>();
    ASSERT_NE(refused, nullptr) << created.error().debug();
    EXPECT_EQ(refused->path, cut);
    EXPECT_EQ(refused->error.kind(), holdkit::IoErrorKind::InvalidInput);
    EXPECT_EQ(created.error().display(), "Path (" + cut.native() + ") error: path contains a NUL byte");
    // The roaming folder was never created, so the refusal came before any settings work.
    EXPECT_FALSE(fs::exists(roaming()));
}

TEST_F(FactorySettingsTest, AClientsShowPathHoldingANulIsRefusedBeforeTheLookUp) {
    const fs::path show_dir = make_show("Show");
    CaptureSink logs;
    WorkspaceFactory::Address factory = spawn_factory();
    ASSERT_TRUE(start(factory, show_dir));
    const std::string settings_text = read_file(settings());

    // One path names a running show and the other does not. Both are refused the same way, before
    // the lookup that would log "already running".
    for (const fs::path& running_or_not : {show_dir, make_show("Other")}) {
        auto requested = start(factory, with_nul(running_or_not));
        ASSERT_FALSE(requested) << running_or_not;
        const auto* refused = requested.error().get_if<workspace_error::CanonicalizePath>();
        ASSERT_NE(refused, nullptr) << requested.error().debug();
        EXPECT_EQ(refused->path, with_nul(running_or_not));
        EXPECT_EQ(refused->error.kind(), holdkit::IoErrorKind::InvalidInput);
    }
    // Only the first, valid start logged a fresh start, and the settings file is unchanged by the
    // refused requests.
    EXPECT_EQ(logs.count("Workspace is already running."), 0u);
    EXPECT_EQ(logs.count("Workspace is starting fresh."), 1u);
    EXPECT_EQ(read_file(settings()), settings_text);
}

TEST_F(FactorySettingsTest, ASettingsLocationHoldingANulFailsToLoad) {
    const fs::path show_dir = make_show("Show");
    fs::create_directories(settings().parent_path());
    // The NUL is written as a TOML escape, so the file itself is valid UTF-8 and the NUL only
    // appears once the text is read.
    write_file(settings(), "[workspaces]\nlocations = [\"" + show_dir.string() + "\\u0000/junk\"]\n");
    CaptureSink logs;
    WorkspaceFactory::Address factory = spawn_factory();
    // The load succeeds, but opening that location fails and is logged as a warning while the
    // factory starts.
    auto failed = logs.find("Workspace factory can't load workspace.", Level::Warn);
    ASSERT_TRUE(failed) << logs.dump();
    // The err field holds the debug text of the CanonicalizePath error.
    EXPECT_TRUE(failed->field("err")->starts_with("CanonicalizePath(")) << *failed->field("err");
    EXPECT_NE(failed->field("err")->find("kind: InvalidInput"), std::string::npos) << *failed->field("err");

    // The folder before the NUL was not opened: it starts fresh now.
    auto started = start(factory, show_dir);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(logs.count("Workspace is starting fresh."), 1u);
}

}  // namespace
}  // namespace mediahold::workspace::testing
