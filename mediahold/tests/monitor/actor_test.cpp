/*
 * Tests MonitorActor, which watches a folder tree and posts changed paths to a workspace actor as
 * MediaPathChanged messages. The fixture spawns a PathSink that appends every delivered path to
 * the shared posted vector, and start launches the monitor on root with a weak recipient for that
 * sink. The first tests make real file-system changes and run the loop until the expected paths
 * arrive. MonitorBatchTest uses kNever timing and sends WatcherEvents batches by hand. Assertions
 * combine posted counts with captured log events such as the per-batch summary.
 */
#include "monitor/actor.hpp"
#include "support.hpp"

#include "holdkit/logging/capture.hpp"
#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mediahold::monitor {
namespace {

using namespace testing;
using holdkit::log::Level;

// Logged at debug level once per handled batch, with a summarized_paths field; the tests count
// these events and inspect that field.
constexpr const char* kSummary = "Summarized event paths from watcher.";

class MonitorActorTest : public ::testing::Test {
protected:
    // root sits two levels below the temp folder, so tests can build folders such as incoming and
    // Other outside the watch.
    void SetUp() override {
        root = temp.path() / "Media" / "Assets";
        fs::create_directories(root);
        // The sink shares the posted vector with the fixture, so tests read deliveries directly
        // from it.
        workspace = actor::spawn(loop.io, PathSink{.paths = posted});
    }

    MonitorActor::Address start(WatchTiming timing = kQuick) {
        // The recipient is weak, so the monitor does not keep the workspace alive;
        // WorkspaceGoneDropsTheBatch relies on this.
        auto monitor = MonitorActor::start(loop.io, root, workspace.recipient<MediaPathChanged>().downgrade(), timing);
        // Throwing fails the test where start was called, with the start error's text.
        if (!monitor) throw std::runtime_error(monitor.error().display());
        return std::move(*monitor);
    }

    // Every batch delivered before the marker's was handled before it: once the marker is posted,
    // whatever an earlier change was going to post is posted too.
    bool settle() {
        write_file(root / "marker");
        // Callers assert on the result, since false means the marker's path never arrived.
        return loop.run_until([&] { return count_of(*posted, root / "marker") > 0; });
    }

    holdkit::testing::TempDir temp;
    fs::path root;
    Loop loop;
    // Shared so that the sink actor and the fixture see the same vector.
    std::shared_ptr<std::vector<fs::path>> posted = std::make_shared<std::vector<fs::path>>();
    actor::Addr<PathSink> workspace;
};

TEST_F(MonitorActorTest, SeveralWritesOfOneFilePostItsPathOncePerBatch) {
    holdkit::log::CaptureSink logs;
    // A path is held back until it has been quiet for the debounce time; a second is far longer
    // than the few writes below take, so they normally make one batch. Should the machine stall
    // between two of them, each batch still posts the path once.
    auto monitor = start(WatchTiming{.debounce = std::chrono::milliseconds(1000), .tick = std::chrono::milliseconds(50)});
    {
        std::ofstream out(root / "clip.mov", std::ios::binary);
        for (int i = 0; i < 5; ++i) out << "frame" << std::flush;
    }
    // Changing the permissions is another change to the same path inside the debounce window and
    // must fold into the same batches.
    fs::permissions(root / "clip.mov", fs::perms::owner_all, fs::perm_options::replace);

    ASSERT_TRUE(loop.run_until([&] { return count_of(*posted, root / "clip.mov") > 0; }));
    ASSERT_TRUE(settle());
    // Counts the summaries that mention the clip; each one stands for a batch that should have
    // posted it.
    std::size_t batches_with_clip = 0;
    for (const auto& event : logs.events()) {
        if (event.message == kSummary &&
            event.field("summarized_paths")->find((root / "clip.mov").string()) != std::string::npos) {
            ++batches_with_clip;
        }
    }
    EXPECT_GE(batches_with_clip, 1u);
    // Exactly one post per batch that held the clip, whether the writes made one batch or several.
    EXPECT_EQ(count_of(*posted, root / "clip.mov"), batches_with_clip);
}

TEST_F(MonitorActorTest, DeletingAFilePostsNothing) {
    write_file(root / "clip.mov");
    holdkit::log::CaptureSink logs;
    auto monitor = start();

    // A removal alone still produces a summary, with an empty set, and nothing is posted.
    fs::remove(root / "clip.mov");
    ASSERT_TRUE(loop.run_until([&] { return logs.count(kSummary) > 0; })) << logs.dump();
    const auto hit = logs.find(kSummary);
    EXPECT_EQ(hit->level, Level::Debug);
    EXPECT_EQ(hit->target, "mediahold::monitor::actor");
    EXPECT_EQ(hit->field("summarized_paths"), "{}");
    // The marker arriving shows that any post caused by the removal would already have arrived.
    ASSERT_TRUE(settle());
    EXPECT_EQ(count_of(*posted, root / "clip.mov"), 0u);
}

TEST_F(MonitorActorTest, RenamingAFilePostsBothPaths) {
    write_file(root / "a.mov");
    auto monitor = start();

    // Renaming posts the new path and the old one, each exactly once.
    fs::rename(root / "a.mov", root / "b.mov");
    ASSERT_TRUE(loop.run_until([&] { return count_of(*posted, root / "b.mov") > 0; }));
    EXPECT_EQ(count_of(*posted, root / "a.mov"), 1u);
}

TEST_F(MonitorActorTest, FilesInNewAndMovedInFoldersArePosted) {
    // Built outside root, so the folder enters the watch already holding a file.
    fs::create_directories(temp.path() / "incoming" / "day1");
    write_file(temp.path() / "incoming" / "day1" / "moved.mov");
    auto monitor = start();

    fs::create_directories(root / "fresh" / "sub");
    write_file(root / "fresh" / "sub" / "new.mov");
    // moved.mov was written before the watch started, yet it is expected to be posted once its
    // folder is moved in.
    fs::rename(temp.path() / "incoming", root / "incoming");
    ASSERT_TRUE(loop.run_until([&] {
        return count_of(*posted, root / "fresh" / "sub" / "new.mov") > 0 &&
               count_of(*posted, root / "incoming" / "day1" / "moved.mov") > 0;
    }));

    // Both folders are watched from now on.
    write_file(root / "incoming" / "day1" / "later.mov");
    write_file(root / "fresh" / "later.mov");
    EXPECT_TRUE(loop.run_until([&] {
        return count_of(*posted, root / "incoming" / "day1" / "later.mov") > 0 &&
               count_of(*posted, root / "fresh" / "later.mov") > 0;
    }));
}

TEST_F(MonitorActorTest, MissingFolderFailsWithItsText) {
    holdkit::log::CaptureSink logs;
    const fs::path missing = temp.path() / "Other" / "Media" / "Assets";
    // The count is unchanged after the failed start, so the failure leaves no inotify instance
    // open.
    const std::size_t before = inotify_instances();
    auto monitor = MonitorActor::start(loop.io, missing, workspace.recipient<MediaPathChanged>().downgrade(), kQuick);
    ASSERT_FALSE(monitor);
    EXPECT_EQ(inotify_instances(), before);
    // display() and debug() give two different texts for the same error, and both include the
    // path.
    EXPECT_EQ(monitor.error().display(),
              "Notify error: Input watch path is neither a file nor a directory. about [\"" + missing.string() + "\"]");
    EXPECT_EQ(monitor.error().debug(),
              "Notify(Error { kind: Generic(\"Input watch path is neither a file nor a directory.\"), paths: [\"" +
                  missing.string() + "\"] })");

    // The start message is logged before the start fails, so it appears even for a missing folder.
    const auto hit = logs.find("Starting monitor actor for FileWatcher at path.");
    ASSERT_TRUE(hit) << logs.dump();
    EXPECT_EQ(hit->level, Level::Debug);
    EXPECT_EQ(hit->target, "mediahold::monitor::actor");
    EXPECT_EQ(hit->field("path"), missing.string());
}

// The handling of batches, fed to the actor by hand; the watch itself stays quiet.
class MonitorBatchTest : public MonitorActorTest {
protected:
    // Wraps a list of events into the batch message the actor receives.
    static WatcherEvents events(std::vector<WatchEvent> list) { return WatcherEvents{std::move(list)}; }
};

TEST_F(MonitorBatchTest, KeepsCreationsModificationsAndUnspecifiedChangesOnce) {
    holdkit::log::CaptureSink logs;
    // kNever keeps the real watch from delivering, so only the hand-fed batches arrive.
    auto monitor = start(kNever);
    monitor.tell(events({
        {EventKind::Any, {"/m/any.mov"}},
        {EventKind::Create, {"/m/created.mov"}},
        {EventKind::Modify, {"/m/created.mov"}},
        {EventKind::Modify, {"/m/old.mov", "/m/new.mov"}},
        {EventKind::Other, {"/m/other.mov"}},
        {EventKind::Access, {"/m/read.mov"}},
        {EventKind::Remove, {"/m/removed.mov"}},
    }));
    // Five distinct paths are expected; run_idle then leaves time for any extra posts to show up
    // before the exact comparison.
    ASSERT_TRUE(loop.run_until([&] { return posted->size() >= 5; }));
    actor::testing::run_idle(loop.io, std::chrono::milliseconds(50));

    std::vector<fs::path> got = *posted;
    std::sort(got.begin(), got.end());
    // Any, Create, Modify (both paths of a two-path Modify) and Other are posted, and Access and
    // Remove are dropped. created.mov appears twice in the batch but is posted once.
    EXPECT_EQ(got, (std::vector<fs::path>{"/m/any.mov", "/m/created.mov", "/m/new.mov", "/m/old.mov", "/m/other.mov"}));
    // The summary keeps first-seen order without repeats, while got was sorted above.
    EXPECT_EQ(logs.find(kSummary)->field("summarized_paths"),
              "{\"/m/any.mov\", \"/m/created.mov\", \"/m/old.mov\", \"/m/new.mov\", \"/m/other.mov\"}");
}

TEST_F(MonitorBatchTest, OnlyRemovalsAndAccessesPostNothing) {
    holdkit::log::CaptureSink logs;
    auto monitor = start(kNever);
    monitor.tell(events({{EventKind::Remove, {"/m/a.mov"}}, {EventKind::Access, {"/m/b.mov"}}}));
    ASSERT_TRUE(loop.run_until([&] { return logs.count(kSummary) > 0; }));
    EXPECT_EQ(logs.find(kSummary)->field("summarized_paths"), "{}");
    actor::testing::run_idle(loop.io, std::chrono::milliseconds(50));
    EXPECT_TRUE(posted->empty());
}

TEST_F(MonitorBatchTest, ErrorBatchIsLoggedOnceAndPostsNothing) {
    holdkit::log::CaptureSink logs;
    auto monitor = start(kNever);
    // ENOSPC from a failed watch is shown as the MaxFilesWatch kind in the logged text.
    monitor.tell(WatcherEvents{std::vector<NotifyError>{NotifyError::generic("first", {"/m"}),
                                                        NotifyError::watch_failed(ENOSPC, "/m/deep")}});
    ASSERT_TRUE(loop.run_until([&] { return logs.count("Received errors event from watcher.") > 0; }));
    const auto hit = logs.find("Received errors event from watcher.");
    EXPECT_EQ(hit->level, Level::Error);
    EXPECT_EQ(hit->target, "mediahold::monitor::actor");
    EXPECT_EQ(hit->field("err"),
              "[Error { kind: Generic(\"first\"), paths: [\"/m\"] }, Error { kind: MaxFilesWatch, paths: [\"/m/deep\"] }]");
    EXPECT_EQ(logs.count("Received errors event from watcher."), 1u);
    // A batch of errors produces no summary.
    EXPECT_EQ(logs.count(kSummary), 0u);

    // The watch goes on.
    monitor.tell(events({{EventKind::Create, {"/m/after.mov"}}}));
    EXPECT_TRUE(loop.run_until([&] { return count_of(*posted, "/m/after.mov") == 1; }));
}

TEST_F(MonitorBatchTest, WorkspaceGoneDropsTheBatch) {
    holdkit::log::CaptureSink logs;
    auto monitor = start(kNever);
    auto weak = workspace.downgrade();
    // Drops the only strong address, then waits until the sink has stopped.
    workspace = {};
    ASSERT_TRUE(loop.run_until([&] { return !weak.alive(); }));

    monitor.tell(events({{EventKind::Create, {"/m/a.mov"}}}));
    ASSERT_TRUE(loop.run_until([&] { return logs.count("Recipient on monitor has been dropped") > 0; }));
    const auto hit = logs.find("Recipient on monitor has been dropped");
    EXPECT_EQ(hit->level, Level::Error);
    EXPECT_EQ(hit->target, "mediahold::monitor::actor");
    // The drop is logged as an error with no fields.
    EXPECT_TRUE(hit->fields.empty());
    EXPECT_EQ(logs.count(kSummary), 0u);
}

TEST_F(MonitorBatchTest, DroppingTheMonitorEndsTheWatch) {
    const std::size_t before = inotify_instances();
    auto monitor = start();
    // Each started monitor opens one inotify instance.
    EXPECT_EQ(inotify_instances(), before + 1);
    auto weak = monitor.downgrade();
    monitor = {};
    // The shared descriptor closes with the last watch, once the threads have been joined.
    ASSERT_TRUE(loop.run_until([&] { return !weak.alive() && inotify_instances() == before; }));
}

}  // namespace
}  // namespace mediahold::monitor
