// Round trip of a trivial message through the actor runtime, driven from the event loop.
#include "actor/actor.hpp"
#include "actor/sync_actor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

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

constexpr int kBatch = 1000;

// Runs `kBatch` asks one after another on the loop per benchmark iteration.
template <class Address>
void round_trips(benchmark::State& state, asio::io_context& io, const Address& addr) {
    for (auto _ : state) {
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
BENCHMARK(BM_AskMainThreadActor);

void BM_AskAtomicHandler(benchmark::State& state) {
    asio::io_context io;
    Addr<AwaitingEcho> addr = spawn(io, AwaitingEcho{});
    round_trips(state, io, addr);
}
BENCHMARK(BM_AskAtomicHandler);

void BM_AskSyncActor(benchmark::State& state) {
    asio::io_context io;
    SyncAddr<SyncEcho> addr = start_sync(io, SyncEcho{});
    round_trips(state, io, addr);
}
BENCHMARK(BM_AskSyncActor);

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
BENCHMARK(BM_TellThroughput);

}  // namespace
