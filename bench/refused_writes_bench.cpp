// Adds that a full disk refuses, each beside an add that a healthy database accepts in the same run.
// The refusing store is on a small file system with room for a flush but not for the compaction
// after it: RocksDB stops writes, and each reopen the store tries opens and has the write that called
// for it stopped again.
//   RefusedAdd/0  every refused add tries a reopen, as each did before reopens were spaced out;
//   RefusedAdd/1  refused adds between spaced-out reopens (the first reopen, due at once, is in the
//                 warm-up).
// The anchor: AddReference on a healthy database on a file system of the same kind, with room.
// A program with its own main: both file systems are mounted in a mount namespace of the process
// before any thread starts, so that RocksDB's threads see them too. Needs root, or user namespaces.
// Build with -DCMAKE_BUILD_TYPE=Release.

#include "../mediahold/tests/db/full_disk_support.hpp"
#include "anchor.hpp"
#include "db/gateway.hpp"
#include "db/service.hpp"
#include "holdkit/testing/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace mediahold::db;
namespace fs = std::filesystem;

constexpr std::size_t kRoomySize = 64 * 1024 * 1024;

fs::path g_small;  // the small file system
fs::path g_roomy;  // one of the same kind with room

std::string media_path(std::int64_t i) { return "/show/Media/Assets/clip-" + std::to_string(i) + ".mov"; }

class RefusingStore {
public:
    RefusingStore() {
        const fs::path db_path = g_small / "Database";
        auto gateway = DbGateway::open_database(db_path);
        if (!gateway) throw std::runtime_error(gateway.error().display());
        service_.emplace(std::move(*gateway));
        std::set<holdkit::Uuid> written;
        auto refused = full_disk::refuse_writes(service_->gateway(), db_path, g_small / "filler", written);
        if (!refused) throw std::runtime_error("no refused state: step " + std::to_string(refused.error()));
    }
    DbService& service() { return *service_; }

private:
    std::optional<DbService> service_;
};

std::optional<RefusingStore> g_refusing;  // built once, closed before the file systems go

void BM_RefusedAdd(benchmark::State& state) {
    if (!g_refusing) g_refusing.emplace();
    DbService& refusing = g_refusing->service();
    const bool spaced = state.range(0) == 1;
    refusing.gateway().set_reopen_spacing(spaced ? ReopenSpacing{std::chrono::hours(1), std::chrono::hours(1)}
                                                 : ReopenSpacing{{}, {}});
    const fs::path healthy_path = g_roomy / ("healthy-" + std::to_string(state.range(0)));
    fs::remove_all(healthy_path);
    auto gateway = DbGateway::open_database(healthy_path);
    if (!gateway) throw std::runtime_error(gateway.error().display());
    DbService healthy(std::move(*gateway));
    healthy.prepare_indexes();
    std::int64_t next = 0;
    hold_bench::time_against(
        state, 1,
        [&] {
            if (refusing.add_reference(holdkit::Uuid::new_v4(), media_path(next++)))
                throw std::runtime_error("a refused add went through");
        },
        [&] {
            if (!healthy.add_reference(holdkit::Uuid::new_v4(), media_path(next++)))
                throw std::runtime_error("an accepted add failed");
        });
}
BENCHMARK(BM_RefusedAdd)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_RefusedAdd)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
    holdkit::testing::TempDir dir;
    g_small = dir.path() / "small";
    g_roomy = dir.path() / "roomy";
    fs::create_directories(g_small);
    fs::create_directories(g_roomy);
    const std::string roomy_options = "size=" + std::to_string(kRoomySize);
    if (!full_disk::mount_small_filesystem(g_small, full_disk::kRefusedFilesystemSize) ||
        ::mount("tmpfs", g_roomy.c_str(), "tmpfs", 0, roomy_options.c_str()) != 0) {
        std::fprintf(stderr, "no small file system could be mounted\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_refusing.reset();
    ::umount2(g_small.c_str(), MNT_DETACH);
    ::umount2(g_roomy.c_str(), MNT_DETACH);
    return 0;
}
