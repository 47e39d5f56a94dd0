// Exceptions escaping an actor's started, restarting or stopped hook: each ends or finishes that actor
// only, is logged, fails the asks still queued, and drops the actor object.
#include "actor/actor.hpp"
#include "test_loop.hpp"

#include "holdkit/logging/capture.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace mediahold::actor {
namespace {

using testing::run_task;
using testing::run_until;

// The three lifecycle hooks a Fragile can be told to throw from; held in a std::set so one case
// can pick several at once.
enum class Hook { Started, Restarting, Stopped };

// Ask whose reply is the running total after adding n, e.g. Add{3} on a fresh actor answers 3;
// used to show the actor still answers or that its mailbox is closed.
struct Add {
    using Reply = int;
    int n;
};
// Ask whose handler calls ctx.stop() yet still replies -1, so the test can stop the actor from
// inside a handler at a chosen point.
struct Fail {
    using Reply = int;
};

// Records its hooks and throws from the ones it is told to.
struct Fragile {
    // Shared with the test so the hook order can still be read after the actor object is gone.
    std::shared_ptr<std::vector<std::string>> log;
    std::set<Hook> throwing;
    // Owned only by the actor; the test keeps a weak_ptr to it, and its expiry shows the actor
    // object itself was destroyed.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    int total = 0;

    int handle(Add m, Context<Fragile>&) { return total += m.n; }
    int handle(Fail, Context<Fragile>& ctx) {
        ctx.stop();
        return -1;
    }
    void started(Context<Fragile>&) { enter(Hook::Started, "started"); }
    // Only the supervised spawn in the restarting test reaches this hook; its log shows it runs
    // after the stop and before stopped.
    bool restarting(Context<Fragile>&) {
        enter(Hook::Restarting, "restarting");
        return true;
    }
    void stopped(Context<Fragile>&) { enter(Hook::Stopped, "stopped"); }

    // Records the hook name before deciding to throw, so the log shows the hook was entered even
    // when it fails; the exception text becomes the logged err field, e.g. "started hook failed".
    void enter(Hook hook, const std::string& name) {
        log->push_back(name);
        if (throwing.contains(hook)) throw std::runtime_error(name + " hook failed");
    }
};

// The address plus a weak view of the actor's alive token, so the test can see the object die
// without keeping it alive.
struct Spawned {
    Addr<Fragile> addr;
    std::weak_ptr<int> alive;
};

Spawned spawn_fragile(asio::io_context& io, const std::shared_ptr<std::vector<std::string>>& log,
                      std::set<Hook> throwing, bool supervised) {
    Fragile actor{log, std::move(throwing)};
    // Taken before the move on the next line, since the moved-from actor no longer holds the
    // token.
    std::weak_ptr<int> alive = actor.alive;
    // Only the restarting test passes supervised as true.
    Addr<Fragile> addr = supervised ? spawn_supervised(io, std::move(actor)) : spawn(io, std::move(actor));
    return {std::move(addr), std::move(alive)};
}

// Each case also spawns an untouched actor on the same loop, to show the failure stays with the
// one actor.
TEST(HookFailure, AThrowingStartedHookEndsTheActorBeforeAnyMessage) {
    struct Case {
        const char* name;
        std::set<Hook> throwing;
        std::vector<std::string> logged;
    };
    // Each case lists the error messages that must appear exactly once; throwing from stopped as
    // well adds the second one.
    const Case cases[] = {
        {"started only", {Hook::Started}, {"Actor failed and stops."}},
        {"started and stopped", {Hook::Started, Hook::Stopped}, {"Actor failed and stops.", "Actor failed while stopping."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        holdkit::log::CaptureSink logs;
        auto log = std::make_shared<std::vector<std::string>>();
        auto fragile = spawn_fragile(io, log, c.throwing, false);
        auto other = spawn_fragile(io, std::make_shared<std::vector<std::string>>(), {}, false);
        auto outcome = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
            // Sent before the first co_await, so it is already queued when the started hook throws
            // and must be failed with closed instead of answered.
            auto queued = fragile.addr.ask(Add{1});
            std::vector<bool> out;
            auto first = co_await std::move(queued);
            out.push_back(!first && first.error() == MailboxError::closed());
            // An ask sent after the failure is refused with closed too.
            auto later = co_await fragile.addr.ask(Add{2});
            out.push_back(!later && later.error() == MailboxError::closed());
            // The other actor on the same loop still answers 7.
            auto beside = co_await other.addr.ask(Add{7});
            out.push_back(beside && *beside == 7);
            co_return out;
        }());
        EXPECT_EQ(outcome, (std::vector<bool>{true, true, true}));
        EXPECT_FALSE(fragile.addr.connected());
        EXPECT_TRUE(fragile.alive.expired()) << "the actor object is dropped";
        EXPECT_EQ(log->front(), "started");
        auto failed = logs.find("Actor failed and stops.", holdkit::log::Level::Error);
        ASSERT_TRUE(failed) << logs.dump();
        EXPECT_EQ(failed->field("err"), "started hook failed");
        // value_or("") turns a missing actor field into a failed find instead of an exception; the
        // field must contain the type name Fragile.
        EXPECT_NE(failed->field("actor").value_or("").find("Fragile"), std::string::npos);
        for (const auto& message : c.logged) EXPECT_EQ(logs.count(message), 1u) << message;
        EXPECT_EQ(logs.count("Actor failed while stopping."), c.throwing.contains(Hook::Stopped) ? 1u : 0u);
    }
}

// Spawned supervised so the stop requested by Fail leads to the restarting hook.
TEST(HookFailure, AThrowingRestartingHookClosesTheMailboxInsteadOfRestarting) {
    asio::io_context io;
    holdkit::log::CaptureSink logs;
    auto log = std::make_shared<std::vector<std::string>>();
    auto fragile = spawn_fragile(io, log, {Hook::Restarting}, true);
    auto outcome = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        // Both asks are queued before any await: Fail runs first, so Add{1} is still in the
        // mailbox when the restart fails.
        auto fail = fragile.addr.ask(Fail{});
        auto queued = fragile.addr.ask(Add{1});
        std::vector<bool> out;
        auto failed = co_await std::move(fail);
        out.push_back(failed && *failed == -1);  // answered before the stop takes effect
        auto after = co_await std::move(queued);
        out.push_back(!after && after.error() == MailboxError::closed());
        auto later = co_await fragile.addr.ask(Add{2});
        out.push_back(!later && later.error() == MailboxError::closed());
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(fragile.addr.connected());
    EXPECT_TRUE(fragile.alive.expired());
    // Started appears once only, so no second start happened; stopped follows the failed restart.
    EXPECT_EQ(*log, (std::vector<std::string>{"started", "restarting", "stopped"}));
    auto event = logs.find("Actor failed to restart.", holdkit::log::Level::Error);
    ASSERT_TRUE(event) << logs.dump();
    EXPECT_EQ(event->target, "mediahold::actor");
    EXPECT_EQ(event->field("err"), "restarting hook failed");
    EXPECT_EQ(logs.count("Actor failed to restart."), 1u);
}

// Each pass builds its own io_context and capture sink, so log counts from one pass do not reach
// the next.
TEST(HookFailure, AThrowingStoppedHookIsLoggedAndTheActorIsStillDropped) {
    // Stopped by its own request, and stopped because its last address went.
    for (const bool by_request : {true, false}) {
        SCOPED_TRACE(by_request ? "ctx.stop()" : "last address dropped");
        asio::io_context io;
        holdkit::log::CaptureSink logs;
        auto log = std::make_shared<std::vector<std::string>>();
        // Only stopped throws, so the actor starts and answers normally until it is stopped.
        auto fragile = spawn_fragile(io, log, {Hook::Stopped}, false);
        auto other = spawn_fragile(io, std::make_shared<std::vector<std::string>>(), {}, false);
        const int sum = run_task(io, [&]() -> asio::awaitable<int> {
            // Add{3} shows the actor was running before it is stopped; the sum 3 is its only work.
            auto added = co_await fragile.addr.ask(Add{3});
            co_return added.value();
        }());
        EXPECT_EQ(sum, 3);
        if (by_request) {
            const bool closed_after = run_task(io, [&]() -> asio::awaitable<bool> {
                (void)co_await fragile.addr.ask(Fail{});
                // Once Fail has stopped the actor, a new ask is refused with closed.
                auto later = co_await fragile.addr.ask(Add{1});
                co_return !later && later.error() == MailboxError::closed();
            }());
            EXPECT_TRUE(closed_after);
        } else {
            // Assigning an empty Addr drops the test's only address, the other way of stopping the
            // actor.
            fragile.addr = Addr<Fragile>{};
        }
        // Runs the loop until the actor object is destroyed; ASSERT ends the pass on timeout
        // before the log checks.
        ASSERT_TRUE(run_until(io, [&] { return fragile.alive.expired(); }));
        EXPECT_EQ(*log, (std::vector<std::string>{"started", "stopped"}));
        auto event = logs.find("Actor failed while stopping.", holdkit::log::Level::Error);
        ASSERT_TRUE(event) << logs.dump();
        EXPECT_EQ(event->field("err"), "stopped hook failed");
        EXPECT_EQ(logs.count("Actor failed while stopping."), 1u);
        // The other actor on the same loop still adds 5 after the failure.
        EXPECT_EQ(run_task(io, [&]() -> asio::awaitable<int> { co_return (co_await other.addr.ask(Add{5})).value(); }()),
                  5);
    }
}

}  // namespace
}  // namespace mediahold::actor
