// One request through a Workspace (its actor turn, the database exchange, the statuses broadcast to
// a subscriber) beside the same database operation sent straight to a DbActor, on databases filled
// alike. Build with -DCMAKE_BUILD_TYPE=Release; compare each pair as a ratio.
#include "actor/registry.hpp"
#include "db/actor.hpp"
#include "db/service.hpp"
#include "generator/actor.hpp"
#include "holdkit/testing/temp_dir.hpp"
#include "workspace/meta_folder.hpp"
#include "workspace/workspace.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mediahold;
using holdkit::testing::TempDir;

// Sets the iteration count of the add, apply and remove benchmarks, and through BM_Remove also how
// many shared references are filled.
constexpr std::int64_t kRequests = 2000;
// The scripted generator never answers for this name, so applied transformations queue there and
// no render competes with the measured requests.
const std::string kSharedMedia = "/show/Media/Assets/clip.hang.mov";

// Each index gives its own asset path, for example 7 gives "/show/Media/Assets/clip-7.mov", so the
// `own` references in fill never share an asset.
std::string media_path(std::int64_t i) { return "/show/Media/Assets/clip-" + std::to_string(i) + ".mov"; }

// Only the shared ids are kept, because Apply and Remove must name existing references; the fetch
// benchmark only counts its references.
struct Filled {
    std::vector<holdkit::Uuid> shared;  // references on the one shared asset
};

// `own` references each on an asset of its own, then `shared` references on one asset.
Filled fill(const fs::path& path, std::int64_t own, std::int64_t shared) {
    auto gateway = db::DbGateway::open_database(path);
    if (!gateway) throw std::runtime_error(gateway.error().display());
    db::DbService service(std::move(*gateway));
    for (std::int64_t i = 0; i < own; ++i) {
        if (!service.add_reference(holdkit::Uuid::new_v4(), media_path(i))) throw std::runtime_error("fill failed");
    }
    Filled filled;
    for (std::int64_t i = 0; i < shared; ++i) {
        filled.shared.push_back(holdkit::Uuid::new_v4());
        if (!service.add_reference(filled.shared.back(), kSharedMedia)) throw std::runtime_error("fill failed");
    }
    return filled;
}

// Each status broadcast to the subscriber runs this handler, so the subscriber's share of the work
// happens inside the measured requests.
struct Inbox {
    std::size_t received = 0;
    void handle(helper::workspace::ReferenceStatus, actor::Context<Inbox>&) { ++received; }
};

// A running workspace with one subscriber, its database filled before it opened.
struct Bench {
    TempDir dir;
    asio::io_context io;
    std::optional<workspace::Workspace::Address> ws;
    std::optional<actor::Addr<Inbox>> inbox;
    std::optional<db::DbActor::Address> db;
    Filled filled;

    // Without the workspace the database sits at dir/Database and is reached through a DbActor
    // alone. With it, the database is filled inside the meta folder named from the canonical show
    // path before Workspace::start, so the workspace opens an already filled store. The generator
    // is registered first, and its one-hour exchange limit keeps the unanswered exchanges for
    // kSharedMedia from timing out during a run.
    Bench(std::int64_t own, std::int64_t shared, bool through_workspace) {
        if (!through_workspace) {
            filled = fill(dir.path() / "Database", own, shared);
            db = db::DbActor::start(io, dir.path() / "Database").value();
            return;
        }
        const fs::path show = dir.path() / "show";
        fs::create_directories(show / "Media" / "Assets");
        workspace::WorkspaceFolders folders;
        folders.roaming = dir.path() / "roaming";
        const fs::path meta = *folders.roaming / "Halcyforge/Quorvane" / "Workspaces" /
                              *workspace::meta_folder_name(fs::canonical(show).native());
        fs::create_directories(meta);
        filled = fill(meta / "Database", own, shared);
        generator::GeneratorSettings settings;
        settings.executable = SCRIPTED_GENERATOR_PATH;
        settings.exchange_limit = std::chrono::hours(1);
        actor::registry(io).set(generator::start_generator_actor(io, settings).value());
        ws = workspace::Workspace::start(io, show, folders).value();
        inbox = actor::spawn(io, Inbox{});
        ws->tell(registry::SubscriptionChange{registry::SubscriptionChange::Kind::Subscribe,
                                              inbox->recipient<helper::workspace::ReferenceStatus>()});
    }
    // Addresses are dropped and the registry cleared first; the loop is then restarted, because
    // run stopped it, and given 200 ms so the actors can finish shutting down.
    ~Bench() {
        ws.reset();
        inbox.reset();
        db.reset();
        actor::registry(io).clear();
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
    }

    // Runs the loop body as a task of the event loop until it ends.
    template <class Body>
    void run(benchmark::State& state, Body body) {
        // The completion handler stops the loop. If io.run instead returns because the loop ran
        // out of work, done is still false and the run counts as failed. A failure thrown inside
        // the task is rethrown here on the calling thread.
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io, body(state), [&](std::exception_ptr e) {
            done = true;
            failure = e;
            io.stop();
        });
        // The loop may have been stopped by an earlier run, and a stopped io_context runs nothing
        // until it is restarted.
        io.restart();
        io.run();
        if (!done) throw std::runtime_error("loop ended early");
        if (failure) std::rethrow_exception(failure);
    }

    // The first message waits for the database thread to get ready; it is not measured.
    asio::awaitable<void> warm_up() {
        // The workspace route warms up with a fetch. The direct route asks for the assets of a
        // path that was never added.
        if (ws) {
            auto asked = ws->ask(workspace::FetchReferences{});
            co_await std::move(asked);
        } else {
            db::AssetsByUrl nowhere{"/nowhere"};
            auto asked = db->ask(std::move(nowhere));
            co_await std::move(asked);
        }
    }
};

// True only when both the reply and the value it holds are truthy, so an undelivered request and a
// refused operation both count as failures.
template <class R>
bool ok(const R& reply) {
    return reply && *reply;
}

void BM_Add(benchmark::State& state) {
    const bool through = state.range(0) == 1;
    // One shared reference is filled so the shared asset already exists; every timed add then
    // lands on that same asset.
    Bench bench(0, 1, through);
    bench.run(state, [&](benchmark::State& s) -> asio::awaitable<void> {
        co_await bench.warm_up();
        for (auto _ : s) {
            if (through) {
                workspace::WorkspaceRequest request{workspace::WorkspaceRequest::Add{kSharedMedia, holdkit::Uuid::new_v4()}};
                auto asked = bench.ws->ask(std::move(request));
                if (!ok(co_await std::move(asked))) s.SkipWithError("add failed");
            } else {
                db::AddReference message{holdkit::Uuid::new_v4(), kSharedMedia};
                auto asked = bench.db->ask(std::move(message));
                if (!ok(co_await std::move(asked))) s.SkipWithError("add failed");
            }
        }
    });
}
// A fixed count keeps both routes on the same number of requests, so each pair can be compared as
// a ratio.
BENCHMARK(BM_Add)->ArgName("workspace")->Arg(0)->Arg(1)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

void BM_Apply(benchmark::State& state) {
    const bool through = state.range(0) == 1;
    Bench bench(0, 1, through);
    // Each iteration applies the same 90-degree rotation to this one reference.
    const holdkit::Uuid reference = bench.filled.shared.front();
    bench.run(state, [&](benchmark::State& s) -> asio::awaitable<void> {
        co_await bench.warm_up();
        helper::snapshot::Transformation transformation;
        transformation.rotation = 90;
        for (auto _ : s) {
            if (through) {
                workspace::WorkspaceRequest request{workspace::WorkspaceRequest::Apply{reference, transformation}};
                auto asked = bench.ws->ask(std::move(request));
                if (!ok(co_await std::move(asked))) s.SkipWithError("apply failed");
            } else {
                db::ApplyReferenceTransformation message{reference, transformation};
                auto asked = bench.db->ask(std::move(message));
                if (!ok(co_await std::move(asked))) s.SkipWithError("apply failed");
            }
        }
    });
}
BENCHMARK(BM_Apply)->ArgName("workspace")->Arg(0)->Arg(1)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

void BM_Remove(benchmark::State& state) {
    const bool through = state.range(0) == 1;
    // One more reference than requests keeps the shared snapshot (and its file) in place.
    Bench bench(0, kRequests + 1, through);
    bench.run(state, [&](benchmark::State& s) -> asio::awaitable<void> {
        co_await bench.warm_up();
        std::size_t next = 0;
        for (auto _ : s) {
            // Each iteration removes a different shared reference. After 2000 iterations next is
            // 2000, and the last of the 2001 filled ids stays.
            std::vector<holdkit::Uuid> one{bench.filled.shared[next++]};
            if (through) {
                workspace::WorkspaceRequest request{workspace::WorkspaceRequest::Remove{std::move(one), false}};
                auto asked = bench.ws->ask(std::move(request));
                if (!ok(co_await std::move(asked))) s.SkipWithError("remove failed");
            } else {
                db::RemoveReferences message{std::move(one), false};
                auto asked = bench.db->ask(std::move(message));
                if (!ok(co_await std::move(asked))) s.SkipWithError("remove failed");
            }
        }
    });
}
// The fixed count must not exceed the kRequests + 1 filled ids, or next would index past the end
// of filled.shared.
BENCHMARK(BM_Remove)->ArgName("workspace")->Arg(0)->Arg(1)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

void BM_Fetch(benchmark::State& state) {
    // The first argument is the number of own references and the second picks the route. No shared
    // references are filled, so a correct fetch lists exactly `count` items.
    const std::int64_t count = state.range(0);
    const bool through = state.range(1) == 1;
    Bench bench(count, 0, through);
    bench.run(state, [&](benchmark::State& s) -> asio::awaitable<void> {
        co_await bench.warm_up();
        for (auto _ : s) {
            std::size_t listed = 0;
            if (through) {
                auto asked = workspace::ask_workspace(*bench.ws, workspace::FetchReferences{});
                auto reply = co_await std::move(asked);
                if (reply) listed = reply->size();
            } else {
                auto asked = bench.db->ask(db::FetchAll{});
                auto reply = co_await std::move(asked);
                // The direct reply wraps a result whose value holds the reference list, while the
                // workspace reply is the list itself.
                if (ok(reply)) listed = reply->value().references.size();
            }
            if (listed != static_cast<std::size_t>(count)) s.SkipWithError("fetch failed");
        }
    });
}
// No iteration count is set here, so the benchmark library chooses how many fetches to time.
BENCHMARK(BM_Fetch)
    ->ArgNames({"references", "workspace"})
    ->Args({1'000, 0})
    ->Args({1'000, 1})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
