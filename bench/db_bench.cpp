// The database actor as the workspace uses it: asks sent from the event loop, answered on the
// database thread, timed in real time. Each benchmark runs its anchor in the same loop and prints
// it beside the figure, with the ratio:
//   FetchAll     RocksDB alone with the same options: iterate every key and write the asset and
//                snapshot values back in one batch (what a fetch reads and touches);
//   AddReference the same operation called directly on the calling thread;
//   Open*        RocksDB's own open of the same folder with the same options, each database closed
//                again; OpenAfter also RocksDB's read-only open and listing of every entry, beside
//                which it sets what the open's check adds to RocksDB's open (added_per_listing).
// Build with -DCMAKE_BUILD_TYPE=Release.

#include "holdkit/testing/temp_dir.hpp"
#include "db/actor.hpp"
#include "db/gateway.hpp"
#include "db/service.hpp"
#include "anchor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace mediahold::db;
using holdkit::testing::TempDir;
using hold_bench::Clock;
using hold_bench::seconds_of;

std::string media_path(std::int64_t i) { return "/show/Media/Assets/clip-" + std::to_string(i) + ".mov"; }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::remove_all(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// A workspace database holding `count` references, each on an asset (and default snapshot) of its
// own, written once and copied for every database a benchmark needs.
class Template {
public:
    explicit Template(std::int64_t count) : path_(dir_.path() / "template") {
        auto gateway = DbGateway::open_database(path_);
        if (!gateway) throw std::runtime_error(gateway.error().display());
        DbService service(std::move(*gateway));
        for (std::int64_t i = 0; i < count; ++i) {
            if (!service.add_reference(holdkit::Uuid::new_v4(), media_path(i))) throw std::runtime_error("fill failed");
        }
    }
    std::filesystem::path copy(const std::string& name) const {
        const auto target = dir_.path() / name;
        copy_folder(path_, target);
        return target;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

// The FetchAll anchor: RocksDB alone, opened with the workspace database's options.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        rocksdb::DB* raw = nullptr;
        const auto status = rocksdb::DB::Open(database_options(), path.string(), &raw);
        if (!status.ok()) throw std::runtime_error(status.ToString());
        db_.reset(raw);
    }
    // Reads every entry and writes the asset and snapshot values back in one batch.
    std::size_t read_all_and_touch() {
        rocksdb::WriteBatch batch;
        std::size_t read = 0;
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            ++read;
            const rocksdb::Slice key = it->key();
            if (key.starts_with(RecordKind<models::Asset>::type_path) ||
                key.starts_with(RecordKind<models::Snapshot>::type_path)) {
                batch.Put(key, it->value());
            }
        }
        if (!db_->Write(rocksdb::WriteOptions(), &batch).ok()) throw std::runtime_error("anchor write failed");
        return read;
    }

private:
    std::unique_ptr<rocksdb::DB> db_;
};

// The anchor's time for one fetch.
double anchor_fetch(RawDb& raw) {
    return seconds_of([&] { benchmark::DoNotOptimize(raw.read_all_and_touch()); });
}

// Runs `body` as one coroutine on the event loop, as a workspace would send.
template <class Body>
void run_on_loop(asio::io_context& io, Body body) {
    // Replies arrive from the database thread, so the loop is kept running until the body ends.
    auto work = asio::make_work_guard(io);
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        work.reset();
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
}

// A first ask waits for the database thread to get ready; it writes nothing.
asio::awaitable<void> warm_up(DbActor::Address& db) {
    for (int i = 0; i < 3; ++i) {
        auto asked = db.ask(DuplicateReference{holdkit::Uuid{}, holdkit::Uuid{}});
        (void)co_await std::move(asked);
    }
}

asio::awaitable<double> timed_fetch(DbActor::Address& db, std::int64_t expected) {
    const auto start = Clock::now();
    auto asked = db.ask(FetchAll{});
    auto reply = co_await std::move(asked);
    const double took = seconds_since(start);
    if (!reply || !*reply || reply->value().references.size() != static_cast<std::size_t>(expected))
        throw std::runtime_error("fetch failed");
    co_return took;
}

// The first FetchAll on a database just opened (its records in table files, the memtable empty),
// on the actor's thread just started.
void BM_FetchAllFresh(benchmark::State& state) {
    const Template records(state.range(0));
    double op_total = 0;
    double anchor_total = 0;
    for (auto _ : state) {
        double took = 0;
        {
            asio::io_context io;
            auto db = DbActor::start(io, records.copy("actor")).value();
            run_on_loop(io, [&]() -> asio::awaitable<void> {
                co_await warm_up(db);
                took = co_await timed_fetch(db, state.range(0));
            });
        }
        // Like the actor's, the anchor's work runs on a thread that has just started.
        RawDb raw(records.copy("anchor"));
        std::thread([&] { anchor_total += anchor_fetch(raw); }).join();
        op_total += took;
        state.SetIterationTime(took);
    }
    hold_bench::report_against(state, op_total, anchor_total, 1);
}
BENCHMARK(BM_FetchAllFresh)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// FetchAll asked again and again: the touches of earlier fetches fill the memtable and get
// flushed, as in a workspace that lists its references often. The anchor's database goes through
// the same, interleaved with it.
void BM_FetchAllSteady(benchmark::State& state) {
    const Template records(state.range(0));
    asio::io_context io;
    auto db = DbActor::start(io, records.copy("actor")).value();
    RawDb raw(records.copy("anchor"));
    double op_total = 0;
    double anchor_total = 0;
    run_on_loop(io, [&]() -> asio::awaitable<void> {
        co_await warm_up(db);
        for (int i = 0; i < 5; ++i) {
            (void)co_await timed_fetch(db, state.range(0));
            raw.read_all_and_touch();
        }
        for (auto _ : state) {
            const double took = co_await timed_fetch(db, state.range(0));
            anchor_total += anchor_fetch(raw);
            op_total += took;
            state.SetIterationTime(took);
        }
    });
    hold_bench::report_against(state, op_total, anchor_total, 1);
}
BENCHMARK(BM_FetchAllSteady)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// One AddReference ask on a database of `range(0)` references; the reference and its asset are
// removed again (untimed) so the size stays put. The anchor makes the same calls directly, on a
// copy of the same database, interleaved with the asks.
void BM_AddReference(benchmark::State& state) {
    const Template records(state.range(0));
    asio::io_context io;
    auto db = DbActor::start(io, records.copy("actor")).value();
    auto gateway = DbGateway::open_database(records.copy("anchor"));
    if (!gateway) throw std::runtime_error(gateway.error().display());
    DbService direct(std::move(*gateway));
    direct.prepare_indexes();
    double op_total = 0;
    double anchor_total = 0;
    double handoff_total = 0;
    hold_bench::PingPong handoff;  // the floor of any hand-off to another thread and back
    std::int64_t next = state.range(0);
    run_on_loop(io, [&]() -> asio::awaitable<void> {
        co_await warm_up(db);
        auto once = [&](bool timed) -> asio::awaitable<void> {
            const auto key = holdkit::Uuid::new_v4();
            const std::string url = media_path(next++);
            auto start = Clock::now();
            auto asked = db.ask(AddReference{key, url});
            auto reply = co_await std::move(asked);
            const double took = seconds_since(start);
            if (!reply || !*reply) throw std::runtime_error("add failed");
            auto removal = db.ask(RemoveReferences{{key}, true});
            (void)co_await std::move(removal);

            const auto direct_key = holdkit::Uuid::new_v4();
            start = Clock::now();
            auto added = direct.add_reference(direct_key, url);
            const double anchor_took = seconds_since(start);
            if (!added) throw std::runtime_error("direct add failed");
            (void)direct.remove_references({direct_key}, true);
            const double handoff_took = seconds_of([&] { benchmark::DoNotOptimize(handoff.round_trip(1)); });
            if (timed) {
                handoff_total += handoff_took;
                op_total += took;
                anchor_total += anchor_took;
                state.SetIterationTime(took);
            }
        };
        for (int i = 0; i < 20; ++i) co_await once(false);
        for (auto _ : state) co_await once(true);
    });
    state.counters["references"] = static_cast<double>(state.range(0));
    state.counters["handoff_us"] = handoff_total / static_cast<double>(state.iterations()) * 1e6;
    hold_bench::report_against(state, op_total, anchor_total, 1);
}
BENCHMARK(BM_AddReference)->Arg(0)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_AddReference)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

// ---- Opening ----

namespace fs = std::filesystem;

void open_with_the_gateway(const fs::path& path) {
    auto db = DbGateway::open_database(path);
    if (!db) throw std::runtime_error(db.error().display());
}

void open_with_rocksdb(const fs::path& path) {
    rocksdb::Options options = database_options();
    options.create_if_missing = false;
    rocksdb::DB* raw = nullptr;
    const auto status = rocksdb::DB::Open(options, path.string(), &raw);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    std::unique_ptr<rocksdb::DB> db(raw);
    if (!db->Close().ok()) throw std::runtime_error("close failed");
}

// A database at rest (the first opens, untimed, put the template's log into a table file): the
// gateway opens it read-only, finds no table file to drop and opens it for writing.
void BM_OpenHealthy(benchmark::State& state) {
    const Template records(state.range(0));
    const fs::path gateway = records.copy("gateway");
    const fs::path anchor = records.copy("anchor");
    hold_bench::time_against(
        state, 1, [&] { open_with_the_gateway(gateway); }, [&] { open_with_rocksdb(anchor); });
    state.counters["references"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenHealthy)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// RocksDB's read-only open of the folder and a listing of every entry: reading the database once.
void list_with_rocksdb(const fs::path& path) {
    rocksdb::DB* raw = nullptr;
    const auto status = rocksdb::DB::OpenForReadOnly(database_options(), path.string(), &raw);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    std::unique_ptr<rocksdb::DB> db(raw);
    std::size_t entries = 0;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) entries += it->value().size() > 0 ? 1 : 0;
    if (!it->status().ok() || entries == 0) throw std::runtime_error("listing failed");
    benchmark::DoNotOptimize(entries);
}

// The database's options, or those it wrote tables with before they recorded their sequences.
rocksdb::Options options_writing_tables(bool recorded) {
    rocksdb::Options options = database_options();
    if (!recorded) options.table_properties_collector_factories.clear();
    return options;
}

// The table files of `with` that `folder` lacks, copied into it.
void put_back_tables(const fs::path& with, const fs::path& folder) {
    std::size_t tables = 0;
    for (const auto& entry : fs::directory_iterator(with)) {
        const fs::path name = entry.path().filename();
        if (name.extension() == ".sst" && !fs::exists(folder / name)) {
            fs::copy_file(entry.path(), folder / name);
            ++tables;
        }
    }
    if (tables == 0) throw std::runtime_error("no table to put back");
}

enum OpenCase {
    AtRest,
    // The recovery of the log wrote a table file and the process died before the edit naming it.
    FlushTableKilled,
    FlushTableKilledWrittenBeforeRecording,  // the check reads the table's entries
    // A compaction of every table wrote its output and the process died before the edit naming it.
    CompactionKilled,
    CompactionKilledWrittenBeforeRecording,  // the check reads the table's entries
};

fs::path open_case_folder(const Template& records, OpenCase open_case) {
    const fs::path folder = records.copy("case");
    switch (open_case) {
        case AtRest:
            open_with_rocksdb(folder);
            break;
        case FlushTableKilled:
        case FlushTableKilledWrittenBeforeRecording: {
            // The table a start's recovery writes from the template's log, as this database writes
            // tables or as it wrote them before they recorded their sequences.
            const fs::path recovered = records.copy("recovered");
            const rocksdb::Options options = options_writing_tables(open_case == FlushTableKilled);
            rocksdb::DB* raw = nullptr;
            if (!rocksdb::DB::Open(options, recovered.string(), &raw).ok()) throw std::runtime_error("no recovery");
            std::unique_ptr<rocksdb::DB> db(raw);
            if (!db->Close().ok()) throw std::runtime_error("close failed");
            put_back_tables(recovered, folder);
            break;
        }
        case CompactionKilled:
        case CompactionKilledWrittenBeforeRecording: {
            open_with_rocksdb(folder);
            const fs::path compacted = folder.parent_path() / "compacted";
            copy_folder(folder, compacted);
            const rocksdb::Options options = options_writing_tables(open_case == CompactionKilled);
            rocksdb::DB* raw = nullptr;
            if (!rocksdb::DB::Open(options, compacted.string(), &raw).ok()) throw std::runtime_error("no open");
            std::unique_ptr<rocksdb::DB> db(raw);
            rocksdb::CompactRangeOptions all;
            all.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
            if (!db->CompactRange(all, nullptr, nullptr).ok()) throw std::runtime_error("no compaction");
            if (!db->Close().ok()) throw std::runtime_error("close failed");
            put_back_tables(compacted, folder);
            break;
        }
    }
    return folder;
}

// The gateway's open of a fresh copy of the case's folder each time, beside RocksDB's own open of
// the same folder (the anchor; added_us is what the gateway's check adds to it) and beside RocksDB's
// read-only open and listing of every entry (listing_us; added_per_listing is the check's cost in
// reads of the whole database).
void BM_OpenAfter(benchmark::State& state) {
    const Template records(state.range(0));
    const fs::path folder = open_case_folder(records, static_cast<OpenCase>(state.range(1)));
    const fs::path gateway = folder.parent_path() / "gateway";
    const fs::path anchor = folder.parent_path() / "anchor";
    const fs::path listed = folder.parent_path() / "listed";
    double op_total = 0;
    double anchor_total = 0;
    double listing_total = 0;
    for (auto _ : state) {
        copy_folder(folder, gateway);
        copy_folder(folder, anchor);
        copy_folder(folder, listed);
        ::sync();  // the copies written out first: the opens' own syncs would otherwise wait for them
        const double took = seconds_of([&] { open_with_the_gateway(gateway); });
        anchor_total += seconds_of([&] { open_with_rocksdb(anchor); });
        listing_total += seconds_of([&] { list_with_rocksdb(listed); });
        op_total += took;
        state.SetIterationTime(took);
    }
    hold_bench::report_against(state, op_total, anchor_total, 1);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["listing_us"] = listing_total / iterations * 1e6;
    state.counters["added_us"] = (op_total - anchor_total) / iterations * 1e6;
    state.counters["added_per_listing"] = (op_total - anchor_total) / listing_total;
    state.counters["references"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenAfter)
    ->ArgNames({"references", "case"})
    ->ArgsProduct({{100'000, 200'000},
                   {AtRest, FlushTableKilled, FlushTableKilledWrittenBeforeRecording, CompactionKilled,
                    CompactionKilledWrittenBeforeRecording}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
