/*
 * Tests of the actor library, driven mostly through Recorder, which appends one line per handled
 * message to a shared log so each test can check the order of handling. Messages reach an actor by
 * tell or ask through an Addr, a Recipient or their weak forms. Tests cover reply order, handlers
 * that hold the mailbox (awaitables) against those that return a Detached reply, the per-address
 * mailbox bound, stopping and the Closed error, exceptions, tasks whose results return as
 * messages, supervised restarts, Prepared mailboxes and the started hook. Each test runs its own
 * io_context through the test_loop helpers, so nothing is handled until the loop runs.
 */
#include "actor/actor.hpp"
#include "test_loop.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/logging/capture.hpp"
#include "holdkit/display.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mediahold::actor {
namespace {

using namespace std::chrono_literals;
using testing::run_idle;
using testing::run_task;
using testing::run_until;
using testing::sleep_for;

using Log = std::shared_ptr<std::vector<std::string>>;

// Replies with the running total, so successive asks reveal the order in which they were handled.
struct Add {
    using Reply = int;
    int n;
};
struct Note {
    std::string text;
};
// Handled by an awaitable that sleeps for `delay`; the tests show that no later message is handled
// until it finishes.
struct Slow {
    using Reply = std::string;
    std::string text;
    std::chrono::milliseconds delay;
};
// Handled through a Detached reply: the actor takes further messages while the reply is still
// being computed.
struct Later {
    using Reply = std::string;
    std::string text;
    std::chrono::milliseconds delay;
};
// Thrown synchronously by its handler; BoomAfterWait throws only after a suspension, so both ways
// of failing are exercised.
struct Boom {
    using Reply = int;
};
struct BoomAfterWait {
    using Reply = int;
};
// Its handler calls ctx.stop(), which closes the mailbox behind it.
struct Stop {};
// The result of a task started by StartTask; it comes back to the actor as an ordinary message.
struct Done {
    std::string text;
};
// Starts a task that sleeps for `delay` and then returns Done carrying `text`.
struct StartTask {
    std::string text;
    std::chrono::milliseconds delay;
};
struct StartFailingTask {};
struct Quiet {};

// Records what it handles, in order.
struct Recorder {
    Log log;
    int total = 0;
    // Tests keep a weak_ptr to it; once it expires, the Recorder that held it has been destroyed.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    int handle(Add m, Context<Recorder>&) {
        log->push_back("add " + std::to_string(m.n));
        // Add{1}, Add{2}, Add{3} give 1, 3, 6 because `total` persists across messages.
        return total += m.n;
    }
    void handle(Note m, Context<Recorder>&) { log->push_back("note " + m.text); }
    // The log lines before and after the sleep let tests check that nothing else is handled
    // between them.
    asio::awaitable<std::string> handle(Slow m, Context<Recorder>&) {
        log->push_back("slow start " + m.text);
        co_await sleep_for(m.delay);
        log->push_back("slow end " + m.text);
        co_return m.text;
    }
    // `later` is static and receives copies of the message and the log, so the detached coroutine
    // holds no reference to the Recorder.
    Detached<std::string> handle(Later m, Context<Recorder>&) {
        log->push_back("later start " + m.text);
        return detached(later(m, log));
    }
    static asio::awaitable<std::string> later(Later m, Log log) {
        co_await sleep_for(m.delay);
        log->push_back("later end " + m.text);
        co_return m.text;
    }
    // The tests show that this ends this actor alone: its pending asks fail with Closed, stopped()
    // still runs and an error is logged once.
    int handle(Boom, Context<Recorder>&) { throw std::runtime_error("boom in handler"); }
    asio::awaitable<int> handle(BoomAfterWait, Context<Recorder>&) {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom after wait");
    }
    // The Stop ask itself still gets its reply; messages queued behind it fail with Closed.
    void handle(Stop, Context<Recorder>& ctx) {
        log->push_back("stop");
        ctx.stop();
    }
    // The spawned task's Done is delivered as a message; a running task keeps the actor alive, and
    // stop cancels it.
    void handle(StartTask m, Context<Recorder>& ctx) {
        ctx.spawn(task(m));
    }
    static asio::awaitable<Done> task(StartTask m) {
        co_await sleep_for(m.delay);
        co_return Done{m.text};
    }
    void handle(Done m, Context<Recorder>&) { log->push_back("done " + m.text); }
    // The exception is logged as "Actor task failed." and the actor keeps handling messages.
    void handle(StartFailingTask, Context<Recorder>& ctx) {
        ctx.spawn(failing_task());
    }
    static asio::awaitable<void> failing_task() {
        co_await sleep_for(1ms);
        throw std::runtime_error("task failed");
    }
    void handle(Quiet, Context<Recorder>&) {}

    // Runs once however the actor ends (stop, exception or the last strong address dropped), so
    // "stopped" marks the end in every log.
    void stopped(Context<Recorder>&) { log->push_back("stopped"); }
};

Recorder recorder(Log log) { return Recorder{std::move(log)}; }

// Both the user-facing display form and the debug form of each MailboxError are checked.
TEST(MailboxError, DisplayAndDebugForms) {
    struct Case {
        MailboxError error;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {MailboxError::closed(), "Mailbox has closed", "MailboxError(Mailbox has closed)"},
        {MailboxError::timeout(), "Message delivery timed out", "MailboxError(Message delivery timed out)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(holdkit::display::to_string(c.error), c.display);
        EXPECT_EQ(holdkit::debug::to_string(c.error), c.debug);
    }
}

// Each ask is awaited before the next is sent, so the replies are the running totals 1, 3 and 6.
TEST(Actor, AskReturnsTheHandlersReply) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    auto replies = run_task(io, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (int n : {1, 2, 3}) out.push_back((co_await addr.ask(Add{n})).value());
        co_return out;
    }());
    EXPECT_EQ(replies, (std::vector<int>{1, 3, 6}));
}

// Tells and an ask share one queue; awaiting the ask of a void handler therefore proves that the
// earlier tells were handled.
TEST(Actor, VoidReplyAndTellKeepSendingOrder) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    EXPECT_TRUE(addr.tell(Note{"a"}));
    EXPECT_TRUE(addr.tell(Add{5}));
    auto answer = run_task(io, addr.ask(Note{"b"}));
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(*log, (std::vector<std::string>{"note a", "add 5", "note b"}));
}

// The ask returns once "slow end x" is logged, but the queued Note may not have run yet, so
// run_until waits for the third line.
TEST(Actor, AtomicHandlerHoldsLaterMessagesUntilItCompletes) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    auto result = run_task(io, [&]() -> asio::awaitable<std::string> {
        auto slow = addr.ask(Slow{"x", 30ms});
        addr.tell(Note{"after"});
        co_return (co_await std::move(slow)).value();
    }());
    EXPECT_EQ(result, "x");
    run_until(io, [&] { return log->size() == 3; });
    EXPECT_EQ(*log, (std::vector<std::string>{"slow start x", "slow end x", "note after"}));
}

// "note meanwhile" lands between start and end, showing that the Detached handler released the
// mailbox at once.
TEST(Actor, DetachedReplyLetsTheActorGoOn) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    auto result = run_task(io, [&]() -> asio::awaitable<std::string> {
        auto later = addr.ask(Later{"y", 30ms});
        addr.tell(Note{"meanwhile"});
        co_return (co_await std::move(later)).value();
    }());
    EXPECT_EQ(result, "y");
    EXPECT_EQ(*log, (std::vector<std::string>{"later start y", "note meanwhile", "later end y"}));
}

// The over-bound flag is counted per Addr object: 16 tells through `addr` stay within the bound
// and the 17th passes it.
TEST(Actor, BoundIsCountedButNeverRefuses) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    Addr<Recorder> fresh = addr;
    // The loop does not run yet, so everything stays queued.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(addr.tell(Add{1}));
    EXPECT_FALSE(addr.over_bound());
    EXPECT_EQ(addr.queued(), 16u);
    ASSERT_TRUE(addr.tell(Add{1}));
    EXPECT_TRUE(addr.over_bound());
    // `fresh` was copied before those tells, and `copy` after them; neither inherits the count
    // from `addr`.
    EXPECT_FALSE(fresh.over_bound());
    Addr<Recorder> copy = addr;
    EXPECT_FALSE(copy.over_bound());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fresh.tell(Add{1}));
    EXPECT_TRUE(fresh.over_bound());
    auto total = run_task(io, addr.ask(Add{0}));
    // 17 tells through addr, 20 through fresh, plus Add{0}: 37, and every one of them was accepted
    // even though the bound was passed.
    EXPECT_EQ(total.value(), 37);
    EXPECT_EQ(addr.queued(), 0u);
}

TEST(Actor, AskToAStoppedActorFailsWithClosed) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    auto stop_answer = run_task(io, addr.ask(Stop{}));
    EXPECT_TRUE(stop_answer.has_value());  // the handler that stops still answers
    // The Stop reply can arrive before the mailbox has closed, so the test waits for the
    // disconnect before asking again.
    run_until(io, [&] { return !addr.connected(); });
    auto answer = run_task(io, addr.ask(Add{1}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), MailboxError::closed());
    EXPECT_FALSE(addr.tell(Note{"late"}));
    EXPECT_EQ(*log, (std::vector<std::string>{"stop", "stopped"}));
}

// Both asks sit behind the Stop, so neither handler runs; the log holds only "stop" and "stopped".
TEST(Actor, MessagesQueuedBehindAStopFailWithClosed) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    auto answers = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        addr.tell(Stop{});
        auto a = addr.ask(Add{1});
        auto b = addr.ask(Slow{"never", 1ms});
        std::vector<bool> out;
        auto ra = co_await std::move(a);
        out.push_back(ra.has_value());
        auto rb = co_await std::move(b);
        out.push_back(rb.has_value());
        co_return out;
    }());
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_EQ(*log, (std::vector<std::string>{"stop", "stopped"}));
}

// A 10 s Detached reply still pending when Stop is handled fails with Closed instead of
// completing.
TEST(Actor, DetachedReplyCutShortByAStopFailsWithClosed) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    auto answer = run_task(io, [&]() -> asio::awaitable<Answer<std::string>> {
        auto later = addr.ask(Later{"cut", 10s});
        addr.tell(Stop{});
        co_return co_await std::move(later);
    }());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), MailboxError::closed());
    EXPECT_EQ(*log, (std::vector<std::string>{"later start cut", "stop", "stopped"}));
}

// The same checks run for a synchronous throw and for a throw after an await; b stays connected
// and answers 7.
TEST(Actor, ExceptionInAHandlerEndsThatActorOnly) {
    struct Case {
        const char* name;
        bool after_wait;
    };
    for (const Case c : {Case{"sync", false}, Case{"after await", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto log_a = std::make_shared<std::vector<std::string>>();
        auto log_b = std::make_shared<std::vector<std::string>>();
        Addr<Recorder> a = spawn(io, recorder(log_a));
        Addr<Recorder> b = spawn(io, recorder(log_b));
        holdkit::log::CaptureSink logs;
        auto outcome = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
            auto boom = c.after_wait ? a.ask(BoomAfterWait{}) : a.ask(Boom{});
            auto queued = a.ask(Add{1});
            std::vector<bool> out;
            auto r1 = co_await std::move(boom);
            out.push_back(r1.has_value());
            // The ask that threw gets Closed rather than the exception itself.
            EXPECT_EQ(r1.error(), MailboxError::closed());
            auto r2 = co_await std::move(queued);
            out.push_back(r2.has_value());
            auto r3 = co_await a.ask(Add{1});
            out.push_back(r3.has_value());
            auto r4 = co_await b.ask(Add{7});
            out.push_back(r4.has_value() && *r4 == 7);
            co_return out;
        }());
        EXPECT_EQ(outcome, (std::vector<bool>{false, false, false, true}));
        auto event = logs.find("Actor failed and stops.", holdkit::log::Level::Error);
        ASSERT_TRUE(event) << logs.dump();
        EXPECT_EQ(event->target, "mediahold::actor");
        EXPECT_EQ(event->field("err"), c.after_wait ? "boom after wait" : "boom in handler");
        EXPECT_NE(event->field("actor").value_or("").find("Recorder"), std::string::npos) << event->text();
        EXPECT_EQ(logs.count("Actor failed and stops."), 1u);
        EXPECT_FALSE(a.connected());
        EXPECT_TRUE(b.connected());
        EXPECT_EQ(*log_a, (std::vector<std::string>{"stopped"}));
    }
}

// Dropping the only strong address stops the actor, but only after the queued Note is handled; the
// Recorder is then destroyed.
TEST(Actor, DroppingTheLastStrongAddressStopsTheActor) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    auto actor = recorder(log);
    std::weak_ptr<int> alive = actor.alive;
    std::optional<Addr<Recorder>> addr = spawn(io, std::move(actor));
    WeakAddr<Recorder> weak = addr->downgrade();
    addr->tell(Note{"queued"});
    addr.reset();
    run_idle(io);
    // Queued messages are handled before it stops.
    EXPECT_EQ(*log, (std::vector<std::string>{"note queued", "stopped"}));
    EXPECT_TRUE(alive.expired());
    EXPECT_FALSE(weak.alive());
    EXPECT_FALSE(weak.upgrade().has_value());
}

// While the actor lives, weak recipients made along different routes compare equal. Once it is
// gone, nothing compares equal, not even a1 with itself.
TEST(Actor, WeakRecipientsDoNotKeepTheActorAliveAndCompareByActor) {
    asio::io_context io;
    auto log_a = std::make_shared<std::vector<std::string>>();
    auto log_b = std::make_shared<std::vector<std::string>>();
    std::optional<Addr<Recorder>> a = spawn(io, recorder(log_a));
    Addr<Recorder> b = spawn(io, recorder(log_b));

    WeakRecipient<Note> a1 = a->recipient<Note>().downgrade();
    WeakRecipient<Note> a2 = a->downgrade().upgrade()->recipient<Note>().downgrade();
    WeakRecipient<Note> b1 = b.recipient<Note>().downgrade();
    EXPECT_TRUE(a1 == a2);
    EXPECT_FALSE(a1 == b1);
    EXPECT_EQ(a1.id(), a->id());

    auto upgraded = a1.upgrade();
    ASSERT_TRUE(upgraded.has_value());
    EXPECT_TRUE(upgraded->tell(Note{"via weak"}));
    upgraded.reset();
    a.reset();
    run_idle(io);
    EXPECT_EQ(*log_a, (std::vector<std::string>{"note via weak", "stopped"}));
    EXPECT_FALSE(a1.alive());
    EXPECT_FALSE(a1.upgrade().has_value());
    EXPECT_FALSE(a1 == a2);
    EXPECT_FALSE(a1 == a1);
    EXPECT_TRUE(b1 == b1);
}

// A default-constructed Recipient has no actor: ask yields an error and tell returns false.
TEST(Actor, RecipientAsksLikeTheAddress) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    Recipient<Add> r = addr.recipient<Add>();
    auto answer = run_task(io, r.ask(Add{4}));
    EXPECT_EQ(answer.value(), 4);
    Recipient<Add> empty;
    auto none = run_task(io, empty.ask(Add{1}));
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(empty.tell(Add{1}));
}

// Both tasks sleep, so "note between" is handled first; the 1 ms task's Done then arrives before
// the 40 ms one.
TEST(Actor, TaskResultsComeBackAsMessages) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    addr.tell(StartTask{"slow", 40ms});
    addr.tell(StartTask{"fast", 1ms});
    addr.tell(Note{"between"});
    ASSERT_TRUE(run_until(io, [&] { return log->size() == 3; }));
    EXPECT_EQ(*log, (std::vector<std::string>{"note between", "done fast", "done slow"}));
}

// The task finishes after 1 ms, but its Done waits in the mailbox until the 40 ms Slow handler
// completes.
TEST(Actor, TaskResultsWaitForAnAtomicResponse) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    addr.tell(StartTask{"t", 1ms});
    addr.tell(Slow{"s", 40ms});
    ASSERT_TRUE(run_until(io, [&] { return log->size() == 3; }));
    EXPECT_EQ(*log, (std::vector<std::string>{"slow start s", "slow end s", "done t"}));
}

TEST(Actor, FailingTaskIsLoggedAndTheActorGoesOn) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    holdkit::log::CaptureSink logs;
    addr.tell(StartFailingTask{});
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Actor task failed.") == 1; })) << logs.dump();
    EXPECT_EQ(logs.find("Actor task failed.")->field("err"), "task failed");
    EXPECT_EQ(logs.count("Actor failed and stops."), 0u);
    auto answer = run_task(io, addr.ask(Add{2}));
    EXPECT_EQ(answer.value(), 2);
}

// First half: the address goes out of scope while a task runs, yet the actor lives until "done
// kept" and only then stops.
TEST(Actor, RunningTaskKeepsTheActorAliveAndStopCancelsIt) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    {
        Addr<Recorder> addr = spawn(io, recorder(log));
        addr.tell(StartTask{"kept", 30ms});
    }
    ASSERT_TRUE(run_until(io, [&] { return log->size() == 2; }));
    EXPECT_EQ(*log, (std::vector<std::string>{"done kept", "stopped"}));

    log->clear();
    Addr<Recorder> addr = spawn(io, recorder(log));
    addr.tell(StartTask{"cancelled", 10s});
    addr.tell(Stop{});
    ASSERT_TRUE(run_until(io, [&] { return !addr.connected(); }, 2s));
    // Extra idle time confirms that the cancelled 10 s task never logs "done cancelled".
    run_idle(io, 100ms);
    EXPECT_EQ(*log, (std::vector<std::string>{"stop", "stopped"}));
}

// An ask abandoned while it waits in the queue is dropped: Add{100} is never handled, so the later
// Add{1} replies 1.
TEST(Actor, AskWhoseAskerStoppedWaitingIsDroppedUnhandled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    run_task(io, [&]() -> asio::awaitable<void> {
        auto first = addr.ask(Slow{"busy", 50ms});
        // Gives up on its ask while it still waits behind the busy handler.
        auto outcome = co_await (addr.ask(Add{100}) || sleep_for(10ms));
        EXPECT_EQ(outcome.index(), 1u);
        (void)co_await std::move(first);
        auto total = co_await addr.ask(Add{1});
        EXPECT_EQ(total.value(), 1);
    }());
    EXPECT_EQ(*log, (std::vector<std::string>{"slow start busy", "slow end busy", "add 1"}));
}

// A Prepared mailbox accepts messages before the actor exists and holds them; start() keeps the
// same id and hands them over in order.
TEST(Actor, PreparedMailboxTakesMessagesBeforeTheActorStarts) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Prepared<Recorder> prepared(io);
    Addr<Recorder> early = prepared.address();
    WeakRecipient<Note> weak = prepared.weak_recipient<Note>();
    early.tell(Note{"before start"});
    run_idle(io, 50ms);
    EXPECT_TRUE(log->empty());
    Addr<Recorder> addr = std::move(prepared).start(recorder(log));
    EXPECT_EQ(addr.id(), early.id());
    weak.upgrade()->tell(Note{"after start"});
    run_idle(io, 50ms);
    EXPECT_EQ(*log, (std::vector<std::string>{"note before start", "note after start"}));
}

// Destroying a Prepared mailbox that was never started fails its pending asks with Closed and
// disconnects its addresses.
TEST(Actor, PreparedMailboxDroppedUnstartedFailsItsAsks) {
    asio::io_context io;
    std::optional<Prepared<Recorder>> prepared(std::in_place, io);
    Addr<Recorder> early = prepared->address();
    auto answer = run_task(io, [&]() -> asio::awaitable<Answer<int>> {
        auto pending = early.ask(Add{1});
        prepared.reset();
        co_return co_await std::move(pending);
    }());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), MailboxError::closed());
    EXPECT_FALSE(early.connected());
}

// A second thread upgrades a weak recipient for each tell; the loop must log the 100 notes in the
// order they were sent.
TEST(Actor, TellsFromAnotherThreadArriveInOrder) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    Addr<Recorder> addr = spawn(io, recorder(log));
    WeakRecipient<Note> weak = addr.recipient<Note>().downgrade();
    std::thread sender([weak] {
        for (int i = 0; i < 100; ++i) {
            auto strong = weak.upgrade();
            ASSERT_TRUE(strong.has_value());
            ASSERT_TRUE(strong->tell(Note{std::to_string(i)}));
        }
    });
    ASSERT_TRUE(run_until(io, [&] { return log->size() == 100; }));
    sender.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ((*log)[i], "note " + std::to_string(i));
}

// ---- supervision ---------------------------------------------------------------------------

struct Fail {
    using Reply = int;
};
struct Count {
    using Reply = int;
};

// can_restart is the value restarting() returns; `generation` counts restarts so replies show
// which incarnation answered.
struct Restartable {
    std::shared_ptr<int> restarts;
    bool can_restart = true;
    int handled = 0;
    int generation = 0;

    // Stops from inside a handler while still replying -1; under supervision this triggers
    // restarting().
    int handle(Fail, Context<Restartable>& ctx) {
        ctx.stop();
        return -1;
    }
    // After one restart `handled` continues from 1, so the queued Counts reply 102 and 103: the
    // same object and its fields are kept.
    int handle(Count, Context<Restartable>&) { return generation * 100 + ++handled; }
    // Called before a supervised restart; returning false closes the mailbox instead of
    // restarting.
    bool restarting(Context<Restartable>&) {
        ++*restarts;
        ++generation;
        return can_restart;
    }
};

// Replies 1, -1, 102, 103 show that the asks queued behind Fail are handled by the restarted
// actor.
TEST(Supervisor, RestartKeepsTheMailboxAndItsQueuedMessages) {
    asio::io_context io;
    auto restarts = std::make_shared<int>(0);
    Addr<Restartable> addr = spawn_supervised(io, Restartable{restarts});
    auto replies = run_task(io, [&]() -> asio::awaitable<std::vector<int>> {
        auto first = addr.ask(Count{});
        auto fail = addr.ask(Fail{});
        auto queued1 = addr.ask(Count{});
        auto queued2 = addr.ask(Count{});
        std::vector<int> out;
        out.push_back((co_await std::move(first)).value());
        out.push_back((co_await std::move(fail)).value());
        out.push_back((co_await std::move(queued1)).value());
        out.push_back((co_await std::move(queued2)).value());
        co_return out;
    }());
    EXPECT_EQ(replies, (std::vector<int>{1, -1, 102, 103}));
    EXPECT_EQ(*restarts, 1);
    EXPECT_TRUE(addr.connected());
}

// With restarting() returning false, Fail still replies, but the queued Count and any later ask
// fail and the mailbox closes.
TEST(Supervisor, FailedRestartClosesTheMailbox) {
    asio::io_context io;
    auto restarts = std::make_shared<int>(0);
    Addr<Restartable> addr = spawn_supervised(io, Restartable{restarts, false});
    auto outcome = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        auto fail = addr.ask(Fail{});
        auto queued = addr.ask(Count{});
        std::vector<bool> out;
        out.push_back((co_await std::move(fail)).has_value());
        out.push_back((co_await std::move(queued)).has_value());
        out.push_back((co_await addr.ask(Count{})).has_value());
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(*restarts, 1);
    EXPECT_FALSE(addr.connected());
}

// Plain spawn never calls restarting(): after Fail the next ask fails and the restart count stays
// 0.
TEST(Supervisor, UnsupervisedStopDoesNotRestart) {
    asio::io_context io;
    auto restarts = std::make_shared<int>(0);
    Addr<Restartable> addr = spawn(io, Restartable{restarts});
    auto outcome = run_task(io, [&]() -> asio::awaitable<bool> {
        (void)co_await addr.ask(Fail{});
        co_return (co_await addr.ask(Count{})).has_value();
    }());
    EXPECT_FALSE(outcome);
    EXPECT_EQ(*restarts, 0);
}

// ---- hooks ----------------------------------------------------------------------------------

struct Hooked {
    Log log;
    // Tells itself during startup; that Note queues behind any message sent before started() ran.
    void started(Context<Hooked>& ctx) {
        log->push_back("started");
        ctx.address().tell(Note{"from started"});
    }
    void handle(Note m, Context<Hooked>&) { log->push_back(m.text); }
};

// Spawned from a task already on the loop, started() has not run when spawn returns; "first sent"
// was queued first, so it precedes "from started".
TEST(Actor, StartedRunsOnTheLoopBeforeTheFirstMessage) {
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    run_task(io, [&]() -> asio::awaitable<void> {
        Addr<Hooked> addr = spawn(io, Hooked{log});
        addr.tell(Note{"first sent"});
        EXPECT_TRUE(log->empty());
        co_return;
    }());
    run_idle(io, 50ms);
    EXPECT_EQ(*log, (std::vector<std::string>{"started", "first sent", "from started"}));
}

}  // namespace
}  // namespace mediahold::actor
