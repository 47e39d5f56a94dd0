/*
 * Checks the per-loop service registry: get<T>() hands out one address per type per io_context,
 * and when none was set it queues a build through T::create_service that runs later on the loop, a
 * nullopt leaving a closed address. set() registers an address that find and get return instead of
 * a default build. The last test destroys a loop while a synchronous actor's handler is blocked,
 * and checks that the suspended frame, a held token and the actor object are all released.
 * Factory's build count and failure switch are file-level globals that the fixture resets before
 * each test.
 */
#include "actor/registry.hpp"
#include "actor/sync_actor.hpp"
#include "gate.hpp"
#include "test_loop.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mediahold::actor {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::run_task;
using testing::run_until;
using testing::sleep_for;

struct Which {
    using Reply = int;
};

// Counts how often the service is built.
int factory_builds = 0;
// When true, create_service returns nullopt and the build fails.
bool factory_fails = false;

struct Factory {
    int serial;
    static std::optional<Factory> create_service() {
        if (factory_fails) return std::nullopt;
        // Pre-increment makes the first build's serial 1, so answers of 1 with a count of 1 show
        // one instance served every ask.
        return Factory{++factory_builds};
    }
    int handle(Which, Context<Factory>&) { return serial; }
};

struct Generator {
    int serial;
    // A default build would answer -1, so an answer of 42 shows the set address was used.
    static std::optional<Generator> create_service() { return Generator{-1}; }
    int handle(Which, Context<Generator>&) { return serial; }
};

class RegistryTest : public ::testing::Test {
protected:
    // The globals outlive each test, so they are reset here; the Teardown test below does not use
    // this fixture.
    void SetUp() override {
        factory_builds = 0;
        factory_fails = false;
    }
};

TEST_F(RegistryTest, ServiceIsBuiltOnTheLoopOnceAndFoundByType) {
    asio::io_context io;
    Addr<Factory> first = registry(io).get<Factory>();
    EXPECT_EQ(factory_builds, 0);  // queued, not built on the spot
    Addr<Factory> second = registry(io).get<Factory>();
    // Both gets already return the same address before the loop has run.
    EXPECT_EQ(first.id(), second.id());
    auto answers = run_task(io, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        out.push_back((co_await first.ask(Which{})).value());
        // A fresh lookup on the loop finds the built service; answer 1 and a count of 1 mean no
        // second build.
        out.push_back((co_await registry(io).get<Factory>().ask(Which{})).value());
        co_return out;
    }());
    EXPECT_EQ(answers, (std::vector<int>{1, 1}));
    EXPECT_EQ(factory_builds, 1);
}

TEST_F(RegistryTest, ConstructionRunsOnceTheRequesterWaits) {
    asio::io_context io;
    std::vector<std::string> order;
    run_task(io, [&]() -> asio::awaitable<void> {
        Addr<Factory> f = registry(io).get<Factory>();
        order.push_back(factory_builds == 0 ? "requested, not built" : "built too early");
        // Yielding to the loop for 1ms lets the queued build run before the second check.
        co_await sleep_for(1ms);
        order.push_back(factory_builds == 1 ? "built after the wait" : "not built");
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"requested, not built", "built after the wait"}));
}

TEST_F(RegistryTest, RegisteredAddressWinsOverTheDefault) {
    asio::io_context io;
    EXPECT_FALSE(registry(io).find<Generator>().has_value());
    // Set before any get, so create_service, which would give -1, is not used.
    registry(io).set(spawn(io, Generator{42}));
    auto answer = run_task(io, registry(io).get<Generator>().ask(Which{}));
    EXPECT_EQ(answer.value(), 42);
    ASSERT_TRUE(registry(io).find<Generator>().has_value());
}

TEST_F(RegistryTest, ServiceThatCannotBeBuiltFailsEveryAsk) {
    asio::io_context io;
    factory_fails = true;
    Addr<Factory> f = registry(io).get<Factory>();
    auto answers = run_task(io, [&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> out;
        auto r1 = co_await f.ask(Which{});
        out.push_back(r1.has_value());
        // The build returned nullopt, so the first ask fails with closed.
        EXPECT_EQ(r1.error(), MailboxError::closed());
        // Still the registered (dead) one: a lookup does not build a second.
        out.push_back((co_await registry(io).get<Factory>().ask(Which{})).has_value());
        co_return out;
    }());
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    // Stays 0 because the failing path returns before the increment.
    EXPECT_EQ(factory_builds, 0);
}

TEST_F(RegistryTest, EachLoopHasItsOwnRegistry) {
    asio::io_context a;
    asio::io_context b;
    // Registries are per io_context, so a set on a is not seen by b.
    EXPECT_NE(&registry(a), &registry(b));
    registry(a).set(spawn(a, Generator{1}));
    EXPECT_FALSE(registry(b).find<Generator>().has_value());
}

// ---- tearing the loop down ------------------------------------------------------------------

struct Slow {
    using Reply = int;
};
// Carries a token the holder keeps, so use_count later shows whether the holder was destroyed with
// the loop.
struct Hold {
    std::shared_ptr<int> token;
};

// Opens the gate when the frame holding it is dropped.
struct OpenOnDrop {
    std::shared_ptr<Gate> gate;
    // Releasing from the destructor lets the blocked handler go only when the coroutine frame
    // holding this object is destroyed.
    ~OpenOnDrop() { gate->release(); }
};

struct Blocking {
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::shared_ptr<Gate> gate;
    // Runs on the synchronous actor's own thread and blocks there until the gate opens or kLimit
    // passes.
    int handle(Slow) {
        gate->enter_and_wait();
        return 1;
    }
};

struct Holder {
    std::optional<SyncAddr<Blocking>> db;
    std::shared_ptr<Gate> gate;
    std::vector<std::shared_ptr<int>> held;
    // opener lives in this coroutine frame across the co_await, so destroying the suspended frame
    // opens the gate.
    asio::awaitable<int> handle(Slow, Context<Holder>&) {
        OpenOnDrop opener{gate};
        auto r = co_await db->ask(Slow{});
        co_return r.value();
    }
    void handle(Hold h, Context<Holder>&) { held.push_back(std::move(h.token)); }
};

TEST(Teardown, DestroyingTheLoopWhileASynchronousHandlerRunsReleasesEverything) {
    auto token = std::make_shared<int>(0);
    auto gate = std::make_shared<Gate>();
    std::weak_ptr<int> blocking_alive;
    {
        asio::io_context io;
        Blocking blocking{std::make_shared<int>(0), gate};
        blocking_alive = blocking.alive;
        SyncAddr<Blocking> db = start_sync(io, std::move(blocking));
        Addr<Holder> h = spawn(io, Holder{db, gate, {}});
        registry(io).set(h);
        // Queues a default Factory build as well, so a registry with pending work is also torn
        // down with the loop.
        registry(io).get<Factory>();
        // Hands the token to the holder; a use_count back at 1 later shows the holder and its
        // vector are gone.
        h.tell(Hold{token});
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto r = co_await h.ask(Slow{});  // never answered before the loop goes
            (void)r;
        }, [](std::exception_ptr) {});
        // The holder's ask is in the database handler, which waits until the holder's frame goes.
        ASSERT_TRUE(run_until(io, [&] { return gate->has_entered(); }));
        EXPECT_FALSE(gate->was_opened());
    }
    // The loop dropped the waiting holder, which let the handler finish and joined its thread.
    EXPECT_TRUE(gate->was_opened());
    // Only the test's own copy of the token remains.
    EXPECT_EQ(token.use_count(), 1);
    // The Blocking object is destroyed once its handler returned after the gate opened.
    EXPECT_TRUE(blocking_alive.expired());
}

}  // namespace
}  // namespace mediahold::actor
