/*
 * Tests DbActor, which starts a database on its own thread for a folder and takes messages through
 * ask and tell on an asio io_context. Each test starts its actors in a temporary folder and drives
 * them with run_task until they reply. The tests then check reply values, error texts, captured
 * log records and, in some cases, the folder itself. Two tests hook models::set_clock. One uses it
 * to make two actor threads meet inside their handlers, and the other feeds one actor a time that
 * makes only that actor fail.
 */
#include "db/actor.hpp"

#include "../actor/test_loop.hpp"
#include "db_test_support.hpp"
#include "holdkit/logging/capture.hpp"

#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace mediahold::db {
namespace {

using actor::testing::run_task;
using holdkit::Uuid;

// value() throws on a failed parse, so a malformed constant fails during static initialisation
// instead of inside a test.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

const Uuid kR1 = uuid("b1000000-0000-4000-8000-000000000001");
const Uuid kR2 = uuid("b2000000-0000-4000-8000-000000000002");

// Reads the "Threads:" line of /proc/self/status: substr(8) drops the label and stoul skips the
// padding. When no such line exists it returns 0, and a before/after comparison then holds
// trivially.
std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    return 0;
}

class DbActorTest : public testing::Test {
protected:
    // A start failure is thrown with its display text, so the test stops with a readable reason.
    DbActor::Address start(const std::string& name = "Database") {
        auto started = DbActor::start(io_, dir_.path() / name);
        if (!started) throw std::runtime_error(started.error().display());
        return std::move(*started);
    }

    test::TempDir dir_;
    asio::io_context io_;
};

TEST_F(DbActorTest, MessagesAreHandledInTheOrderTheyWereSent) {
    auto db = start();
    const auto [added, applied, removed, fetched] = run_task(
        io_, [&]() -> asio::awaitable<std::tuple<bool, bool, bool, std::size_t>> {
            // All four are queued before the first reply is awaited.
            auto add = db.ask(AddReference{kR1, "/m/a.mov"});
            auto apply = db.ask(ApplyReferenceTransformation{kR1, helper::snapshot::Transformation{}});
            auto remove = db.ask(RemoveReferences{{kR1}, false});
            auto fetch = db.ask(FetchAll{});
            auto a = co_await std::move(add);
            auto t = co_await std::move(apply);
            auto r = co_await std::move(remove);
            auto f = co_await std::move(fetch);
            // The remove reply lists kR1 only if the add was applied before it. A failed fetch
            // yields 99, which the zero check rejects.
            co_return std::tuple{a && *a, t && *t, r && *r && r->value().references.contains(kR1),
                                 f && *f ? f->value().references.size() : 99u};
        }());
    EXPECT_TRUE(added);
    EXPECT_TRUE(applied);
    EXPECT_TRUE(removed);
    // FetchAll was queued after the remove, so no reference is left to count.
    EXPECT_EQ(fetched, 0u);
}

TEST_F(DbActorTest, OperationFailuresAreRepliesAndTheActorGoesOn) {
    auto db = start();
    const auto [dup, add] = run_task(io_, [&]() -> asio::awaitable<std::pair<std::string, bool>> {
        // kR1 was never added, so duplicating it comes back as an error reply. The add that
        // follows shows the actor still handles messages after that failure.
        auto dup = co_await db.ask(DuplicateReference{kR1, kR2});
        // g++ 12 mishandles a message built inside the co_await expression itself: name it first.
        auto asked = db.ask(AddReference{kR1, "/m/a.mov"});
        auto add = co_await std::move(asked);
        co_return std::pair{dup && !*dup ? dup->error().display() : "", add && *add && add->value().asset_created};
    }());
    EXPECT_EQ(dup, "Source reference missing: b1000000-0000-4000-8000-000000000001");
    EXPECT_TRUE(add);
}

TEST_F(DbActorTest, AForeignKeyAtStartFailsTheFirstAddLikeAScan) {
    {
        test::RawDb raw(dir_.path() / "Database");
        // The raw key is written before the actor starts. Start still succeeds, and the first add
        // reports the key with the same text a scan gives.
        raw.put("abc\xE2\x82", "x");
    }
    auto db = start();
    const auto text = run_task(io_, [&]() -> asio::awaitable<std::string> {
        auto asked = db.ask(AddReference{kR1, "/m/a.mov"});
        auto added = co_await std::move(asked);
        co_return added && !*added ? added->error().display() : "";
    }());
    EXPECT_EQ(text, "Can't deserealize key incomplete utf-8 byte sequence from index 3");
}

TEST_F(DbActorTest, StartLogsAndFailsWithoutAThreadWhenTheFolderCannotBeMade) {
    // A regular file named plain makes creating plain/Database fail, because a component of the
    // path is not a folder.
    std::ofstream(dir_.path() / "plain") << "x";
    holdkit::log::CaptureSink logs;
    // Counting threads before and after shows that the failed start left no thread behind.
    const std::size_t before = thread_count();
    auto started = DbActor::start(io_, dir_.path() / "plain" / "Database");
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().display(), testing::HasSubstr("Failed to create RocksDB directory: `Os { code: 20"));
    EXPECT_EQ(thread_count(), before);
    auto hit = logs.find("Starting database actor for DB at path.", holdkit::log::Level::Debug);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target, "mediahold::db::actor");
    EXPECT_EQ(hit->field("path"), (dir_.path() / "plain" / "Database").string());
}

// Both database threads must be inside a handler at once for either to finish quickly.
struct Rendezvous {
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    bool met = false;
};
Rendezvous* g_rendezvous = nullptr;

// Each actor thread calls this clock from inside its handler. The first arrival waits, up to
// kLimit, until a second arrival has incremented count. met ends true only if both threads were
// inside at once. Once met is true, later calls return at once with a fixed time.
std::chrono::system_clock::time_point meeting_clock() {
    std::unique_lock guard(g_rendezvous->lock);
    if (!g_rendezvous->met) {
        ++g_rendezvous->count;
        g_rendezvous->arrived.notify_all();
        g_rendezvous->met = g_rendezvous->arrived.wait_for(guard, actor::testing::kLimit,
                                                           [] { return g_rendezvous->count >= 2; });
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

TEST_F(DbActorTest, TwoWorkspacesWorkAtTheSameTime) {
    auto first = start("one");
    auto second = start("two");
    Rendezvous rendezvous;
    g_rendezvous = &rendezvous;
    // The clock is installed after both starts and removed before the expectations, so no later
    // test reaches a Rendezvous that lived on this stack.
    models::set_clock(&meeting_clock);
    const auto both = run_task(io_, [&]() -> asio::awaitable<bool> {
        auto a = first.ask(AddReference{kR1, "/m/a.mov"});
        auto b = second.ask(AddReference{kR2, "/m/b.mov"});
        auto ra = co_await std::move(a);
        auto rb = co_await std::move(b);
        co_return ra && *ra && rb && *rb;
    }());
    models::set_clock(nullptr);
    g_rendezvous = nullptr;
    EXPECT_TRUE(both);
    EXPECT_TRUE(rendezvous.met);
}

TEST_F(DbActorTest, AClockBefore1970EndsOnlyThatActorAndClosesItsDatabase) {
    auto broken = start("broken");
    auto healthy = start("healthy");
    holdkit::log::CaptureSink logs;
    // A clock before the epoch makes the broken actor's first add fail inside its thread, which
    // then ends.
    test::FakeClock clock(-5);
    const auto [in_hand, later, tell_accepted] = run_task(
        io_, [&]() -> asio::awaitable<std::tuple<actor::Answer<AddReference::Reply>, actor::Answer<FetchAll::Reply>, bool>> {
            // This ask is already queued when the thread ends, so it gets "Mailbox has closed".
            // The later ask and the tell find the mailbox already closed.
            auto asked = broken.ask(AddReference{kR1, "/m/a.mov"});
            auto in_hand = co_await std::move(asked);
            auto later = co_await broken.ask(FetchAll{});
            co_return std::tuple{std::move(in_hand), std::move(later), broken.tell(FetchAll{})};
        }());
    ASSERT_FALSE(in_hand);
    EXPECT_EQ(in_hand.error().display(), "Mailbox has closed");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), actor::MailboxError::closed());
    EXPECT_FALSE(tell_accepted);
    auto fault = logs.find("Synchronous actor failed; its thread ends.", holdkit::log::Level::Error);
    ASSERT_TRUE(fault) << logs.dump();
    EXPECT_THAT(fault->field("err").value_or(""), testing::HasSubstr("Time went backwards"));

    // With a valid clock, the healthy actor still adds, so the other actor's failure did not reach
    // it.
    clock.set(1'700'000'000);
    const bool healthy_works = run_task(io_, [&]() -> asio::awaitable<bool> {
        auto asked = healthy.ask(AddReference{kR2, "/m/b.mov"});
        auto added = co_await std::move(asked);
        co_return added && *added;
    }());
    EXPECT_TRUE(healthy_works);

    // The broken actor's database was closed as its thread ended, and the fault wrote nothing.
    auto reopened = DbGateway::open_database(dir_.path() / "broken");
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_TRUE(reopened->list_records(scan::AllReferences{})->empty());
    EXPECT_TRUE(reopened->list_records(scan::AllAssets{})->empty());
}

}  // namespace
}  // namespace mediahold::db
