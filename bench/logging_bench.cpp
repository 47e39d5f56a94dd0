// Cost of log events on the emitting thread, with the real pipeline installed: filter
// "mediahold=info,mediahold::db=debug,stillwright=info", colour on, standard error sent to /dev/null,
// the daily file in a temporary folder written by the writer thread. A passing event's anchor, run
// in the same iterations and printed beside it with the ratio: one write(2) of the very line the
// event writes to standard error.
#include "anchor.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/logging/setup.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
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
    std::FILE* console = nullptr;
    int console_file = -1;  // the console's file, kept while the console points at /dev/null

    InstalledLogging() {
        std::string pattern = (std::filesystem::temp_directory_path() / "holdlog-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
        ::setenv(hl::kFilterVariable, "mediahold=info,mediahold::db=debug,stillwright=info", 1);
        ::unsetenv("NO_COLOR");
        hl::SetupOptions options;
        // A file at first, so that the line of an event can be read back; then /dev/null.
        console = std::fopen((folder / "console").c_str(), "w+");
        options.console = console;
        console_file = ::dup(fileno(console));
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

// What one event writes to standard error; standard error goes to /dev/null from here on.
template <class Emit>
std::string console_line(Emit emit) {
    const int fd = fileno(installed.console);
    if (::dup2(installed.console_file, fd) < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    emit();
    std::string line(4096, '\0');
    const auto n = ::pread(fd, line.data(), line.size(), 0);
    if (n <= 0) std::abort();
    line.resize(static_cast<std::size_t>(n));
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, fd) < 0) std::abort();
    ::close(null);
    return line;
}

// The event against one write(2) of its line to the same descriptor.
template <class Emit>
void against_write(benchmark::State& state, Emit emit) {
    const std::string line = console_line(emit);
    const int fd = fileno(installed.console);
    hold_bench::time_against(state, 100, emit, [&] { benchmark::DoNotOptimize(::write(fd, line.data(), line.size())); });
    state.counters["line_bytes"] = static_cast<double>(line.size());
}

void info_three_fields() {
    HOLD_INFO("mediahold::server", "Server started", hl::display("path", kPath), hl::value("count", 3),
              hl::debug("err", kError));
}

// Passes the filter: formatted, written to standard error, queued for the file.
void BM_PassingInfoEventThreeFields(benchmark::State& state) { against_write(state, info_three_fields); }
BENCHMARK(BM_PassingInfoEventThreeFields)->UseManualTime();

// From four threads at once; wall time per event of one thread.
void BM_PassingInfoEventThreeFieldsFourThreads(benchmark::State& state) {
    for (auto _ : state) info_three_fields();
}
BENCHMARK(BM_PassingInfoEventThreeFieldsFourThreads)->Threads(4)->UseRealTime();

// The same with three plain fields (display text, number, quoted text): no error text to look up.
void BM_PassingInfoEventThreePlainFields(benchmark::State& state) {
    const std::string name = "clip 01.mov";
    against_write(state, [&] {
        HOLD_INFO("mediahold::server", "Server started", hl::display("path", kPath), hl::value("count", 3),
                  hl::value("name", name));
    });
}
BENCHMARK(BM_PassingInfoEventThreePlainFields)->UseManualTime();

}  // namespace
