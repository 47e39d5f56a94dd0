/*
 * Tests synchronous actors started with start_sync or start_sync_with: each runs its handlers on a
 * thread of its own, while asks are answered back on the loop thread. Store records every handled
 * message in a shared Trace whose mutex and condition variable let the test wait for events from
 * that thread, and its destructor notes which thread dropped it. Gates hold a handler at a known
 * point so messages can queue or an ask can be abandoned. The tests cover order, where reply
 * values die, abandoned asks, a throwing handler or factory, how the thread ends when the last
 * address goes, two actors running at once, empty addresses and the settle call after work.
 */
#include "actor/sync_actor.hpp"
#include "gate.hpp"
#include "test_loop.hpp"

#include "holdkit/logging/capture.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mediahold::actor {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::run_task;
using testing::run_until;
using testing::sleep_for;

// Records the thread of every event, shared with the test.
struct Trace {
    // Guards events and the drop fields, which the actor's thread writes while the test reads
    // them.
    std::mutex mutex;
    std::vector<std::string> events;
    // Set by each Put handler to the thread it ran on.
    std::thread::id handler_thread;
    std::condition_variable changed;
    // Set together with drop_thread in Store's destructor and signalled through changed.
    bool actor_dropped = false;
    std::thread::id drop_thread;

    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    // For an actor dropped by a thread that nobody joins.
    bool wait_dropped() {
        std::unique_lock lock(mutex);
        // Returns false if kLimit passes first, so the caller can assert instead of hanging.
        return changed.wait_for(lock, testing::kLimit, [&] { return actor_dropped; });
    }
};

// A reply value that notes the thread where its last live copy is destroyed.
struct Tracked {
    std::shared_ptr<std::thread::id> died_on;
    // Becomes false in a moved-from object, so only the final owner records its thread; a reply
    // moved several times still writes once.
    bool live = true;
    explicit Tracked(std::shared_ptr<std::thread::id> d) : died_on(std::move(d)) {}
    // std::exchange leaves other.live false so the source's destructor records nothing.
    Tracked(Tracked&& other) noexcept : died_on(std::move(other.died_on)), live(std::exchange(other.live, false)) {}
    // Only move construction is allowed; assignment could overwrite a live value without recording
    // it.
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (live && died_on) *died_on = std::this_thread::get_id();
    }
};

struct Put {
    std::string value;
};
struct Get {
    using Reply = std::vector<std::string>;
};
struct Block {
    using Reply = int;
    std::chrono::milliseconds time;
};
struct WaitAtGate {
    std::shared_ptr<Gate> gate;
};
struct Crash {
    using Reply = int;
};
struct MakeTracked {
    using Reply = Tracked;
    std::shared_ptr<std::thread::id> died_on;
    std::shared_ptr<Gate> gate;  // when set, the handler waits there first
};
struct Rendezvous {
    using Reply = bool;
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<std::condition_variable> cv;
    // Both handlers increment this shared count and each waits for it to reach 2.
    std::shared_ptr<int> arrived;
};

// Declared ahead so Release can carry a SyncAddr<Store> before Store is defined.
struct Store;
struct Release {
    // Held through a shared_ptr so the handler can drop the address with reset, possibly the
    // actor's last one.
    std::shared_ptr<SyncAddr<Store>> addr;
};

struct Store {
    std::shared_ptr<Trace> trace;
    std::vector<std::string> values;

    Store(std::shared_ptr<Trace> t) : trace(std::move(t)) {}
    // Moving a shared_ptr empties the source, so a moved-from Store has no trace and records no
    // drop.
    Store(Store&&) = default;
    ~Store() {
        // Only a Store that still owns the trace marks the drop, so moves made while starting the
        // actor do not count.
        if (trace) {
            std::lock_guard lock(trace->mutex);
            trace->actor_dropped = true;
            trace->drop_thread = std::this_thread::get_id();
            trace->changed.notify_all();
        }
    }

    void handle(Put p) {
        // Lets the test compare the handler's thread with the loop thread.
        trace->handler_thread = std::this_thread::get_id();
        trace->add("put " + p.value);
        values.push_back(std::move(p.value));
    }
    std::vector<std::string> handle(Get) {
        trace->add("get");
        return values;
    }
    int handle(Block b) {
        trace->add("block");
        // Sleeps the actor's thread, not the loop; the reply is the time in ms, e.g. 20 for
        // Block{20ms}.
        std::this_thread::sleep_for(b.time);
        return static_cast<int>(b.time.count());
    }
    void handle(WaitAtGate w) {
        trace->add("wait");
        w.gate->enter_and_wait();
    }
    int handle(Crash) {
        trace->add("crash");
        // Escapes the handler; the test expects this to end the actor's thread and to log the text
        // as err.
        throw std::runtime_error("Time went backwards");
    }
    Tracked handle(MakeTracked m) {
        // Waits before building the reply so the asker can give up while the handler is running.
        if (m.gate) m.gate->enter_and_wait();
        return Tracked(m.died_on);
    }
    // Drops the address it carries, which may be the actor's last one.
    void handle(Release r) {
        trace->add("release");
        // If this was the last address, the actor is dropped on its own thread and nobody joins
        // it.
        r.addr.reset();
    }
    // Answers true only when the other actor's handler runs at the same time.
    bool handle(Rendezvous r) {
        std::unique_lock lock(*r.mutex);
        ++*r.arrived;
        r.cv->notify_all();
        // Gives false if the other handler does not arrive within kLimit, so two trues require
        // both actors' handlers to be running at once.
        return r.cv->wait_for(lock, testing::kLimit, [&] { return *r.arrived == 2; });
    }
};

// Polls on the loop until `done()` holds.
asio::awaitable<void> until(std::function<bool()> done) {
    while (!done()) co_await sleep_for(1ms);
}

// Two tells then an ask: Get sees both puts in order, handled on another thread, with the reply
// resumed on the loop thread.
TEST(SyncActor, HandlesMessagesInOrderOnItsOwnThread) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    SyncAddr<Store> store = start_sync(io, Store(trace));
    // run_task runs the loop on this thread, so it is the loop thread.
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id reply_thread;
    auto values = run_task(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        EXPECT_TRUE(store.tell(Put{"a"}));
        EXPECT_TRUE(store.tell(Put{"b"}));
        auto got = co_await store.ask(Get{});
        reply_thread = std::this_thread::get_id();
        co_return got.value();
    }());
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(trace->handler_thread, loop_thread);
    EXPECT_EQ(reply_thread, loop_thread);
}

TEST(SyncActor, ReplyValueIsDestroyedOnTheLoopThread) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    SyncAddr<Store> store = start_sync(io, Store(trace));
    auto died_on = std::make_shared<std::thread::id>();
    run_task(io, [&]() -> asio::awaitable<void> {
        MakeTracked make{died_on};
        auto reply = co_await store.ask(std::move(make));
        EXPECT_TRUE(reply.has_value());
    }());
    // The reply ended inside the coroutine, which ran on this thread.
    EXPECT_EQ(*died_on, std::this_thread::get_id());

    // Also when the asker has given up while the handler ran: the answer still goes back to the
    // loop to die.
    auto abandoned_on = std::make_shared<std::thread::id>();
    auto gate = std::make_shared<Gate>();
    run_task(io, [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto tracked = store.ask(MakeTracked{abandoned_on, gate});
        // The || operator cancels the ask once until sees the handler at the gate; index 1 means
        // until finished first.
        auto outcome = co_await (std::move(tracked) || until([&] { return gate->has_entered(); }));
        EXPECT_EQ(outcome.index(), 1u);
    }());
    // Opened only after the asker gave up, so the handler returns a Tracked that nobody awaits.
    gate->release();
    // Keeps the loop running until that reply is destroyed; a default id means it has not been
    // yet.
    ASSERT_TRUE(run_until(io, [&] { return *abandoned_on != std::thread::id(); }));
    EXPECT_EQ(*abandoned_on, std::this_thread::get_id());
}

TEST(SyncActor, AskWhoseAskerStoppedWaitingIsDroppedUnhandled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    SyncAddr<Store> store = start_sync(io, Store(trace));
    auto gate = std::make_shared<Gate>();
    run_task(io, [&]() -> asio::awaitable<void> {
        WaitAtGate wait{gate};
        auto busy = store.ask(std::move(wait));
        // Get waits behind the closed gate, so the timer always wins.
        auto outcome = co_await (store.ask(Get{}) || sleep_for(5ms));
        // Index 1 is the timer, so the Get was abandoned.
        EXPECT_EQ(outcome.index(), 1u);
        gate->release();
        (void)co_await std::move(busy);
        // A later Put and an awaited Block{0ms} show the actor still works and that all events are
        // recorded before the check.
        store.tell(Put{"after"});
        (void)co_await store.ask(Block{0ms});
    }());
    // The abandoned Get was dropped unhandled.
    EXPECT_EQ(trace->snapshot(), (std::vector<std::string>{"wait", "put after", "block"}));
}

TEST(SyncActor, FatalFaultEndsTheActorAndEveryLaterMessageFails) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    auto other_trace = std::make_shared<Trace>();
    SyncAddr<Store> store = start_sync(io, Store(trace));
    SyncAddr<Store> other = start_sync(io, Store(other_trace));
    holdkit::log::CaptureSink logs;
    auto outcome = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        // Both asks are queued before any await: Crash throws and Get waits behind it.
        auto crash = store.ask(Crash{});
        auto queued = store.ask(Get{});
        std::vector<bool> out;
        auto r1 = co_await std::move(crash);
        // Crash's ask is refused with closed instead of a value.
        out.push_back(r1.has_value());
        EXPECT_EQ(r1.error(), MailboxError::closed());
        out.push_back((co_await std::move(queued)).has_value());
        out.push_back((co_await store.ask(Get{})).has_value());
        // tell returns false once the mailbox is closed.
        out.push_back(store.tell(Put{"late"}));
        // The other actor keeps working: its one Put gives a size of 1.
        other.tell(Put{"fine"});
        auto r5 = co_await other.ask(Get{});
        out.push_back(r5.has_value() && r5->size() == 1);
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_TRUE(trace->actor_dropped);
    // The crashed Store was destroyed on its own thread, not the loop.
    EXPECT_NE(trace->drop_thread, std::this_thread::get_id());
    EXPECT_FALSE(store.connected());
    EXPECT_TRUE(other.connected());
    auto event = logs.find("Synchronous actor failed; its thread ends.", holdkit::log::Level::Error);
    ASSERT_TRUE(event) << logs.dump();
    EXPECT_EQ(event->field("err"), "Time went backwards");
}

TEST(SyncActor, FactoryRunsOnTheThreadAndAFailingFactoryClosesTheMailbox) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    std::thread::id built_on;
    // Runs the factory on the actor's thread; built_on records which one.
    SyncAddr<Store> good = start_sync_with<Store>(io, [&] {
        built_on = std::this_thread::get_id();
        return Store(trace);
    });
    holdkit::log::CaptureSink logs;
    // A throwing factory closes the mailbox and is logged with the same message as a throwing
    // handler.
    SyncAddr<Store> bad = start_sync_with<Store>(io, []() -> Store { throw std::runtime_error("empty slot"); });
    auto outcome = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> out;
        out.push_back((co_await good.ask(Get{})).has_value());
        out.push_back((co_await bad.ask(Get{})).has_value());
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<bool>{true, false}));
    EXPECT_NE(built_on, std::this_thread::get_id());
    auto event = logs.find("Synchronous actor failed; its thread ends.");
    ASSERT_TRUE(event) << logs.dump();
    EXPECT_EQ(event->field("err"), "empty slot");
}

TEST(SyncActor, DroppingTheLastAddressHandlesQueuedMessagesAndJoins) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    {
        SyncAddr<Store> store = start_sync(io, Store(trace));
        // The actor ends only when both addresses go at the end of the block.
        SyncAddr<Store> copy = store;
        // Block{20ms} keeps messages queued when the addresses drop, so the join has to wait for
        // them to be handled.
        store.tell(Block{20ms});
        store.tell(Put{"last"});
    }
    // The thread was joined when the last address went: everything is done by now.
    EXPECT_EQ(trace->snapshot(), (std::vector<std::string>{"block", "put last"}));
    // The Store was dropped on its own thread before the join returned.
    EXPECT_TRUE(trace->actor_dropped);
    EXPECT_NE(trace->drop_thread, std::this_thread::get_id());
}

TEST(SyncActor, DroppedByItsOwnHandlerTheThreadEndsByItself) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    auto gate = std::make_shared<Gate>();
    // Kept in a shared_ptr so Release can carry a copy of it.
    auto store = std::make_shared<SyncAddr<Store>>(start_sync(io, Store(trace)));
    // The gate holds the thread so Release is still queued when the test drops its own address.
    store->tell(WaitAtGate{gate});
    auto last = store;
    // The copy is moved into the message, which then holds the second reference.
    store->tell(Release{std::move(last)});
    // While the thread holds the gate's message, the only address left is the one inside Release.
    store.reset();
    // Opening the gate lets Release run and drop the last address on the actor's thread, so nobody
    // joins it.
    gate->release();
    // Waits until the destructor has run there, or fails after kLimit.
    ASSERT_TRUE(trace->wait_dropped());
    EXPECT_EQ(trace->snapshot(), (std::vector<std::string>{"wait", "release"}));
    EXPECT_NE(trace->drop_thread, std::this_thread::get_id());
}

TEST(SyncActor, TwoActorsRunAtTheSameTime) {
    asio::io_context io;
    // Both actors share one Rendezvous, so each handler returns true only if the other's arrives
    // during its wait.
    auto a = start_sync(io, Store(std::make_shared<Trace>()));
    auto b = start_sync(io, Store(std::make_shared<Trace>()));
    Rendezvous r{std::make_shared<std::mutex>(), std::make_shared<std::condition_variable>(), std::make_shared<int>(0)};
    auto both = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        // Both asks are sent before either is awaited, so both handlers can wait at once.
        auto ra = a.ask(r);
        auto rb = b.ask(r);
        std::vector<bool> out;
        out.push_back((co_await std::move(ra)).value());
        out.push_back((co_await std::move(rb)).value());
        co_return out;
    }());
    EXPECT_EQ(both, (std::vector<bool>{true, true}));
}

TEST(SyncActor, EmptyAddressFailsWithClosed) {
    asio::io_context io;
    SyncAddr<Store> empty;
    // A default-constructed SyncAddr has no mailbox: ask fails with closed and tell returns false.
    auto answer = run_task(io, empty.ask(Get{}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), MailboxError::closed());
    EXPECT_FALSE(empty.tell(Put{"x"}));
    EXPECT_FALSE(empty.connected());
}

// A store that notes each settle.
struct SettlingStore : Store {
    static constexpr std::chrono::milliseconds kSettleAfter{5};
    int settles = 0;

    using Store::Store;
    using Store::handle;
    // Called on the actor's thread; takes the trace mutex and notifies changed so the test can
    // wait for a count of settle events.
    void settle() {
        std::lock_guard lock(trace->mutex);
        trace->events.push_back("settle");
        ++settles;
        trace->changed.notify_all();
    }
};

TEST(SyncActor, SettlesOnceEachTimeItsQueueGoesQuietAfterWork) {
    asio::io_context io;
    auto trace = std::make_shared<Trace>();
    SyncAddr<SettlingStore> store = start_sync(io, SettlingStore(trace));
    // Waits on changed until at least count settle events are recorded; false after kLimit.
    auto wait_for_settles = [&](int count) {
        std::unique_lock lock(trace->mutex);
        return trace->changed.wait_for(lock, testing::kLimit, [&] {
            return std::count(trace->events.begin(), trace->events.end(), "settle") >= count;
        });
    };
    // Held at a gate while two more messages queue: they are handled back to back.
    auto gate = std::make_shared<Gate>();
    // The gate holds the thread while Put a and Put b queue, so all three run back to back with no
    // quiet spell between them.
    ASSERT_TRUE(store.tell(WaitAtGate{gate}));
    ASSERT_TRUE(store.tell(Put{"a"}));
    ASSERT_TRUE(store.tell(Put{"b"}));
    gate->release();
    // One settle after the batch wait, put a, put b.
    ASSERT_TRUE(wait_for_settles(1));
    // A new round of work after the quiet spell gives a second settle.
    ASSERT_TRUE(store.tell(Put{"c"}));
    ASSERT_TRUE(wait_for_settles(2));
    auto values = run_task(io, store.ask(Get{}));
    EXPECT_EQ(values.value(), (std::vector<std::string>{"a", "b", "c"}));
    // Quiet spells without work settle nothing (the Get's own settle may already follow).
    std::vector<std::string> events = trace->snapshot();
    // Drops a trailing settle that the Get may have caused, turning 8 events into 7.
    if (events.size() == 8 && events.back() == "settle") events.pop_back();
    // No settle before wait or between the queued messages, so a settle follows only work and then
    // a quiet queue.
    EXPECT_EQ(events, (std::vector<std::string>{"wait", "put a", "put b", "settle", "put c", "settle", "get"}));
}

}  // namespace
}  // namespace mediahold::actor
