// Round trip of a trivial message through the actor runtime, driven from the event loop, in real
// time (the synchronous actor's work happens on another thread). The synchronous actor's anchor,
// measured in the same iterations and printed beside it with the ratio: two threads passing one
// message back and forth through eventfd, raw. A synchronous actor with a settle step, as the
// workspace database has, is measured the same way against the plain synchronous actor.
#include "actor/actor.hpp"
#include "actor/sync_actor.hpp"
#include "anchor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace mediahold::actor;

struct Ping {
    using Reply = int;
    int n;
};

struct Echo {
    int handle(Ping p, Context<Echo>&) { return p.n + 1; }
};

struct AwaitingEcho {
    asio::awaitable<int> handle(Ping p, Context<AwaitingEcho>&) { co_return p.n + 1; }
};

struct SyncEcho {
    int handle(Ping p) { return p.n + 1; }
};

// Settles as late as the workspace database does; the settle itself costs nothing here.
struct SettlingSyncEcho : SyncEcho {
    static constexpr std::chrono::milliseconds kSettleAfter{1000};
    void settle() {}
};

constexpr int kBatch = 1000;

// Runs `kBatch` asks one after another on the loop.
template <class Address>
void run_batch(asio::io_context& io, const Address& addr) {
    int sum = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBatch; ++i) {
            auto reply = co_await addr.ask(Ping{i});
            sum += reply.value();
        }
    }, asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(sum);
}

// One batch per benchmark iteration.
template <class Address>
void round_trips(benchmark::State& state, asio::io_context& io, const Address& addr) {
    for (auto _ : state) run_batch(io, addr);
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Seconds per round trip, printed with its SI prefix (u = microseconds).
    state.counters["per_round_trip"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AskMainThreadActor(benchmark::State& state) {
    asio::io_context io;
    Addr<Echo> addr = spawn(io, Echo{});
    round_trips(state, io, addr);
}
BENCHMARK(BM_AskMainThreadActor)->UseRealTime();

void BM_AskAtomicHandler(benchmark::State& state) {
    asio::io_context io;
    Addr<AwaitingEcho> addr = spawn(io, AwaitingEcho{});
    round_trips(state, io, addr);
}
BENCHMARK(BM_AskAtomicHandler)->UseRealTime();

void BM_AskSyncActor(benchmark::State& state) {
    asio::io_context io;
    SyncAddr<SyncEcho> addr = start_sync(io, SyncEcho{});
    hold_bench::PingPong raw;
    // One batch of asks, then one of raw round trips, per iteration.
    hold_bench::time_against(
        state, 1, [&] { run_batch(io, addr); },
        [&] {
            std::uint64_t sum = 0;
            for (int i = 0; i < kBatch; ++i) sum += raw.round_trip(static_cast<std::uint64_t>(i) + 1);
            benchmark::DoNotOptimize(sum);
        },
        kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AskSyncActor)->UseManualTime();

void BM_AskSettlingSyncActor(benchmark::State& state) {
    asio::io_context io;
    SyncAddr<SettlingSyncEcho> settling = start_sync(io, SettlingSyncEcho{});
    SyncAddr<SyncEcho> plain = start_sync(io, SyncEcho{});
    // One batch of asks to each per iteration: the settling actor's cost beside the plain one's.
    hold_bench::time_against(
        state, 1, [&] { run_batch(io, settling); }, [&] { run_batch(io, plain); }, kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AskSettlingSyncActor)->UseManualTime();

void BM_TellThroughput(benchmark::State& state) {
    asio::io_context io;
    Addr<Echo> addr = spawn(io, Echo{});
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) (void)addr.tell(Ping{i});
        io.restart();
        io.run();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TellThroughput)->UseRealTime();

}  // namespace
