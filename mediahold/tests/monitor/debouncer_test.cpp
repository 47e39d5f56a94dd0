/*
 * Tests that a Debouncer holds each watch event until its path has been quiet for the debounce
 * time, then hands it out through take_due. The cases cover when a path falls due, how repeats
 * merge, and the order in which paths come out. They also cover how a removal cancels earlier
 * changes of the same path, how a rename waits under its new path, and how errors skip the wait.
 */
#include "monitor/debouncer.hpp"

#include <gtest/gtest.h>

namespace mediahold::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = Debouncer::Clock;

WatchEvent ev(EventKind kind, std::vector<std::filesystem::path> paths) { return {kind, std::move(paths)}; }

// Compares position by position, so a test fails when take_due returns the right events in the
// wrong order.
bool same(const std::vector<WatchEvent>& got, const std::vector<WatchEvent>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].kind != want[i].kind || got[i].paths != want[i].paths) return false;
    }
    return true;
}

const Clock::time_point t0{};

// The second add at 800 ms restarts the wait, so the path is due at 800 + 1000 = 1800 ms; at 1500
// ms it has been quiet only 700 ms.
TEST(DebouncerTest, PathFallsDueOnceQuietForTheDebounceTime) {
    Debouncer d(1000ms);
    d.add(ev(EventKind::Modify, {"/a"}), t0);
    d.add(ev(EventKind::Modify, {"/a"}), t0 + 800ms);
    EXPECT_TRUE(d.take_due(t0 + 1500ms).events.empty());
    EXPECT_EQ(d.pending_paths(), 1u);

    const auto due = d.take_due(t0 + 1800ms);
    EXPECT_TRUE(same(due.events, {ev(EventKind::Modify, {"/a"})}));
    EXPECT_EQ(d.pending_paths(), 0u);
    EXPECT_TRUE(d.take_due(t0 + 5000ms).events.empty());
}

// Five identical Modify events of /b collapse into one, while distinct kinds stay in arrival
// order; /b changed first at 0 ms, so all of its events precede /a's, added at 1 ms.
TEST(DebouncerTest, RepeatsMergeAndPathsComeInTheOrderTheyFirstChanged) {
    Debouncer d(100ms);
    d.add(ev(EventKind::Create, {"/b"}), t0);
    d.add(ev(EventKind::Modify, {"/a"}), t0 + 1ms);
    for (int i = 0; i < 5; ++i) d.add(ev(EventKind::Modify, {"/b"}), t0 + 2ms);
    d.add(ev(EventKind::Access, {"/b"}), t0 + 3ms);
    const auto due = d.take_due(t0 + 200ms);
    EXPECT_TRUE(same(due.events, {ev(EventKind::Create, {"/b"}), ev(EventKind::Modify, {"/b"}),
                                  ev(EventKind::Access, {"/b"}), ev(EventKind::Modify, {"/a"})}));
}

TEST(DebouncerTest, Removals) {
    Debouncer d(100ms);
    // Came and went within the window: nothing at all.
    d.add(ev(EventKind::Create, {"/tmp.part"}), t0);
    d.add(ev(EventKind::Modify, {"/tmp.part"}), t0);
    d.add(ev(EventKind::Remove, {"/tmp.part"}), t0);
    // Changed, then removed: only the removal.
    d.add(ev(EventKind::Modify, {"/old"}), t0);
    d.add(ev(EventKind::Remove, {"/old"}), t0);
    // Removed, then made anew: both, in order.
    d.add(ev(EventKind::Remove, {"/again"}), t0);
    d.add(ev(EventKind::Create, {"/again"}), t0);
    // Everything was added at t0, so taking at exactly t0 + 100 ms shows a path is due once quiet
    // for the full time, not only after it.
    const auto due = d.take_due(t0 + 100ms);
    EXPECT_TRUE(same(due.events, {ev(EventKind::Remove, {"/old"}), ev(EventKind::Remove, {"/again"}),
                                  ev(EventKind::Create, {"/again"})}));
}

// The rename at 50 ms is held under /to, so /from's own Modify falls due at 100 ms, while the
// rename waits until 150 ms.
TEST(DebouncerTest, RenameWaitsUnderItsNewPath) {
    Debouncer d(100ms);
    d.add(ev(EventKind::Modify, {"/from"}), t0);
    d.add(ev(EventKind::Modify, {"/from", "/to"}), t0 + 50ms);
    const auto first = d.take_due(t0 + 120ms);
    EXPECT_TRUE(same(first.events, {ev(EventKind::Modify, {"/from"})}));
    const auto second = d.take_due(t0 + 150ms);
    EXPECT_TRUE(same(second.events, {ev(EventKind::Modify, {"/from", "/to"})}));
}

TEST(DebouncerTest, ErrorsAreNotHeldBack) {
    Debouncer d(1000ms);
    d.add(ev(EventKind::Modify, {"/a"}), t0);
    d.add_error(NotifyError::generic("first"));
    d.add_error(NotifyError::generic("second"));
    // The errors come out at 1 ms, long before /a is due; the next call returns none, so each
    // error is handed out once.
    const auto due = d.take_due(t0 + 1ms);
    EXPECT_TRUE(due.events.empty());
    ASSERT_EQ(due.errors.size(), 2u);
    EXPECT_EQ(due.errors[0].message, "first");
    EXPECT_TRUE(d.take_due(t0 + 2ms).errors.empty());
}

}  // namespace
}  // namespace mediahold::monitor
