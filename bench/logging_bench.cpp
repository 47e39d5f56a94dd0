// Cost of log events on the emitting thread, with the real pipeline installed: filter
// "mediahold=info,mediahold::db=debug,stillwright=info", colour on, standard error sent to /dev/null,
// the daily file in a temporary folder written by the writer thread.
#include "holdkit/io_error.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/logging/setup.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {
namespace hl = holdkit::log;

struct InstalledLogging {
    std::filesystem::path folder;
    std::optional<hl::LoggingGuard> guard;

    InstalledLogging() {
        std::string pattern = (std::filesystem::temp_directory_path() / "holdlog-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
        ::setenv(hl::kFilterVariable, "mediahold=info,mediahold::db=debug,stillwright=info", 1);
        ::unsetenv("NO_COLOR");
        hl::SetupOptions options;
        options.console = std::fopen("/dev/null", "w");
        std::setvbuf(options.console, nullptr, _IONBF, 0);  // unbuffered, as standard error is
        auto result = hl::setup_logging({"com.halcyforge.bench", "bench.txt"}, options);
        if (!result) {
            std::fprintf(stderr, "setup failed: %s\n", holdkit::debug::to_string(result.error()).c_str());
            std::abort();
        }
        guard.emplace(std::move(*result));
    }
    ~InstalledLogging() {
        guard.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};
InstalledLogging installed;

const std::string kPath = "/srv/shows/First Show/Media/Assets/clip 01.mov";
const holdkit::IoError kError = holdkit::IoError::from_os(2);

// Below the most verbose level of any directive: one load and a compare.
void BM_FilteredOutByLevel(benchmark::State& state) {
    for (auto _ : state) {
        HOLD_TRACE("mediahold::server", "Server started", hl::display("path", kPath), hl::value("count", 3),
                   hl::debug("err", kError));
    }
}
BENCHMARK(BM_FilteredOutByLevel);

// DEBUG is let through somewhere (mediahold::db), so the target's directive has to be looked up.
void BM_FilteredOutByTarget(benchmark::State& state) {
    for (auto _ : state) {
        HOLD_DEBUG("mediahold::workspace::workspace", "Server started", hl::display("path", kPath),
                   hl::value("count", 3), hl::debug("err", kError));
    }
}
BENCHMARK(BM_FilteredOutByTarget);

// Passes the filter: formatted, written to standard error, queued for the file.
void BM_PassingInfoEventThreeFields(benchmark::State& state) {
    for (auto _ : state) {
        HOLD_INFO("mediahold::server", "Server started", hl::display("path", kPath), hl::value("count", 3),
                  hl::debug("err", kError));
    }
}
BENCHMARK(BM_PassingInfoEventThreeFields);
BENCHMARK(BM_PassingInfoEventThreeFields)->Threads(4);

// The same with three plain fields (display text, number, quoted text): no error text to look up.
void BM_PassingInfoEventThreePlainFields(benchmark::State& state) {
    const std::string name = "clip 01.mov";
    for (auto _ : state) {
        HOLD_INFO("mediahold::server", "Server started", hl::display("path", kPath), hl::value("count", 3),
                  hl::value("name", name));
    }
}
BENCHMARK(BM_PassingInfoEventThreePlainFields);

// For reading the figures above: one write of a line-sized buffer to /dev/null, the floor that the
// standard-error output pays on every passing event.
void BM_ReferenceOneWriteToDevNull(benchmark::State& state) {
    std::FILE* null = std::fopen("/dev/null", "w");
    const int fd = fileno(null);
    const std::string line(190, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    std::fclose(null);
}
BENCHMARK(BM_ReferenceOneWriteToDevNull);

}  // namespace
