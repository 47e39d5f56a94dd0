// Figures of the media-folder watch in the running media manager, each beside its anchor from the
// same run:
//   idle   wake-ups per second and CPU of the program with N idle shows open, beside the same
//          program with no show open;
//   storm  resident memory 10 s after a tree of many folders was moved into each show and out
//          again, one show after the other, with no client request meanwhile, beside the figure
//          before the storm;
//   lost   busy shows taking a stream of small writes while a quiet show makes 200 folders: how
//          many of them end up watched, the events per second the busy shows made, and the CPU of
//          the program's shared reader per event, beside the CPU of the writers per write;
//   overflow  a busy show overflowing the kernel's queue for a while, beside N quiet shows of many
//          files each: the program's CPU and the growth of its log per minute of storm, and the
//          slowest Ping meanwhile, beside the same storm with the busy show alone.
// Usage: monitor_program_bench <idle|storm|lost|overflow|all> [shows] [folders, write size or files]. Build in
// Release. Each open show takes about 75 MB of disk while the bench runs (its database's log is
// preallocated): 500 idle shows need some 40 GB free. MONITOR_BENCH_PROGRAM names another mediahold
// to measure (a "stillwright" beside it).

#include "frontend/program_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace mediahold::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void sleep_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// ---- the program and what /proc says of it -------------------------------------------------------

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another build's program (its folder with "stillwright" beside it) may be named for a comparison.
fs::path program_to_measure() {
    const char* other = std::getenv("MONITOR_BENCH_PROGRAM");
    return other ? fs::path(other) : fs::path(SCRIPTED_PROGRAM_DIR) / "mediahold";
}

struct Instance : RunningProgram {
    Instance() : RunningProgram(program_to_measure()) {}

    // A new show directory, started by a client of its own: its Media/Assets folder is watched from
    // the reply on, and stays open after the client left.
    fs::path open_show(const std::string& name) const {
        const fs::path show = dir.path() / "shows" / name;
        fs::create_directories(show / "Media" / "Assets");
        ::close(started(socket, show));
        return show / "Media" / "Assets";
    }
    std::string log() const { return read_text(dir.path() / "stderr.txt"); }
};

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The CPU time and context switches of each thread of the process, and their sums.
struct Sample {
    Clock::time_point at = Clock::now();
    std::map<std::string, double> cpu_by_thread;  // seconds
    std::map<std::string, std::uint64_t> switches_by_thread;
    double cpu = 0;
    std::uint64_t switches = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::istringstream schedstat(read_text(task.path() / "schedstat"));
        double ns = 0;
        schedstat >> ns;
        s.cpu_by_thread[task.path().filename().string()] = ns * 1e-9;
        s.cpu += ns * 1e-9;
        std::istringstream status(read_text(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                const std::uint64_t n = std::stoull(line.substr(line.find(':') + 1));
                s.switches_by_thread[task.path().filename().string()] += n;
                s.switches += n;
            }
        }
    }
    return s;
}

struct Load {
    double wakeups_per_s = 0;
    double core_share = 0;  // CPU seconds per second
};

struct Rates : Load {
    std::size_t threads = 0;
    std::size_t woken_threads = 0;  // threads that woke at all
    Load busiest;                   // of the one thread that used the most CPU
};

// Threads that ended between the samples drop out of both sums alike; an idle program starts none.
Rates rates_over(pid_t pid, double seconds) {
    const Sample before = sample(pid);
    sleep_s(seconds);
    const Sample after = sample(pid);
    const double elapsed = std::chrono::duration<double>(after.at - before.at).count();
    Rates rates;
    rates.wakeups_per_s = static_cast<double>(after.switches - before.switches) / elapsed;
    rates.core_share = (after.cpu - before.cpu) / elapsed;
    rates.threads = after.cpu_by_thread.size();
    for (const auto& [tid, cpu] : after.cpu_by_thread) {
        const auto was = before.cpu_by_thread.find(tid);
        if (was == before.cpu_by_thread.end()) continue;
        const double switches =
            static_cast<double>(after.switches_by_thread.at(tid) - before.switches_by_thread.at(tid)) / elapsed;
        if (switches > 0) ++rates.woken_threads;
        const double share = (cpu - was->second) / elapsed;
        if (share > rates.busiest.core_share) rates.busiest = Load{switches, share};
    }
    return rates;
}

// Waits until the program uses under 2% of a core over a second; false after `limit` seconds.
bool wait_quiet(pid_t pid, double limit = 300) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
    while (Clock::now() < deadline) {
        if (rates_over(pid, 1.0).core_share < 0.02) return true;
    }
    return false;
}

// ---- idle ------------------------------------------------------------------------------------------

// Each show's database preallocates its log on disk.
constexpr std::uintmax_t kDiskPerShow = 100ull << 20;

void need_disk(int shows) {
    const std::uintmax_t free = fs::space(fs::temp_directory_path()).available;
    if (free < static_cast<std::uintmax_t>(shows) * kDiskPerShow + (2ull << 30)) {
        fail("too little free disk for " + std::to_string(shows) + " shows: " + std::to_string(free >> 20) + " MiB");
    }
}

void bench_idle(int shows) {
    constexpr double kWindow = 10;
    need_disk(shows);
    Rates anchor;
    {
        Instance bare;
        wait_quiet(bare.pid);
        anchor = rates_over(bare.pid, kWindow);
    }
    Instance instance;
    for (int i = 0; i < shows; ++i) instance.open_show("show" + std::to_string(i));
    wait_quiet(instance.pid);
    const Rates ours = rates_over(instance.pid, kWindow);
    std::printf(
        "idle: %d idle shows: %.0f wake-ups/s, %.3f%% of a core, %zu of %zu threads woke | no show: %.0f "
        "wake-ups/s, %.3f%% of a core | difference %.0f wake-ups/s, %.3f%% of a core (goal < 0.5%%); of it the "
        "busiest thread %.0f wake-ups/s, %.3f%% of a core, all others %.0f wake-ups/s, %.3f%% of a core\n",
        shows, ours.wakeups_per_s, ours.core_share * 100, ours.woken_threads, ours.threads, anchor.wakeups_per_s,
        anchor.core_share * 100, ours.wakeups_per_s - anchor.wakeups_per_s, (ours.core_share - anchor.core_share) * 100,
        ours.busiest.wakeups_per_s, ours.busiest.core_share * 100,
        ours.wakeups_per_s - ours.busiest.wakeups_per_s - anchor.wakeups_per_s,
        (ours.core_share - ours.busiest.core_share - anchor.core_share) * 100);
}

// ---- storm -----------------------------------------------------------------------------------------

// `folders` folders in 100 groups, each folder holding a small file.
void make_tree(const fs::path& root, int folders) {
    for (int i = 0; i < folders; ++i) {
        const fs::path dir = root / ("group" + std::to_string(i % 100)) / ("take" + std::to_string(i));
        fs::create_directories(dir);
        std::ofstream(dir / "clip.mov") << "x";
    }
}

void bench_storm(int shows, int folders) {
    need_disk(shows);
    Instance instance;
    std::vector<fs::path> assets;
    for (int i = 0; i < shows; ++i) assets.push_back(instance.open_show("show" + std::to_string(i)));
    const fs::path outside = instance.dir.path() / "big";
    make_tree(outside, folders);
    if (!wait_quiet(instance.pid)) fail("the program did not go quiet");
    const long before = rss_kib(instance.pid);
    long peak = before;
    const auto start = Clock::now();
    for (const fs::path& root : assets) {
        fs::rename(outside, root / "big");
        if (!wait_quiet(instance.pid)) fail("the program did not go quiet after the move in");
        peak = std::max(peak, rss_kib(instance.pid));
        fs::rename(root / "big", outside);
        if (!wait_quiet(instance.pid)) fail("the program did not go quiet after the move out");
        peak = std::max(peak, rss_kib(instance.pid));
    }
    const double storm_s = std::chrono::duration<double>(Clock::now() - start).count();
    sleep_s(10);
    const long after = rss_kib(instance.pid);
    std::printf("storm: %d shows, a %d-folder tree moved into each and out again (%.1f s): RSS %.1f MiB 10 s after | "
                "%.1f MiB before | ratio %.2f (goal < 1.5), peak %.1f MiB\n",
                shows, folders, storm_s, static_cast<double>(after) / 1024, static_cast<double>(before) / 1024,
                static_cast<double>(after) / static_cast<double>(before), static_cast<double>(peak) / 1024);
}

// ---- lost --------------------------------------------------------------------------------------------

// The inode numbers the program's inotify instances watch.
std::set<unsigned long> watched_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string base = "/proc/" + std::to_string(pid);
    for (const auto& entry : fs::directory_iterator(base + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
        std::istringstream info(read_text(base + "/fdinfo/" + entry.path().filename().string()));
        for (std::string line; std::getline(info, line);) {
            const auto at = line.find(" ino:");
            if (line.rfind("inotify wd:", 0) == 0 && at != std::string::npos) {
                inodes.insert(std::stoul(line.substr(at + 5), nullptr, 16));
            }
        }
    }
    return inodes;
}

// The shared reader: while the program is quiet, the one thread of it that waits in poll().
std::string reader_thread(pid_t pid) {
    std::vector<std::string> polling;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream syscall(read_text(task.path() / "syscall"));
        long number = -1;
        syscall >> number;
        if (number == SYS_poll || number == SYS_ppoll) polling.push_back(task.path().filename().string());
    }
    if (polling.size() != 1) fail("cannot tell the shared reader among " + std::to_string(polling.size()) + " threads");
    return polling.front();
}

void bench_lost(int busy_shows, int write_size) {
    need_disk(busy_shows + 1);
    constexpr double kStorm = 6;
    constexpr int kFolders = 200;
    Instance instance;
    std::vector<fs::path> busy;
    for (int i = 0; i < busy_shows; ++i) busy.push_back(instance.open_show("busy" + std::to_string(i)));
    const fs::path quiet = instance.open_show("quiet");
    if (!wait_quiet(instance.pid)) fail("the program did not go quiet");
    const std::string reader = reader_thread(instance.pid);

    // Each busy show: one writer alternating between two files, so that the kernel merges nothing.
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> writes(busy.size());
    std::vector<double> writer_cpu(busy.size());
    std::vector<std::thread> writers;
    const Sample start = sample(instance.pid);
    for (std::size_t i = 0; i < busy.size(); ++i) {
        writers.emplace_back([&, i] {
            const int a = ::open((busy[i] / "a.mov").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            const int b = ::open((busy[i] / "b.mov").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            const std::vector<char> bytes(static_cast<std::size_t>(write_size), 'x');
            timespec cpu_start{}, cpu_end{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const int fd = n % 2 == 0 ? a : b;
                if (::pwrite(fd, bytes.data(), bytes.size(), 0) < 0) break;
                ++n;
            }
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
            writer_cpu[i] = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                            static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) * 1e-9;
            writes[i] = n;
            ::close(a);
            ::close(b);
        });
    }
    // The quiet show makes its folders while the storm lasts.
    std::vector<fs::path> made;
    for (int i = 0; i < kFolders; ++i) {
        made.push_back(quiet / ("new" + std::to_string(i)));
        fs::create_directory(made.back());
        sleep_s(kStorm / kFolders);
    }
    stop = true;
    for (auto& t : writers) t.join();
    const Sample end = sample(instance.pid);
    const double elapsed = std::chrono::duration<double>(end.at - start.at).count();
    double reader_cpu = 0;
    double busiest_other = 0;  // a busy show's thread, most likely
    for (const auto& [tid, cpu] : end.cpu_by_thread) {
        const auto was = start.cpu_by_thread.find(tid);
        const double used = cpu - (was == start.cpu_by_thread.end() ? 0 : was->second);
        if (tid == reader) {
            reader_cpu = used;
        } else {
            busiest_other = std::max(busiest_other, used);
        }
    }
    std::uint64_t total = 0;
    double writers_cpu = 0;
    for (std::size_t i = 0; i < busy.size(); ++i) total += writes[i], writers_cpu += writer_cpu[i];
    if (!wait_quiet(instance.pid)) fail("the program did not go quiet after the storm");

    const std::set<unsigned long> inodes = watched_inodes(instance.pid);
    int unwatched = 0;
    for (const fs::path& dir : made) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0 || !inodes.contains(info.st_ino)) ++unwatched;
    }
    const std::string log = instance.log();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const std::size_t kernel = count("the kernel's event queue overflowed");
    const std::size_t behind = count("its own event queue overflowed");
    const std::size_t as_errors = count("queue of file-system events overflowed");  // how older builds said it
    std::printf("lost: %d busy shows of %d-byte writes, %.2f M events/s for %.1f s: %d of %d new folders of the quiet "
                "show unwatched | shared reader %.0f%% of a core, %.2f us per event | writers %.2f us per write | "
                "ratio %.2f; busiest other thread %.0f%% of a core; walks after lost events: %zu for the kernel's "
                "queue, %zu for a show's own; overflows told as errors: %zu\n",
                busy_shows, write_size, static_cast<double>(total) / elapsed * 1e-6, elapsed, unwatched, kFolders,
                reader_cpu / elapsed * 100, reader_cpu / static_cast<double>(total) * 1e6,
                writers_cpu / static_cast<double>(total) * 1e6, reader_cpu / writers_cpu, busiest_other / elapsed * 100,
                kernel, behind, as_errors);
}

// ---- overflow -----------------------------------------------------------------------------------------

// Everything the program wrote to its log files (its state folder holds nothing else) and its
// standard error so far.
std::uintmax_t log_bytes(const Instance& instance) {
    std::uintmax_t bytes = fs::file_size(instance.dir.path() / "stderr.txt");
    for (const auto& entry : fs::recursive_directory_iterator(instance.dir.path() / "state")) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
}

// The overflows the lost-event lines of `log` stand for: the count they give, or one each where
// they give none (one line per show per overflow).
std::size_t lost_lines(const std::string& log, std::size_t* overflows) {
    std::size_t lines = 0;
    *overflows = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Change events of the media folder were lost") == std::string::npos) continue;
        ++lines;
        const auto at = line.find(" overflows=");
        *overflows += at == std::string::npos ? 1 : std::stoul(line.substr(at + 11));
    }
    return lines;
}

// `files` small files in folders of 200.
void make_files(const fs::path& root, int files) {
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("take" + std::to_string(i / 200));
        if (i % 200 == 0) fs::create_directories(dir);
        const int fd = ::open((dir / ("clip" + std::to_string(i) + ".mov")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) fail("cannot make the quiet shows' files");
        ::close(fd);
    }
}

struct StormFigures {
    double core_share = 0;
    double log_bytes_per_min = 0;
    std::size_t lines = 0;
    std::size_t overflows = 0;
    double worst_ping_ms = 0;
    double storm_s = 0;
};

StormFigures overflow_storm(int quiet_shows, int files, double storm_s) {
    constexpr int kWriters = 4;
    Instance instance;
    const fs::path busy = instance.open_show("busy");
    for (int i = 0; i < quiet_shows; ++i) {
        const fs::path assets = instance.dir.path() / "shows" / ("quiet" + std::to_string(i)) / "Media" / "Assets";
        make_files(assets, files);
        instance.open_show("quiet" + std::to_string(i));
    }
    if (!wait_quiet(instance.pid)) fail("the program did not go quiet");
    const std::uintmax_t log_before = log_bytes(instance);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string name = "w" + std::to_string(w);
            const int a = ::open((busy / (name + "a.mov")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            const int b = ::open((busy / (name + "b.mov")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                if (::pwrite(n % 2 == 0 ? a : b, "x", 1, 0) < 0) break;
            }
            ::close(a);
            ::close(b);
        });
    }
    // A client asks Ping now and then and keeps the slowest answer.
    double worst_ping = 0;
    threads.emplace_back([&] {
        const int fd = greeted(instance.socket);
        const Bytes request = framed(proto::testing::encode_request("ping", hw::Ping{1}));
        while (!stop.load()) {
            const auto asked = Clock::now();
            send_all(fd, request);
            read_message(fd);
            worst_ping = std::max(worst_ping, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            sleep_s(0.1);
        }
        ::close(fd);
    });
    sleep_s(2);  // the storm under way
    const Sample start = sample(instance.pid);
    const std::uintmax_t log_start = log_bytes(instance);
    sleep_s(storm_s);
    const Sample end = sample(instance.pid);
    const std::uintmax_t log_end = log_bytes(instance);
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(end.at - start.at).count();

    StormFigures figures;
    figures.storm_s = elapsed;
    figures.core_share = (end.cpu - start.cpu) / elapsed;
    figures.log_bytes_per_min = static_cast<double>(log_end - log_start) / elapsed * 60;
    figures.lines = lost_lines(instance.log(), &figures.overflows);
    figures.worst_ping_ms = worst_ping;
    if (log_start < log_before) fail("the log shrank");
    return figures;
}

void bench_overflow(int quiet_shows, int files) {
    constexpr double kStorm = 60;
    need_disk(quiet_shows + 1);
    const StormFigures alone = overflow_storm(0, 0, kStorm);
    const StormFigures ours = overflow_storm(quiet_shows, files, kStorm);
    const auto print = [](const char* what, const StormFigures& f) {
        std::printf("%s: %.0f%% of a core, log +%.1f kB/min (%.2f MB/h), %zu lost-event lines for %zu overflows "
                    "in all, slowest Ping %.1f ms",
                    what, f.core_share * 100, f.log_bytes_per_min / 1e3, f.log_bytes_per_min * 60 / 1e6, f.lines,
                    f.overflows, f.worst_ping_ms);
    };
    std::printf("overflow: a %.0f s storm of one busy show, ", ours.storm_s);
    print((std::to_string(quiet_shows) + " quiet shows of " + std::to_string(files) + " files beside it").c_str(),
          ours);
    std::printf(" | ");
    print("busy show alone", alone);
    std::printf(" | CPU ratio %.2f (goal < 1.2)\n", ours.core_share / alone.core_share);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    // The shows (and the second figure) given, or the cases of the issue.
    const auto given = [&](std::vector<std::pair<int, int>> cases) {
        if (which == "all" || argc <= 2) return cases;
        return std::vector<std::pair<int, int>>{
            {std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : cases.front().second}};
    };
    if (which == "idle" || which == "all") {
        for (const auto& [shows, unused] : given({{500, 0}})) bench_idle(shows);
    }
    if (which == "storm" || which == "all") {
        for (const auto& [shows, folders] : given({{2, 30000}, {4, 30000}})) bench_storm(shows, folders);
    }
    if (which == "lost" || which == "all") {
        for (const auto& [shows, write_size] : given({{4, 16}, {6, 512}})) bench_lost(shows, write_size);
    }
    if (which == "overflow" || which == "all") {
        for (const auto& [shows, files] : given({{20, 20000}})) bench_overflow(shows, files);
    }
    return 0;
}
