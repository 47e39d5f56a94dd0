/*
 * Tests FileWatcher against a real temporary folder. Each test spawns a batch-collecting actor on
 * the fixture's loop and hands the watcher a weak recipient for it. It then changes files on disk
 * and drives the loop until the expected paths appear in the collected batches. The watched root
 * is created in SetUp, before watch() runs, because creating a watcher on a missing path fails.
 * Some tests also count kernel inotify watches or instances, to check that they are added and
 * released as folders move or the watcher is dropped.
 */
#include "monitor/watcher.hpp"
#include "support.hpp"

#include "holdkit/logging/capture.hpp"
#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mediahold::monitor {
namespace {

using namespace testing;

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = temp.path() / "Assets";
        fs::create_directories(root);
    }

    // A failed creation becomes an exception carrying the error's display text, so a test using
    // this helper cannot go on without a watcher; the test that expects failure calls
    // FileWatcher::create directly.
    std::unique_ptr<FileWatcher> watch(actor::WeakRecipient<WatcherEvents> to, WatchTiming timing = kQuick) {
        auto watcher = FileWatcher::create(root, std::move(to), timing);
        if (!watcher) throw std::runtime_error(watcher.error().display());
        return std::move(*watcher);
    }

    holdkit::testing::TempDir temp;
    fs::path root;
    Loop loop;
};

TEST_F(FileWatcherTest, ChangesArriveInBatchesFromTheWatcherThread) {
    BatchSink sink;
    // The handle is taken before the sink is moved into the actor, because the sink itself cannot
    // be reached afterwards.
    auto batches = sink.batches;
    auto addr = actor::spawn(loop.io, std::move(sink));
    auto watcher = watch(addr.recipient<WatcherEvents>().downgrade());

    fs::create_directories(root / "new");
    write_file(root / "new" / "clip.mov");
    // The file inside the new folder only arrives if the folder was picked up and walked after its
    // creation. The folder's own Create event must be there too.
    ASSERT_TRUE(loop.run_until([&] { return has_path(all_events(*batches), root / "new" / "clip.mov"); }));
    EXPECT_TRUE(has_event(all_events(*batches), EventKind::Create, {root / "new"}));
}

TEST_F(FileWatcherTest, RenameArrivesAsOneEventWithBothPaths) {
    write_file(root / "a.mov");
    BatchSink sink;
    auto batches = sink.batches;
    auto addr = actor::spawn(loop.io, std::move(sink));
    auto watcher = watch(addr.recipient<WatcherEvents>().downgrade());

    fs::rename(root / "a.mov", root / "b.mov");
    ASSERT_TRUE(loop.run_until([&] { return has_path(all_events(*batches), root / "b.mov"); }));
    // The rename comes as one Modify event with the old path first and the new one second, not as
    // a separate removal and creation.
    EXPECT_TRUE(has_event(all_events(*batches), EventKind::Modify, {root / "a.mov", root / "b.mov"}));
}

// A folder moved away and another moved in under its name within the rename grace: once the first
// move counts as a removal, the folder now there is still watched, and the one that left is not.
TEST_F(FileWatcherTest, FolderReplacedWithinTheRenameGraceStaysWatched) {
    fs::create_directories(root / "shoot");
    fs::create_directories(temp.path() / "incoming");
    write_file(temp.path() / "incoming" / "clip.mov");
    SpawnedBatchSink sink(loop.io);
    const auto& batches = sink.batches;
    auto watcher = watch(sink.recipient());
    // Counted once the watcher is running, so the later wait checks that the net change from the
    // replacement is zero.
    const std::size_t watches = kernel_watches();

    fs::rename(root / "shoot", temp.path() / "old");
    fs::rename(temp.path() / "incoming", root / "shoot");
    // The new folder is walked (one more watch), then the first move expires (one less).
    ASSERT_TRUE(loop.run_until([&] { return has_path(all_events(*batches), root / "shoot" / "clip.mov"); }));
    ASSERT_TRUE(wait_for([&] { return kernel_watches() == watches; }));

    write_file(temp.path() / "old" / "left.mov");
    write_file(root / "shoot" / "after.mov");
    write_file(root / "marker.mov");  // handed over after the others
    // Waiting for the marker is enough: it is written last, so by the time it arrives any event
    // for the two earlier files would already be in the batches.
    ASSERT_TRUE(loop.run_until([&] { return has_path(all_events(*batches), root / "marker.mov"); }));
    EXPECT_TRUE(has_event(all_events(*batches), EventKind::Create, {root / "shoot" / "after.mov"}));
    // The write into the folder that moved out must not be reported under its old place in the
    // root, which shows its watch went with the expired move.
    EXPECT_FALSE(has_path(all_events(*batches), root / "shoot" / "left.mov"));
}

TEST_F(FileWatcherTest, DroppedWhileEventsArePending) {
    BatchSink sink;
    auto batches = sink.batches;
    auto addr = actor::spawn(loop.io, std::move(sink));
    // Taken before the watcher exists, so the count after dropping it shows that its inotify
    // instance was released.
    const std::size_t before = inotify_instances();
    // With kNever the changes stay pending instead of being delivered, which the wait for 20
    // pending paths relies on.
    auto watcher = watch(addr.recipient<WatcherEvents>().downgrade(), kNever);

    for (int i = 0; i < 20; ++i) write_file(root / ("f" + std::to_string(i) + ".mov"));
    ASSERT_TRUE(wait_for([&] { return watcher->pending_paths() == 20; }));
    watcher.reset();  // the last watch: joins its thread and the shared reader; the held-back changes go
    EXPECT_EQ(inotify_instances(), before);

    // The loop runs idle for a while, so a batch sent during teardown would have been delivered
    // before the check that none came.
    actor::testing::run_idle(loop.io, std::chrono::milliseconds(50));
    EXPECT_TRUE(batches->empty());
}

TEST_F(FileWatcherTest, MonitorGoneDropsTheBatch) {
    holdkit::log::CaptureSink logs;
    // The actor is dropped at the end of the inner block, but the weak recipient only reports it
    // gone after the loop has run.
    actor::WeakRecipient<WatcherEvents> gone;
    {
        auto addr = actor::spawn(loop.io, BatchSink{});
        gone = addr.recipient<WatcherEvents>().downgrade();
    }
    ASSERT_TRUE(loop.run_until([&] { return !gone.alive(); }));
    auto watcher = watch(gone);

    write_file(root / "clip.mov");
    // Sending to a dead recipient is logged as an error under the watcher's target with no fields;
    // the watcher keeps running rather than failing.
    ASSERT_TRUE(wait_for([&] { return logs.count("Recipient has been dropped") > 0; })) << logs.dump();
    const auto hit = logs.find("Recipient has been dropped");
    EXPECT_EQ(hit->level, holdkit::log::Level::Error);
    EXPECT_EQ(hit->target, "mediahold::monitor::watcher");
    EXPECT_TRUE(hit->fields.empty());
}

TEST_F(FileWatcherTest, MissingFolderFailsAndStartsNothing) {
    // An empty recipient is enough because creation fails on the missing path before anything
    // could be sent.
    auto watcher = FileWatcher::create(temp.path() / "Nope", {}, kQuick);
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error().display(), "Notify error: Input watch path is neither a file nor a directory. about [\"" +
                                             (temp.path() / "Nope").string() + "\"]");
}

}  // namespace
}  // namespace mediahold::monitor
