// One inotify instance for every watch of the program. The router tests read the queue on the test's
// own thread (the kernel queues an event before the call that caused it returns) and work each
// tree there too; the program-wide tests go through the shared reader thread, the watches' own
// threads and real actors.

#include "monitor/shared_inotify.hpp"
#include "monitor/watch_tree.hpp"
#include "support.hpp"

#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace mediahold::monitor {
namespace {

using namespace testing;
using Clock = Inbox::Clock;

constexpr std::chrono::milliseconds kGrace{500};

// A tree on the router's instance, its inbox worked on the test's thread.
class TreeClient {
public:
    TreeClient(InotifyRouter& router, const fs::path& root, std::size_t bound)
        : router_(router), inbox_(std::make_shared<Inbox>(bound)), holder_(router.inotify()->new_holder()) {
        if (!router.attach(holder_, inbox_)) throw std::runtime_error("the router has stopped");
        auto tree = WatchTree::open(root, kGrace, router.inotify(), holder_);
        if (!tree) throw std::runtime_error(tree.error().display());
        tree_.emplace(std::move(*tree));
    }

    static std::shared_ptr<TreeClient> attach(InotifyRouter& router, const fs::path& root,
                                              std::size_t bound = Inbox::kBound) {
        return std::make_shared<TreeClient>(router, root, bound);
    }

    // Leaves the router and lets the tree's watches go.
    void drop() {
        router_.detach(holder_);
        tree_.reset();
    }

    // What was handed over so far, worked through the tree; `lost` tells why events were lost, if
    // they were.
    TreeChanges taken(std::optional<Lost>* lost = nullptr) {
        TreeChanges out;
        Inbox::Taken got;
        if (!tree_ || !inbox_->take(got, Clock::now(), std::nullopt)) return out;
        for_each_event(got.events, [&](const ::inotify_event& event) {
            tree_->handle(InotifyEvent::of(event), out, Clock::now());
        });
        if (got.stopped) out.errors.push_back(NotifyError::from_io(got.stopped->error));
        if (lost) *lost = got.lost;
        return out;
    }

private:
    InotifyRouter& router_;
    std::shared_ptr<Inbox> inbox_;
    Inotify::HolderId holder_;
    std::optional<WatchTree> tree_;
};

class InotifyRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Inotify::open();
        ASSERT_TRUE(opened);
        router.emplace(std::move(*opened));
        fs::create_directories(temp.path() / "show" / "Assets" / "shoot");
    }

    holdkit::testing::TempDir temp;
    std::optional<InotifyRouter> router;
};

// Two watches over one folder get the same watch descriptor from the kernel.
TEST_F(InotifyRouterTest, SharedWatchesServeEveryHolderAndGoWithTheLast) {
    const fs::path assets = temp.path() / "show" / "Assets";
    fs::create_directory_symlink(assets, temp.path() / "link");
    struct Case {
        const char* name;
        fs::path first;
        fs::path second;
        fs::path file_seen_first;  // the new file, named as each tree names it
        fs::path file_seen_second;
    };
    const Case cases[] = {
        {"same folder", assets, assets, assets / "shoot" / "a.mov", assets / "shoot" / "a.mov"},
        {"nested folder", assets, assets / "shoot", assets / "shoot" / "a.mov", assets / "shoot" / "a.mov"},
        {"folder reached through a link", assets, temp.path() / "link", assets / "shoot" / "a.mov",
         temp.path() / "link" / "shoot" / "a.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(assets / "shoot" / "a.mov");
        fs::remove(assets / "shoot" / "b.mov");
        auto first = TreeClient::attach(*router, c.first);
        auto second = TreeClient::attach(*router, c.second);
        const std::size_t shared = router->inotify()->watches();
        EXPECT_EQ(kernel_watches(), shared);

        write_file(assets / "shoot" / "a.mov");
        router->drain();
        EXPECT_TRUE(has_event(first->taken().events, EventKind::Create, {c.file_seen_first}));
        EXPECT_TRUE(has_event(second->taken().events, EventKind::Create, {c.file_seen_second}));

        // The watches the first tree shared stay for the second.
        first->drop();
        write_file(assets / "shoot" / "b.mov");
        router->drain();
        EXPECT_TRUE(first->taken().events.empty());
        EXPECT_TRUE(has_event(second->taken().events, EventKind::Create,
                              {c.file_seen_second.parent_path() / "b.mov"}));

        second->drop();
        EXPECT_EQ(router->inotify()->watches(), 0u);
        EXPECT_EQ(kernel_watches(), 0u);
        router->drain();  // the kernel's notes that the watches went
    }
}

TEST_F(InotifyRouterTest, FolderRemovedAndMadeAgainUnderTwoTrees) {
    const fs::path shoot = temp.path() / "show" / "Assets" / "shoot";
    auto outer = TreeClient::attach(*router, temp.path() / "show");
    auto inner = TreeClient::attach(*router, temp.path() / "show" / "Assets");

    fs::remove(shoot);
    router->drain();
    EXPECT_TRUE(has_event(outer->taken().events, EventKind::Remove, {shoot}));
    EXPECT_TRUE(has_event(inner->taken().events, EventKind::Remove, {shoot}));
    EXPECT_EQ(router->inotify()->watches(), 2u);  // show and Assets
    EXPECT_EQ(kernel_watches(), 2u);

    // Made again: a new watch, again shared.
    fs::create_directory(shoot);
    router->drain();
    write_file(shoot / "c.mov");
    router->drain();
    EXPECT_TRUE(has_event(outer->taken().events, EventKind::Create, {shoot / "c.mov"}));
    EXPECT_TRUE(has_event(inner->taken().events, EventKind::Create, {shoot / "c.mov"}));
    EXPECT_EQ(kernel_watches(), 3u);
}

TEST_F(InotifyRouterTest, QueueOverflowReachesEveryTree) {
    const std::size_t limit = proc_number("/proc/sys/fs/inotify/max_queued_events");
    if (limit == 0 || limit > 200'000) GTEST_SKIP() << "queue limit " << limit << " too large to fill";
    const fs::path busy = temp.path() / "show" / "Assets";
    const fs::path quiet = temp.path() / "other" / "Assets";
    fs::create_directories(quiet);
    write_file(busy / "a.mov");
    write_file(busy / "b.mov");
    auto busy_tree = TreeClient::attach(*router, busy);
    auto quiet_tree = TreeClient::attach(*router, quiet);

    // Alternating files, so that the kernel cannot merge an event into the one before it.
    for (std::size_t i = 0; i <= limit; ++i) {
        const auto mode = i % 4 < 2 ? fs::perms::owner_read : fs::perms::owner_all;
        fs::permissions(busy / (i % 2 == 0 ? "a.mov" : "b.mov"), mode, fs::perm_options::replace);
    }
    router->drain();

    for (const auto& [tree, root] : {std::pair{busy_tree, busy}, std::pair{quiet_tree, quiet}}) {
        std::optional<Lost> lost;
        const TreeChanges got = tree->taken(&lost);
        EXPECT_EQ(lost, Lost::KernelQueue) << root;
        EXPECT_TRUE(got.events.empty()) << root;  // the walk that follows tells more
        EXPECT_TRUE(got.errors.empty()) << root;
    }
    // Changes after the overflow are handed over again.
    write_file(quiet / "c.mov");
    router->drain();
    std::optional<Lost> lost;
    EXPECT_TRUE(has_event(quiet_tree->taken(&lost).events, EventKind::Create, {quiet / "c.mov"}));
    EXPECT_FALSE(lost);
}

// A watch whose thread falls behind loses events alone: past its inbox's bound its queued events
// are dropped and it learns of the loss, while the other watch gets everything.
TEST_F(InotifyRouterTest, FullInboxOverflowsForItsWatchAlone) {
    constexpr std::size_t kBound = 100 * 32;  // about a hundred events
    constexpr int kFiles = 50;                // each created, written and closed: 150 events
    const fs::path behind = temp.path() / "show" / "Assets";
    const fs::path keeping_up = temp.path() / "other" / "Assets";
    fs::create_directories(keeping_up);
    auto behind_tree = TreeClient::attach(*router, behind, kBound);
    auto keeping_up_tree = TreeClient::attach(*router, keeping_up);

    for (int i = 0; i < kFiles; ++i) {
        write_file(behind / ("b" + std::to_string(i) + ".mov"));
        write_file(keeping_up / ("k" + std::to_string(i) + ".mov"));
    }
    router->drain();

    std::optional<Lost> lost;
    const TreeChanges dropped = behind_tree->taken(&lost);
    EXPECT_EQ(lost, Lost::Inbox);
    EXPECT_TRUE(dropped.events.empty());
    const TreeChanges all = keeping_up_tree->taken(&lost);
    EXPECT_FALSE(lost);
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(has_event(all.events, EventKind::Access, {keeping_up / ("k" + std::to_string(i) + ".mov")})) << i;
    }

    // Once taken, the inbox holds events again.
    write_file(behind / "later.mov");
    router->drain();
    const TreeChanges later = behind_tree->taken(&lost);
    EXPECT_FALSE(lost);
    EXPECT_TRUE(has_event(later.events, EventKind::Create, {behind / "later.mov"}));
}

class SharedInotifyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(inotify_instances(), 0u) << "a watch of an earlier test is still alive"; }

    fs::path assets(int show) {
        const fs::path root = temp.path() / ("show" + std::to_string(show)) / "Media" / "Assets";
        fs::create_directories(root / "shoot");
        return root;
    }

    std::unique_ptr<FileWatcher> watch(const fs::path& root, actor::WeakRecipient<WatcherEvents> to) {
        auto watcher = FileWatcher::create(root, std::move(to), kQuick);
        if (!watcher) throw std::runtime_error(watcher.error().display());
        return std::move(*watcher);
    }

    holdkit::testing::TempDir temp;
    Loop loop;
};

TEST_F(SharedInotifyTest, TwoHundredWorkspacesHoldOneInstanceAndEachPostsItsOwnChanges) {
    constexpr int kWorkspaces = 200;
    struct Workspace {
        fs::path root;
        std::shared_ptr<std::vector<fs::path>> posted = std::make_shared<std::vector<fs::path>>();
        actor::Addr<PathSink> sink;
        MonitorActor::Address monitor;
    };
    std::vector<Workspace> workspaces(kWorkspaces);
    for (int i = 0; i < kWorkspaces; ++i) {
        Workspace& w = workspaces[static_cast<std::size_t>(i)];
        w.root = assets(i);
        w.sink = actor::spawn(loop.io, PathSink{.paths = w.posted});
        auto monitor = MonitorActor::start(loop.io, w.root, w.sink.recipient<MediaPathChanged>().downgrade(), kQuick);
        ASSERT_TRUE(monitor) << "workspace " << i << ": " << monitor.error().display();
        w.monitor = std::move(*monitor);
    }
    EXPECT_EQ(inotify_instances(), 1u);
    EXPECT_EQ(kernel_watches(), 2u * kWorkspaces);

    for (const Workspace& w : workspaces) write_file(w.root / "shoot" / "clip.mov");
    ASSERT_TRUE(loop.run_until([&] {
        return std::all_of(workspaces.begin(), workspaces.end(), [](const Workspace& w) { return !w.posted->empty(); });
    }));
    for (const Workspace& w : workspaces) {
        for (const fs::path& path : *w.posted) EXPECT_EQ(path, w.root / "shoot" / "clip.mov");
    }

    // The instance goes with the last watch, its reader thread joined.
    for (Workspace& w : workspaces) w.monitor = {};
    ASSERT_TRUE(loop.run_until([&] { return inotify_instances() == 0; }));
}

TEST_F(SharedInotifyTest, DroppedWatchLetsItsWatchesGo) {
    BatchSink sink;
    auto batches = sink.batches;
    auto addr = actor::spawn(loop.io, std::move(sink));
    const fs::path kept_root = assets(1);
    const fs::path dropped_root = assets(2);
    fs::create_directories(dropped_root / "more" / "deeper");
    auto kept = watch(kept_root, addr.recipient<WatcherEvents>().downgrade());
    auto dropped = watch(dropped_root, addr.recipient<WatcherEvents>().downgrade());
    EXPECT_EQ(inotify_instances(), 1u);
    EXPECT_EQ(kernel_watches(), 2u + 4u);

    dropped.reset();
    EXPECT_EQ(kernel_watches(), 2u);
    write_file(dropped_root / "shoot" / "unseen.mov");
    write_file(kept_root / "shoot" / "seen.mov");
    ASSERT_TRUE(loop.run_until([&] { return has_path(all_events(*batches), kept_root / "shoot" / "seen.mov"); }));
    EXPECT_FALSE(has_path(all_events(*batches), dropped_root / "shoot" / "unseen.mov"));

    kept.reset();
    EXPECT_EQ(inotify_instances(), 0u);
}

TEST_F(SharedInotifyTest, TwoWatchesOfOneFolderBothReportAndOutliveEachOther) {
    BatchSink first_sink;
    BatchSink second_sink;
    auto first_batches = first_sink.batches;
    auto second_batches = second_sink.batches;
    auto first_addr = actor::spawn(loop.io, std::move(first_sink));
    auto second_addr = actor::spawn(loop.io, std::move(second_sink));
    const fs::path root = assets(1);
    auto first = watch(root, first_addr.recipient<WatcherEvents>().downgrade());
    auto second = watch(root, second_addr.recipient<WatcherEvents>().downgrade());
    EXPECT_EQ(kernel_watches(), 2u);

    write_file(root / "shoot" / "a.mov");
    ASSERT_TRUE(loop.run_until([&] {
        return has_path(all_events(*first_batches), root / "shoot" / "a.mov") &&
               has_path(all_events(*second_batches), root / "shoot" / "a.mov");
    }));

    first.reset();
    EXPECT_EQ(kernel_watches(), 2u);
    write_file(root / "shoot" / "b.mov");
    ASSERT_TRUE(loop.run_until([&] { return has_path(all_events(*second_batches), root / "shoot" / "b.mov"); }));
    EXPECT_FALSE(has_path(all_events(*first_batches), root / "shoot" / "b.mov"));
}

// Makes `chains` chains of `depth` folders nested in each other below `root`. Deep folders make a
// walk long for their number: each step of it looks a whole path up.
void make_chains(const fs::path& root, int chains, int depth) {
    fs::create_directories(root);
    for (int c = 0; c < chains; ++c) {
        int parent = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string name = std::to_string(c);
        for (int d = 0; d < depth; ++d) {
            const int child = ::mkdirat(parent, name.c_str(), 0755) == 0
                                  ? ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                                  : -1;
            ::close(parent);
            if (child < 0) throw std::runtime_error("cannot make a folder in " + root.string());
            parent = child;
            name = "d";
        }
        ::close(parent);
    }
}

// Makes `count` new files in `dir`, each created, written and closed: three events.
void create_files(const fs::path& dir, std::size_t count) {
    const std::string prefix = (dir / "f").string();
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::open((prefix + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) throw std::runtime_error("cannot write in " + dir.string());
        ::close(fd);
    }
}

// Whether a batch holds `kind` of `path`; cheaper than all_events for many batches.
bool delivered(const std::vector<WatcherEvents>& batches, EventKind kind, const fs::path& path) {
    return std::any_of(batches.begin(), batches.end(), [&](const WatcherEvents& batch) {
        const auto* events = std::get_if<std::vector<WatchEvent>>(&batch.batch);
        return events && has_event(*events, kind, {path});
    });
}

// The reader only hands events over: while one show's thread walks a big tree moved into it, a
// burst in another show of more events than the kernel queues is read, and a folder made at its
// end is watched. The walk takes far longer than the burst, so a reader that did the walk itself
// would let the kernel's queue overflow and lose the folder.
TEST_F(SharedInotifyTest, BigMoveIntoOneShowLosesNothingOfAnother) {
    constexpr int kChains = 40;  // 20,000 folders, 500 deep
    constexpr int kDepth = 500;
    const std::size_t limit = proc_number("/proc/sys/fs/inotify/max_queued_events");
    const std::size_t files = limit / 3 + 100;
    if (limit == 0 || 3 * files + 100 > Inbox::kBound) GTEST_SKIP() << "queue limit " << limit << " too large";
    const std::size_t watch_limit = proc_number("/proc/sys/fs/inotify/max_user_watches");
    if (watch_limit < kChains * kDepth + 1000) GTEST_SKIP() << "watch limit " << watch_limit << " too small";
    const fs::path busy = assets(1);
    const fs::path quiet = assets(2);
    make_chains(temp.path() / "big", kChains, kDepth);

    SpawnedBatchSink busy_sink(loop.io);
    SpawnedBatchSink quiet_sink(loop.io);
    const auto& quiet_batches = quiet_sink.batches;
    auto busy_watch = FileWatcher::create(busy, busy_sink.recipient(), kNever);
    ASSERT_TRUE(busy_watch) << busy_watch.error().display();
    auto quiet_watch = watch(quiet, quiet_sink.recipient());
    const std::size_t before = kernel_watches();

    fs::rename(temp.path() / "big", busy / "big");
    ASSERT_TRUE(wait_for([&] { return kernel_watches() > before; }));  // the walk is under way
    create_files(quiet / "shoot", files);
    fs::create_directory(quiet / "late");
    ASSERT_TRUE(loop.run_until([&] {
        return delivered(*quiet_batches, EventKind::Create, quiet / "late") || !all_errors(*quiet_batches).empty();
    }));
    const std::vector<NotifyError> errors = all_errors(*quiet_batches);
    ASSERT_TRUE(errors.empty()) << errors.front().display();

    write_file(quiet / "late" / "clip.mov");
    write_file(quiet / "late" / "clip.mov", "more");
    ASSERT_TRUE(
        loop.run_until([&] { return delivered(*quiet_batches, EventKind::Modify, quiet / "late" / "clip.mov"); }));
}

// Lets every read() of `fd` fail with `code`, on every thread of the process, through a seccomp
// filter: the kernel's own way to make a real descriptor fail. False when filters cannot be set.
bool fail_reads_of(int fd, int code) {
    // The low half of the first argument (the descriptor).
    constexpr std::uint32_t kFdAt = offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFdAt),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(code) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Reading the kernel's queue fails for good: the watch on that instance is told, and a watch set up
// afterwards gets an instance of its own that works (in a child process, which the filter stays
// with).
TEST_F(SharedInotifyTest, WatchSetUpAfterReadingFailedGetsAWorkingInstance) {
    const fs::path first_root = assets(1);
    const fs::path second_root = assets(2);
    const ChildOutcome outcome = in_child([&](const Finish& finish) {
        Loop child_loop;
        SpawnedBatchSink first_sink(child_loop.io);
        SpawnedBatchSink second_sink(child_loop.io);
        const auto& first_batches = first_sink.batches;
        const auto& second_batches = second_sink.batches;
        auto first = FileWatcher::create(first_root, first_sink.recipient(), kQuick);
        if (!first) finish(first.error().display(), 1);
        const std::vector<int> instances = inotify_fds();
        if (instances.size() != 1) finish("not one instance", 2);
        if (!fail_reads_of(instances[0], EIO)) finish("no seccomp filters here", 77);

        write_file(first_root / "shoot" / "clip.mov");  // wakes the reader, whose read fails
        if (!child_loop.run_until([&] { return !all_errors(*first_batches).empty(); })) {
            finish("the first watch was not told", 3);
        }
        auto second = FileWatcher::create(second_root, second_sink.recipient(), kQuick);
        if (!second) finish(second.error().display(), 4);
        if (inotify_instances() != 2) finish("the second watch joined the stopped instance", 5);
        write_file(second_root / "shoot" / "clip.mov");
        const bool seen = child_loop.run_until(
            [&] { return has_path(all_events(*second_batches), second_root / "shoot" / "clip.mov"); });
        if (!seen) finish("the second watch reported nothing", 6);
        finish(all_errors(*first_batches).front().display(), 0);
    });
    if (outcome.code == 77) GTEST_SKIP() << outcome.text;
    ASSERT_EQ(outcome.code, 0) << outcome.text;
    EXPECT_EQ(outcome.text, "Input/output error (os error 5) about [\"" + first_root.string() + "\"]");
}

// With the instance limit lowered in a user namespace: only the program's first watch needs an
// instance of its own, every later one shares it.
TEST_F(SharedInotifyTest, InstanceLimitHitsOnlyTheFirstWatch) {
    const fs::path first_root = assets(1);
    const ChildOutcome outcome = in_user_namespace([&](const Finish& finish) {
        if (!write_proc("/proc/sys/user/max_inotify_instances", "0")) finish("cannot lower the instance limit", 77);
        auto refused = FileWatcher::create(first_root, {}, kQuick);
        if (refused) finish("the watch was set up", 1);
        const std::string refusal = refused.error().display();

        if (!write_proc("/proc/sys/user/max_inotify_instances", "1")) finish("cannot raise the instance limit", 2);
        Loop child_loop;
        BatchSink sink;
        auto batches = sink.batches;
        auto addr = actor::spawn(child_loop.io, std::move(sink));
        std::vector<fs::path> roots;
        std::vector<std::unique_ptr<FileWatcher>> watchers;
        for (int i = 1; i <= 3; ++i) {
            roots.push_back(assets(i));
            auto watcher = FileWatcher::create(roots.back(), addr.recipient<WatcherEvents>().downgrade(), kQuick);
            if (!watcher) finish(watcher.error().display(), 3);
            watchers.push_back(std::move(*watcher));
        }
        for (const fs::path& root : roots) write_file(root / "clip.mov");
        const bool all_seen = child_loop.run_until([&] {
            return std::all_of(roots.begin(), roots.end(),
                               [&](const fs::path& root) { return has_path(all_events(*batches), root / "clip.mov"); });
        });
        if (!all_seen) finish("a watch reported nothing", 4);
        finish(refusal, 0);
    });
    if (outcome.code == 77) GTEST_SKIP() << outcome.text;
    ASSERT_EQ(outcome.code, 0) << outcome.text;
    EXPECT_EQ(outcome.text, "Notify error: Cannot watch the folder: the limit of inotify instances "
                            "(fs.inotify.max_user_instances) is reached. about [\"" +
                                first_root.string() + "\"]");
}

}  // namespace
}  // namespace mediahold::monitor
