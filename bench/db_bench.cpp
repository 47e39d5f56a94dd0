// The database actor as the workspace uses it: asks sent from the event loop, answered on the
// database thread. Build with -DCMAKE_BUILD_TYPE=Release.

#include "holdkit/testing/temp_dir.hpp"
#include "db/actor.hpp"
#include "db/service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace mediahold::db;

using holdkit::testing::TempDir;

std::string media_path(std::int64_t i) { return "/show/Media/Assets/clip-" + std::to_string(i) + ".mov"; }

// A workspace database holding `count` references, each on an asset (and default snapshot) of its own.
void fill(const std::filesystem::path& path, std::int64_t count) {
    auto gateway = DbGateway::open_database(path);
    if (!gateway) throw std::runtime_error(gateway.error().display());
    DbService service(std::move(*gateway));
    for (std::int64_t i = 0; i < count; ++i) {
        if (!service.add_reference(holdkit::Uuid::new_v4(), media_path(i))) throw std::runtime_error("fill failed");
    }
}

// Runs the benchmark loop inside a coroutine on the event loop, as a workspace would send.
template <class Body>
void run_on_loop(benchmark::State& state, asio::io_context& io, Body body) {
    // Replies arrive from the database thread, so the loop is kept running until the loop body ends.
    auto work = asio::make_work_guard(io);
    asio::co_spawn(io, body(state), [&](std::exception_ptr e) {
        work.reset();
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

void BM_AddReference(benchmark::State& state) {
    TempDir dir;
    const auto path = dir.path() / "Database";
    fill(path, state.range(0));
    asio::io_context io;
    auto db = DbActor::start(io, path).value();
    std::int64_t next = state.range(0);
    run_on_loop(state, io, [&](benchmark::State& s) -> asio::awaitable<void> {
        // The first message waits for the database thread to get ready; it is not measured.
        // g++ 12 mishandles a message with a string built inside the co_await expression: name it first.
        auto ready = db.ask(AssetsByUrl{"/nowhere"});
        co_await std::move(ready);
        for (auto _ : s) {
            auto asked = db.ask(AddReference{holdkit::Uuid::new_v4(), media_path(next++)});
            auto reply = co_await std::move(asked);
            if (!reply || !*reply) s.SkipWithError("add failed");
        }
    });
    state.counters["assets_at_start"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AddReference)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_FetchAll(benchmark::State& state) {
    TempDir dir;
    const auto path = dir.path() / "Database";
    fill(path, state.range(0));
    asio::io_context io;
    auto db = DbActor::start(io, path).value();
    run_on_loop(state, io, [&](benchmark::State& s) -> asio::awaitable<void> {
        for (auto _ : s) {
            auto reply = co_await db.ask(FetchAll{});
            if (!reply || !*reply || reply->value().references.size() != static_cast<std::size_t>(s.range(0))) {
                s.SkipWithError("fetch failed");
            }
        }
    });
}
BENCHMARK(BM_FetchAll)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
