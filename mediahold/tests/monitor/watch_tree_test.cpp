// The kernel queues an inotify event before the call that caused it returns, so these tests read
// the queue right after acting on the folder: no waiting, no threads.

#include "monitor/debouncer.hpp"
#include "monitor/watch_tree.hpp"
#include "file_times.hpp"
#include "support.hpp"

#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <algorithm>
#include <set>

namespace mediahold::monitor {
namespace {

using namespace testing;
using Clock = WatchTree::Clock;

constexpr std::chrono::milliseconds kGrace{500};

std::shared_ptr<Inotify> open_inotify() {
    auto inotify = Inotify::open();
    if (!inotify) throw std::runtime_error("inotify_init1 failed");
    return std::move(*inotify);
}

class WatchTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = temp.path() / "Assets";
        outside = temp.path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
    }

    holdkit::Result<WatchTree, NotifyError> open_at(const fs::path& at) {
        return WatchTree::open(at, kGrace, inotify, inotify->new_holder());
    }

    WatchTree open() {
        auto tree = open_at(root);
        if (!tree) throw std::runtime_error(tree.error().display());
        return std::move(*tree);
    }

    // Everything queued so far, with moves that found no second half counted as moves out. The
    // tree is the only one on the instance, so every event is its own.
    TreeChanges drain(WatchTree& tree, bool expire = false) const {
        TreeChanges out;
        read_queue([&](const InotifyEvent& e) { tree.handle(e, out, Clock::now()); });
        if (expire) tree.expire_moves(out, Clock::now() + kGrace);
        return out;
    }

    // Drops everything queued so far, as an overflow would.
    void lose_events() const {
        read_queue([](const InotifyEvent&) {});
    }

    template <class Each>
    void read_queue(Each&& each) const {
        std::vector<char> buffer(64 * 1024);
        std::size_t got = 0;
        int error = 0;
        while (inotify->read(buffer, got, error) == Inotify::ReadState::Read) {
            for_each_event(std::span<const char>(buffer.data(), got),
                           [&](const ::inotify_event& e) { each(InotifyEvent::of(e)); });
        }
    }

    holdkit::testing::TempDir temp;
    fs::path root;
    fs::path outside;
    std::shared_ptr<Inotify> inotify = open_inotify();
};

TEST_F(WatchTreeTest, KernelEventsMapToKinds) {
    write_file(root / "old.mov");
    WatchTree tree = open();

    write_file(root / "new.mov");         // create, modify, close after writing
    fs::permissions(root / "old.mov", fs::perms::owner_read, fs::perm_options::replace);  // metadata
    fs::remove(root / "old.mov");
    const TreeChanges got = drain(tree);

    EXPECT_TRUE(got.errors.empty());
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "new.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Modify, {root / "new.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Access, {root / "new.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Modify, {root / "old.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root / "old.mov"}));
}

TEST_F(WatchTreeTest, RenameInsideTheTreeCarriesOldAndNewPath) {
    fs::create_directories(root / "a");
    write_file(root / "a" / "clip.mov");
    WatchTree tree = open();

    fs::rename(root / "a" / "clip.mov", root / "clip2.mov");
    const TreeChanges got = drain(tree, true);

    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_TRUE(has_event(got.events, EventKind::Modify, {root / "a" / "clip.mov", root / "clip2.mov"}));
}

TEST_F(WatchTreeTest, RenamedFolderIsFollowedUnderItsNewName) {
    fs::create_directories(root / "d1" / "inner");
    WatchTree tree = open();

    fs::rename(root / "d1", root / "d2");
    drain(tree, true);
    write_file(root / "d2" / "inner" / "f.mov");
    const TreeChanges got = drain(tree);

    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "d2" / "inner" / "f.mov"}));
    EXPECT_FALSE(has_path(got.events, root / "d1" / "inner" / "f.mov"));
}

TEST_F(WatchTreeTest, MovesAcrossTheEdgeOfTheTree) {
    write_file(root / "leaving.mov");
    write_file(outside / "arriving.mov");
    WatchTree tree = open();

    fs::rename(root / "leaving.mov", outside / "left.mov");
    fs::rename(outside / "arriving.mov", root / "arrived.mov");
    TreeChanges got = drain(tree);
    // Until its grace is over, the first half of a rename waits for its second half.
    EXPECT_FALSE(has_path(got.events, root / "leaving.mov"));
    tree.expire_moves(got, Clock::now() + kGrace);

    EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root / "leaving.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "arrived.mov"}));
    EXPECT_FALSE(tree.next_deadline().has_value());
}

TEST_F(WatchTreeTest, NewFolderIsWatchedAndWhatItHoldsIsReported) {
    WatchTree tree = open();
    const std::size_t before = tree.watched_folders();

    // Made before the tree sees the folder, so the files can only be found by listing it.
    fs::create_directories(root / "new" / "deeper");
    write_file(root / "new" / "a.mov");
    write_file(root / "new" / "deeper" / "b.mov");
    const TreeChanges got = drain(tree);

    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(tree.watched_folders(), before + 2);
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "new"}));
    EXPECT_TRUE(has_path(got.events, root / "new" / "a.mov"));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "new" / "deeper" / "b.mov"}));

    write_file(root / "new" / "deeper" / "c.mov");
    EXPECT_TRUE(has_event(drain(tree).events, EventKind::Create, {root / "new" / "deeper" / "c.mov"}));
}

TEST_F(WatchTreeTest, FolderRenamedBeforeItsCreationWasSeenIsWatched) {
    WatchTree tree = open();

    fs::create_directories(root / "untitled");
    write_file(root / "untitled" / "a.mov");
    fs::rename(root / "untitled", root / "named");
    const TreeChanges got = drain(tree, true);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_TRUE(has_event(got.events, EventKind::Modify, {root / "untitled", root / "named"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "named" / "a.mov"}));

    write_file(root / "named" / "b.mov");
    EXPECT_TRUE(has_event(drain(tree).events, EventKind::Create, {root / "named" / "b.mov"}));
}

TEST_F(WatchTreeTest, FolderMovedInIsWatchedAndItsFilesReportedAsCreated) {
    fs::create_directories(outside / "shoot" / "day1");
    write_file(outside / "shoot" / "a.mov");
    write_file(outside / "shoot" / "day1" / "b.mov");
    WatchTree tree = open();

    fs::rename(outside / "shoot", root / "shoot");
    const TreeChanges got = drain(tree, true);
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "shoot"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "shoot" / "a.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "shoot" / "day1"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "shoot" / "day1" / "b.mov"}));

    write_file(root / "shoot" / "day1" / "c.mov");
    EXPECT_TRUE(has_event(drain(tree).events, EventKind::Create, {root / "shoot" / "day1" / "c.mov"}));
}

TEST_F(WatchTreeTest, FolderMovedOutIsARemovalAndNoLongerWatched) {
    fs::create_directories(root / "gone" / "sub");
    WatchTree tree = open();
    const std::size_t before = tree.watched_folders();

    fs::rename(root / "gone", outside / "gone");
    const TreeChanges got = drain(tree, true);
    EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root / "gone"}));
    EXPECT_EQ(tree.watched_folders(), before - 2);

    write_file(outside / "gone" / "sub" / "later.mov");
    const TreeChanges after = drain(tree);
    EXPECT_TRUE(after.events.empty());
}

// A folder moved away and another moved in under its name before the first move counts as a
// removal: the expiry lets go of the watches that left, and the folder now there stays watched,
// also when the one that left comes back under another name meanwhile.
TEST_F(WatchTreeTest, FolderReplacedUnderItsNameStaysWatched) {
    struct Case {
        const char* name;
        bool old_comes_back;  // as "archive"
    };
    const Case cases[] = {{"replaced", false}, {"replaced, and the old one back under another name", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root / "shoot" / "day1");
        fs::create_directories(outside / "incoming" / "day1");
        WatchTree tree = open();

        fs::rename(root / "shoot", outside / "old");
        fs::rename(outside / "incoming", root / "shoot");
        if (c.old_comes_back) fs::rename(outside / "old", root / "archive");
        TreeChanges got = drain(tree, true);  // the first move falls due after the others came
        EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root / "shoot"}));
        EXPECT_EQ(tree.watched_folders(), c.old_comes_back ? 5u : 3u);

        write_file(root / "shoot" / "day1" / "a.mov");
        if (!c.old_comes_back) write_file(outside / "old" / "day1" / "b.mov");
        if (c.old_comes_back) write_file(root / "archive" / "day1" / "b.mov");
        got = drain(tree);
        EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "shoot" / "day1" / "a.mov"}));
        EXPECT_FALSE(has_path(got.events, root / "shoot" / "day1" / "b.mov"));
        EXPECT_EQ(has_path(got.events, root / "archive" / "day1" / "b.mov"), c.old_comes_back);
        EXPECT_TRUE(got.errors.empty());
    }
}

TEST_F(WatchTreeTest, RemovedFoldersGiveUpTheirWatches) {
    fs::create_directories(root / "a" / "b");
    WatchTree tree = open();
    ASSERT_EQ(tree.watched_folders(), 3u);

    fs::remove_all(root / "a");
    const TreeChanges got = drain(tree);

    EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root / "a"}));
    EXPECT_EQ(tree.watched_folders(), 1u);
}

TEST_F(WatchTreeTest, SingleFileCanBeWatched) {
    write_file(root / "only.mov");
    auto tree = open_at(root / "only.mov");
    ASSERT_TRUE(tree) << tree.error().display();

    write_file(root / "only.mov", "more");
    EXPECT_TRUE(has_event(drain(*tree).events, EventKind::Modify, {root / "only.mov"}));
}

TEST_F(WatchTreeTest, MissingFolderIsRefusedWithItsName) {
    auto tree = open_at(temp.path() / "Media" / "Assets");
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().display(),
              "Input watch path is neither a file nor a directory. about [\"" + (temp.path() / "Media" / "Assets").string() +
                  "\"]");
}

TEST_F(WatchTreeTest, LinksBelowTheFolderAreNotFollowed) {
    fs::create_directories(outside / "elsewhere");
    fs::create_directory_symlink(outside / "elsewhere", root / "link");
    fs::create_directory_symlink(root, root / "loop");
    WatchTree tree = open();
    EXPECT_EQ(tree.watched_folders(), 1u);

    write_file(outside / "elsewhere" / "x.mov");
    EXPECT_TRUE(drain(tree).events.empty());
}

// The paths of the events that post something (all but removals and accesses).
std::set<fs::path> posted_paths(const std::vector<WatchEvent>& events) {
    std::set<fs::path> paths;
    for (const WatchEvent& e : events) {
        if (e.kind == EventKind::Remove || e.kind == EventKind::Access) continue;
        paths.insert(e.paths.begin(), e.paths.end());
    }
    return paths;
}

// Where the first event of `kind` for `path` is among `events`; events.size() when there is none.
std::size_t index_of(const std::vector<WatchEvent>& events, EventKind kind, const fs::path& path) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == kind && events[i].paths.back() == path) return i;
    }
    return events.size();
}

std::ptrdiff_t removals_of(const std::vector<WatchEvent>& events, const fs::path& path) {
    return std::count_if(events.begin(), events.end(),
                         [&](const WatchEvent& e) { return e.kind == EventKind::Remove && e.paths.back() == path; });
}

// What changed while events were lost is found by walking the tree again, and only that: files new,
// grown, touched or replaced, and everything below folders made or moved; the folders now there are
// watched and those gone let go.
TEST_F(WatchTreeTest, WalkAfterLostEventsReportsWhatChangedAndWatchesEveryFolder) {
    fs::create_directories(root / "kept" / "deep");
    fs::create_directories(root / "removed" / "sub");
    fs::create_directories(root / "renamed");
    for (const char* name : {"untouched.mov", "grown.mov", "touched.mov", "replaced.mov", "gone.mov"}) {
        write_file(root / name);
    }
    write_file(root / "kept" / "deep" / "same.mov");
    write_file(root / "renamed" / "inside.mov");
    WatchTree tree = open();

    write_file(root / "grown.mov", "more");
    fs::last_write_time(root / "touched.mov", fs::last_write_time(root / "touched.mov") - std::chrono::hours(1));
    write_file(outside / "staged.mov");  // as long as the file it replaces
    fs::rename(outside / "staged.mov", root / "replaced.mov");
    write_file(root / "new.mov");
    fs::create_directories(root / "made" / "deeper");
    write_file(root / "made" / "deeper" / "clip.mov");
    fs::remove_all(root / "removed");
    fs::rename(root / "renamed", root / "moved");
    fs::remove(root / "gone.mov");
    lose_events();

    TreeChanges got;
    tree.walk_again(got);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(posted_paths(got.events),
              (std::set<fs::path>{root / "grown.mov", root / "touched.mov", root / "replaced.mov", root / "new.mov",
                                  root / "made", root / "made" / "deeper", root / "made" / "deeper" / "clip.mov",
                                  root / "moved", root / "moved" / "inside.mov"}));
    EXPECT_EQ(tree.watched_folders(), 6u);  // root, kept, kept/deep, made, made/deeper, moved
    EXPECT_FALSE(tree.ended());

    write_file(root / "made" / "deeper" / "later.mov");
    write_file(root / "moved" / "later.mov");
    got = drain(tree);
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "made" / "deeper" / "later.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "moved" / "later.mov"}));

    // Once what was handed on is recorded, a walk finds nothing new.
    for (const WatchEvent& e : got.events) tree.record(e.paths.back());
    TreeChanges again;
    tree.walk_again(again);
    EXPECT_TRUE(again.events.empty()) << again.events.size();
}

// A folder moved out and back (under its name, or under another) before its move out counts as a
// removal: under its name, what changed while it was out is reported, under another everything in
// it; either way a folder made while it was out is watched.
TEST_F(WatchTreeTest, FolderBackWithinTheGraceIsLookedAtAgain) {
    struct Case {
        const char* back_as;
        bool everything;
    };
    for (const Case& c : {Case{"shoot", false}, Case{"archive", true}}) {
        SCOPED_TRACE(c.back_as);
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root / "shoot");
        fs::create_directories(outside);
        write_file(root / "shoot" / "changed.mov");
        write_file(root / "shoot" / "same.mov");
        WatchTree tree = open();

        fs::rename(root / "shoot", outside / "shoot");
        write_file(outside / "shoot" / "changed.mov", "more");
        fs::create_directories(outside / "shoot" / "made");
        write_file(outside / "shoot" / "made" / "clip.mov");
        const fs::path back = root / c.back_as;
        fs::rename(outside / "shoot", back);
        const TreeChanges got = drain(tree, true);

        std::set<fs::path> want{back, back / "changed.mov", back / "made", back / "made" / "clip.mov"};
        if (c.everything) want.insert(back / "same.mov");
        EXPECT_EQ(posted_paths(got.events), want);
        // The move out is one removal, told before the folder's return under its name.
        EXPECT_EQ(removals_of(got.events, root / "shoot"), 1);
        if (!c.everything) {
            EXPECT_LT(index_of(got.events, EventKind::Remove, root / "shoot"),
                      index_of(got.events, EventKind::Create, back));
        }
        EXPECT_EQ(tree.watched_folders(), 3u);

        write_file(back / "made" / "later.mov");
        EXPECT_TRUE(has_event(drain(tree).events, EventKind::Create, {back / "made" / "later.mov"}));
    }
}

// A clip changed with its size and modification time kept (written over in place, or removed and
// written anew, with its times set back) is found, whether its events were lost or came while its
// folder was out of the tree; the clip beside it, only read, is not.
TEST_F(WatchTreeTest, ChangeKeepingSizeAndModificationTimeIsFound) {
    struct Change {
        const char* name;
        void (*act)(const fs::path& clip, const std::string& text);
    };
    const Change changes[] = {
        {"written over in place", overwrite_keeping_times},
        {"removed and written anew", rewrite_keeping_times},
    };
    for (const bool out_and_back : {false, true}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (out_and_back ? ", its folder out and back" : ", events lost"));
            fs::remove_all(root);
            fs::remove_all(outside);
            fs::create_directories(root / "shoot");
            fs::create_directories(outside);
            write_file(root / "shoot" / "clip.mov", "old");
            write_file(root / "shoot" / "same.mov", "old");
            WatchTree tree = open();
            wait_change_time_passes(root / "shoot" / "clip.mov", outside / "probe");

            TreeChanges got;
            const fs::path shoot = out_and_back ? outside / "shoot" : root / "shoot";
            if (out_and_back) fs::rename(root / "shoot", shoot);
            change.act(shoot / "clip.mov", "new");
            std::ifstream(shoot / "same.mov").get();
            if (out_and_back) {
                fs::rename(shoot, root / "shoot");
                got = drain(tree, true);
            } else {
                lose_events();
                tree.walk_again(got);
            }
            EXPECT_TRUE(got.errors.empty());
            EXPECT_TRUE(has_path(got.events, root / "shoot" / "clip.mov"));
            EXPECT_FALSE(has_path(got.events, root / "shoot" / "same.mov"));
        }
    }
}

// What happened to the files of a folder while it was out of the tree is told when it comes back,
// also what a walk cannot tell: a file written and removed meanwhile.
TEST_F(WatchTreeTest, EventsWhileAFolderIsOutAreToldOnItsReturn) {
    fs::create_directories(root / "shoot" / "sub");
    write_file(root / "shoot" / "sub" / "clip.mov");
    WatchTree tree = open();

    fs::rename(root / "shoot", outside / "shoot");
    write_file(outside / "shoot" / "sub" / "clip.mov", "more");
    write_file(outside / "shoot" / "brief.mov");
    fs::remove(outside / "shoot" / "brief.mov");
    fs::rename(outside / "shoot", root / "back");
    const TreeChanges got = drain(tree, true);

    EXPECT_TRUE(has_event(got.events, EventKind::Modify, {root / "back" / "sub" / "clip.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Access, {root / "back" / "sub" / "clip.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Create, {root / "back" / "brief.mov"}));
    EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root / "back" / "brief.mov"}));
    EXPECT_LT(index_of(got.events, EventKind::Create, root / "back" / "brief.mov"),
              index_of(got.events, EventKind::Remove, root / "back" / "brief.mov"));
}

// A file moved out and another put at its path before the move out counts as a removal: the removal
// comes first, so that the new file's changes are what the path's batch keeps.
TEST_F(WatchTreeTest, FileReplacedWithinTheGraceComesAfterTheRemoval) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at)> put;
    };
    const Case cases[] = {
        {"written", [](const fs::path& at) { write_file(at, "new"); }},
        {"moved in",
         [&](const fs::path& at) {
             write_file(outside / "in.mov");
             fs::rename(outside / "in.mov", at);
         }},
        {"renamed inside",
         [&](const fs::path& at) {
             write_file(root / "other.mov");
             fs::rename(root / "other.mov", at);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root);
        fs::create_directories(outside);
        write_file(root / "clip.mov");
        WatchTree tree = open();

        fs::rename(root / "clip.mov", outside / "clip.mov");
        c.put(root / "clip.mov");
        const TreeChanges got = drain(tree, true);

        Debouncer debouncer(std::chrono::milliseconds(0));
        for (const WatchEvent& e : got.events) debouncer.add(e, Clock::now());
        EXPECT_TRUE(posted_paths(debouncer.take_due(Clock::now() + kGrace).events).contains(root / "clip.mov"));
        EXPECT_EQ(removals_of(got.events, root / "clip.mov"), 1);
    }
}

// The watch ends when its folder goes: removed, renamed away, or (seen by a walk after lost events)
// replaced by another folder.
TEST_F(WatchTreeTest, WatchEndsWhenTheFolderGoes) {
    struct Case {
        const char* name;
        bool lost;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"removed", false, [&] { fs::remove_all(root); }},
        {"renamed away", false, [&] { fs::rename(root, outside / "Assets"); }},
        {"replaced while events were lost", true,
         [&] {
             fs::rename(root, outside / "Assets");
             fs::create_directories(root / "shoot");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root / "shoot");
        fs::create_directories(outside);
        WatchTree tree = open();

        c.act();
        TreeChanges got;
        if (c.lost) {
            lose_events();
            tree.walk_again(got);
        } else {
            got = drain(tree);
        }
        EXPECT_TRUE(tree.ended());
        EXPECT_TRUE(has_event(got.events, EventKind::Remove, {root}));
        EXPECT_EQ(tree.watched_folders(), 0u);
        drain(tree);  // the kernel's notes that the watches went
        EXPECT_EQ(kernel_watches(), 0u);
    }
}

// The watch limit is lowered in a user namespace of a child process of its own, so that nothing
// else on the machine runs into it.
TEST_F(WatchTreeTest, WatchLimitIsAnErrorNamingTheFolder) {
    for (int i = 0; i < 5; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
    const ChildOutcome outcome = in_user_namespace([&](const Finish& finish) {
        if (!write_proc("/proc/sys/user/max_inotify_watches", "3")) finish("cannot lower the watch limit", 77);
        // An instance counts its watches against the limits of the namespace it was made in.
        inotify = open_inotify();
        auto refused = open_at(root);
        if (refused) finish("the watch was set up", 1);
        if (refused.error().kind != NotifyError::Kind::MaxFilesWatch) finish(refused.error().display(), 2);

        // Room for the six folders there are, none for a seventh that appears later: the watches
        // the refused set-up had made are gone again.
        if (!write_proc("/proc/sys/user/max_inotify_watches", "6")) finish("cannot raise the watch limit", 3);
        auto tree = open_at(root);
        if (!tree) finish(tree.error().display(), 4);
        fs::create_directory(root / "late");
        TreeChanges changes = drain(*tree);
        if (changes.errors.size() != 1) finish("no error for the folder beyond the limit", 5);
        finish(refused.error().display() + "\n" + changes.errors[0].display(), 0);
    });
    if (outcome.code == 77) GTEST_SKIP() << outcome.text;
    ASSERT_EQ(outcome.code, 0) << outcome.text;
    const std::string& text = outcome.text;
    const std::string limit = "Cannot watch the folder: the limit of inotify watches (fs.inotify.max_user_watches) is "
                              "reached. about [\"";
    const std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    // At set-up the watch fails as a whole; later, the folder that cannot be watched is an error.
    const std::string at_set_up = limit + (root / "d").string();
    EXPECT_EQ(text.substr(0, at_set_up.size()), at_set_up) << text;
    EXPECT_EQ(text.substr(newline + 1), limit + (root / "late").string() + "\"]");
}

}  // namespace
}  // namespace mediahold::monitor
