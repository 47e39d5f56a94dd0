// The media-folder watch: setting it up on a large Assets tree, and a burst of file writes handed
// over and summarised on the main thread. Each beside its anchor from the same run:
//   BM_WalkTree / BM_WalkAndStatTree / BM_RawAddWatches
//                                    floors of BM_WatchSetUp (listing the tree; listing it and
//                                    looking at each file, whose identifier, size and time the
//                                    set-up records; one inotify watch per folder from a ready list)
//   BM_PostPathsDirectly             floor of BM_SummariseBurst and BM_BurstEndToEnd (the 10,000
//                                    changed paths posted to the workspace one by one)
//   BM_ManyWorkspacesSetUp           the watches of many small workspaces in one program, beside an
//                                    inotify instance of each workspace's own watching its folders
//                                    (counter anchor_ms, and ratio); inotify_fds: descriptors held
//   BM_SharedReader                  a stream of writes in busy shows, its events through the
//                                    shared reader to each show's thread, beside a bare loop reading
//                                    the same events from an instance of its own: events per CPU
//                                    second of each (events_per_s, anchor_per_s), the ratio of their
//                                    CPU per event; taker_us: CPU per event of the shows' threads;
//                                    handed_share: events handed over per event the bare loop read
#include "monitor/actor.hpp"
#include "monitor/shared_inotify.hpp"
#include "monitor/watcher.hpp"

#include "holdkit/testing/temp_dir.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mediahold;
using namespace mediahold::monitor;

constexpr int kShows = 10;           // 10 folders below Assets, 99 below each: 1,000 folders
constexpr int kTakesPerShow = 99;
constexpr int kFilesPerFolder = 10;  // 10,000 files
constexpr std::size_t kFiles = 10'000;

// Built once for the whole run.
struct AssetsTree {
    holdkit::testing::TempDir temp;
    fs::path root = temp.path() / "Assets";
    std::vector<std::string> folders;  // every folder below root
    std::vector<fs::path> files;

    AssetsTree() {
        auto fill = [&](const fs::path& dir) {
            fs::create_directories(dir);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                files.push_back(dir / ("clip" + std::to_string(f) + ".mov"));
                std::ofstream(files.back()) << "x";
            }
        };
        for (int show = 0; show < kShows; ++show) {
            const fs::path dir = root / ("show" + std::to_string(show));
            fill(dir);
            for (int take = 0; take < kTakesPerShow; ++take) fill(dir / ("take" + std::to_string(take)));
        }
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_directory()) folders.push_back(entry.path().string());
        }
    }
};

AssetsTree& tree() {
    static AssetsTree instance;
    return instance;
}

struct PathCounter {
    std::shared_ptr<std::size_t> seen = std::make_shared<std::size_t>(0);
    void handle(MediaPathChanged, actor::Context<PathCounter>&) { ++*seen; }
};

struct BatchSink {
    void handle(WatcherEvents, actor::Context<BatchSink>&) {}
};

// Runs the loop until `done()`; the loop's CPU time on this thread, in seconds.
double run_loop_until(asio::io_context& io, const std::function<bool()>& done) {
    timespec start{}, end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    while (!done()) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));  // sleeps until a batch comes
        io.poll();                                      // then runs what it set off
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// Counts what is below `dir`; with `stat_files`, looks at each file too.
void count_listing(const std::string& dir, std::size_t& entries, bool stat_files = false) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        ++entries;
        if (e->d_type == DT_DIR) {
            count_listing(dir + "/" + e->d_name, entries, stat_files);
        } else if (stat_files) {
            struct stat info {};
            ::fstatat(::dirfd(listing), e->d_name, &info, AT_SYMLINK_NOFOLLOW);
            benchmark::DoNotOptimize(info.st_size);
        }
    }
    ::closedir(listing);
}

void BM_WalkTree(benchmark::State& state) {
    const std::string root = tree().root.string();
    for (auto _ : state) {
        std::size_t entries = 0;
        count_listing(root, entries);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_WalkTree)->Unit(benchmark::kMillisecond);

void BM_WalkAndStatTree(benchmark::State& state) {
    const std::string root = tree().root.string();
    for (auto _ : state) {
        std::size_t entries = 0;
        count_listing(root, entries, true);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_WalkAndStatTree)->Unit(benchmark::kMillisecond);

void BM_RawAddWatches(benchmark::State& state) {
    const AssetsTree& t = tree();
    for (auto _ : state) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd, t.root.c_str(), IN_CREATE | IN_MODIFY);
        for (const std::string& dir : t.folders) ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY);
        state.PauseTiming();
        ::close(fd);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RawAddWatches)->Unit(benchmark::kMillisecond);

void BM_WatchSetUp(benchmark::State& state) {
    const AssetsTree& t = tree();
    asio::io_context io;
    auto sink = actor::spawn(io, BatchSink{});
    for (auto _ : state) {
        auto watcher = FileWatcher::create(t.root, sink.recipient<WatcherEvents>().downgrade());
        if (!watcher) {
            state.SkipWithError(watcher.error().display().c_str());
            break;
        }
        state.PauseTiming();
        watcher->reset();
        state.ResumeTiming();
    }
    state.counters["folders"] = static_cast<double>(t.folders.size() + 1);
    state.counters["files"] = static_cast<double>(t.files.size());
}
BENCHMARK(BM_WatchSetUp)->Unit(benchmark::kMillisecond);

// A loop with a stand-in workspace that counts the paths posted to it, and optionally the monitor
// of the Assets tree posting to it.
struct Workspace {
    asio::io_context io;
    std::shared_ptr<std::size_t> seen = std::make_shared<std::size_t>(0);
    actor::Addr<PathCounter> addr = actor::spawn(io, PathCounter{seen});
    std::optional<MonitorActor::Address> monitor;

    bool watch(benchmark::State& state, WatchTiming timing) {
        auto started = MonitorActor::start(io, tree().root, addr.recipient<MediaPathChanged>().downgrade(), timing);
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            return false;
        }
        monitor = std::move(*started);
        return true;
    }
    // The actors stop, and the watcher's threads end, before the loop goes.
    ~Workspace() {
        monitor.reset();
        addr = {};
        io.restart();
        io.run();
    }
};

void BM_PostPathsDirectly(benchmark::State& state) {
    const AssetsTree& t = tree();
    Workspace w;
    auto recipient = w.addr.recipient<MediaPathChanged>();
    for (auto _ : state) {
        *w.seen = 0;
        // Sent from inside the loop, as the monitor's handler sends them.
        asio::post(w.io, [&] {
            for (const fs::path& file : t.files) recipient.tell(MediaPathChanged{file});
        });
        w.io.restart();
        w.io.run();
    }
}
BENCHMARK(BM_PostPathsDirectly)->Unit(benchmark::kMillisecond);

// The batch 10,000 single writes give: per file a modification and the close after writing.
void BM_SummariseBurst(benchmark::State& state) {
    Workspace w;
    if (!w.watch(state, WatchTiming{.debounce = std::chrono::hours(1), .tick = std::chrono::milliseconds(500)})) return;
    std::vector<WatchEvent> burst;
    for (const fs::path& file : tree().files) {
        burst.push_back({EventKind::Modify, {file}});
        burst.push_back({EventKind::Access, {file}});
    }
    for (auto _ : state) {
        state.PauseTiming();
        WatcherEvents batch{burst};
        *w.seen = 0;
        state.ResumeTiming();
        w.monitor->tell(std::move(batch));
        // Until the last path is posted: the loop also holds the idle trim's timer.
        w.io.restart();
        while (*w.seen < kFiles) w.io.run_one();
    }
    if (*w.seen != kFiles) state.SkipWithError("not every path was posted");
}
BENCHMARK(BM_SummariseBurst)->Unit(benchmark::kMillisecond);

// 10,000 real writes through the watcher's threads; counts only the main thread's CPU time.
void BM_BurstEndToEnd(benchmark::State& state) {
    Workspace w;
    if (!w.watch(state, WatchTiming{.debounce = std::chrono::milliseconds(200), .tick = std::chrono::milliseconds(50)})) {
        return;
    }
    auto busy = asio::make_work_guard(w.io);  // so that the loop sleeps until a batch comes
    for (auto _ : state) {
        *w.seen = 0;
        for (const fs::path& file : tree().files) std::ofstream(file, std::ios::app) << "y";
        state.SetIterationTime(run_loop_until(w.io, [&] { return *w.seen >= kFiles; }));
    }
}
BENCHMARK(BM_BurstEndToEnd)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Many small workspaces, each an Assets folder with a few folders below it.
struct ManyAssets {
    static constexpr int kFoldersEach = 4;
    holdkit::testing::TempDir temp;
    std::vector<fs::path> roots;
    std::vector<std::vector<std::string>> folders;  // per workspace, its root first

    explicit ManyAssets(int workspaces) {
        for (int w = 0; w < workspaces; ++w) {
            const fs::path root = temp.path() / ("show" + std::to_string(w)) / "Media" / "Assets";
            roots.push_back(root);
            folders.emplace_back(std::vector<std::string>{root.string()});
            for (int f = 0; f < kFoldersEach; ++f) {
                const fs::path dir = root / ("take" + std::to_string(f));
                fs::create_directories(dir);
                std::ofstream(dir / "clip.mov") << "x";
                folders.back().push_back(dir.string());
            }
        }
    }
};

std::size_t inotify_fds() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

void BM_ManyWorkspacesSetUp(benchmark::State& state) {
    const int workspaces = static_cast<int>(state.range(0));
    const ManyAssets many(workspaces);
    asio::io_context io;
    auto sink = actor::spawn(io, BatchSink{});
    double op_total = 0;
    double anchor_total = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<FileWatcher>> watchers;
        const auto start = std::chrono::steady_clock::now();
        for (const fs::path& root : many.roots) {
            auto watcher = FileWatcher::create(root, sink.recipient<WatcherEvents>().downgrade());
            if (!watcher) {
                const std::string why =
                    "workspace " + std::to_string(watchers.size() + 1) + ": " + watcher.error().display();
                state.SkipWithError(why.c_str());
                return;
            }
            watchers.push_back(std::move(*watcher));
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        op_total += took;
        held = inotify_fds();
        watchers.clear();

        // The anchor: an instance per workspace watching its folders and listing them. Each is
        // closed, untimed, before the next: the user may not hold as many at once.
        for (const auto& list : many.folders) {
            const auto anchor_start = std::chrono::steady_clock::now();
            const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            for (const std::string& dir : list) ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY);
            std::size_t entries = 0;
            count_listing(list.front(), entries);
            benchmark::DoNotOptimize(entries);
            anchor_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - anchor_start).count();
            ::close(fd);
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["inotify_fds"] = static_cast<double>(held);
    state.counters["anchor_ms"] = anchor_total / iterations * 1e3;
    state.counters["ratio"] = anchor_total > 0 ? op_total / anchor_total : 0;
}
BENCHMARK(BM_ManyWorkspacesSetUp)->Arg(100)->Arg(200)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Shows whose folders take a stream of writes, each alternating between two files so that the
// kernel merges no event into the one before it.
struct BusyFolders {
    holdkit::testing::TempDir temp;
    std::vector<fs::path> folders;
    std::vector<int> files;

    explicit BusyFolders(int shows) {
        for (int s = 0; s < shows; ++s) {
            folders.push_back(temp.path() / ("show" + std::to_string(s)) / "Media" / "Assets");
            fs::create_directories(folders.back());
            for (const char* name : {"a.mov", "b.mov"}) {
                files.push_back(::open((folders.back() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            }
        }
    }
    ~BusyFolders() {
        for (int fd : files) ::close(fd);
    }
};

// What a read loop of its own does with the events: read them and look at each.
std::size_t bare_read(int fd, std::vector<char>& buffer) {
    std::size_t events = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) return events;
        for (const char* at = buffer.data(); at < buffer.data() + n;) {
            const auto* event = reinterpret_cast<const ::inotify_event*>(at);
            benchmark::DoNotOptimize(event->wd);
            ++events;
            at += sizeof(::inotify_event) + event->len;
        }
    }
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A thread that runs `loop(wake_fd, stopping)` until told to stop (`stopping` set, then the eventfd
// `wake_fd` written to); its CPU time, once stopped.
class LoopThread {
public:
    using Loop = std::function<void(int wake_fd, const std::atomic<bool>& stopping)>;

    explicit LoopThread(Loop loop) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this, loop = std::move(loop)] {
            const double start = thread_cpu_seconds();
            loop(wake_, stopping_);
            cpu_ = thread_cpu_seconds() - start;
        });
    }
    double stop() {
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        return cpu_;
    }

private:
    int wake_;
    std::atomic<bool> stopping_{false};
    double cpu_ = 0;
    std::thread thread_;
};

// A bare read loop: waits for the kernel's queue of `fd` and reads it, counting the events.
LoopThread::Loop bare_loop(int fd, std::size_t& events) {
    return [fd, &events](int wake_fd, const std::atomic<bool>& stopping) {
        std::vector<char> buffer(64 * 1024);
        pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake_fd, .events = POLLIN, .revents = 0}};
        while (::poll(fds, 2, -1) >= 0 && !stopping) events += bare_read(fd, buffer);
    };
}

// A show's watch thread, reduced to taking what it is handed and counting it.
class Taker {
public:
    explicit Taker(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {
        thread_ = std::thread([this] {
            const double start = thread_cpu_seconds();
            Inbox::Taken got;
            while (inbox_->take(got, std::nullopt, std::nullopt)) {
                std::size_t events = 0;
                for_each_event(got.events, [&](const ::inotify_event&) { ++events; });
                taken.fetch_add(events, std::memory_order_relaxed);
            }
            cpu_ = thread_cpu_seconds() - start;
        });
    }
    double stop() {
        inbox_->close();
        thread_.join();
        return cpu_;
    }
    std::atomic<std::size_t> taken{0};

private:
    std::shared_ptr<Inbox> inbox_;
    double cpu_ = 0;
    std::thread thread_;
};

// Writers stream small writes into busy shows while two loops read the same events from two inotify
// instances watching the same folders: the shared reader handing them to each show's thread, and a
// bare loop that only reads them. Figures are CPU seconds of each loop per event it got.
void BM_SharedReader(benchmark::State& state) {
    const int shows = static_cast<int>(state.range(0));
    constexpr std::size_t kWritesEach = 50'000;
    const BusyFolders busy(shows);
    auto opened = Inotify::open();
    if (!opened) return state.SkipWithError("inotify_init1 failed");
    InotifyRouter router(*opened);
    const int bare_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const fs::path& folder : busy.folders) ::inotify_add_watch(bare_fd, folder.c_str(), IN_MODIFY);

    double reader_cpu = 0, bare_cpu = 0, taker_cpu = 0;
    std::size_t handed = 0, read = 0;
    for (auto _ : state) {
        // Each show's thread with an inbox of its own, for this round.
        std::vector<std::pair<Inotify::HolderId, int>> watches;
        std::vector<std::unique_ptr<Taker>> takers;
        for (const fs::path& folder : busy.folders) {
            const Inotify::HolderId holder = router.inotify()->new_holder();
            auto inbox = std::make_shared<Inbox>();
            if (!router.attach(holder, inbox)) return state.SkipWithError("cannot attach");
            const auto wd = router.inotify()->add_watch(holder, folder.c_str(), IN_MODIFY);
            if (!wd) return state.SkipWithError("cannot watch the busy folders");
            watches.emplace_back(holder, *wd);
            takers.push_back(std::make_unique<Taker>(std::move(inbox)));
        }
        std::size_t bare_events = 0;
        LoopThread reader([&](int wake_fd, const std::atomic<bool>& stopping) { router.serve(wake_fd, stopping); });
        LoopThread bare(bare_loop(bare_fd, bare_events));
        {
            std::vector<std::thread> writers;
            for (std::size_t w = 0; w < busy.files.size(); w += 2) {
                writers.emplace_back([&, w] {
                    const char bytes[16] = {};
                    for (std::size_t i = 0; i < kWritesEach; ++i) {
                        [[maybe_unused]] ssize_t ignored = ::pwrite(busy.files[w + i % 2], bytes, sizeof bytes, 0);
                    }
                });
            }
            for (auto& writer : writers) writer.join();
        }
        // Both queues drained: their last events came in before the writers ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double took = reader.stop();
        bare_cpu += bare.stop();
        read += bare_events;
        for (std::size_t i = 0; i < takers.size(); ++i) {
            taker_cpu += takers[i]->stop();
            handed += takers[i]->taken.load();
            router.detach(watches[i].first);
            router.inotify()->remove_watch(watches[i].first, watches[i].second);
        }
        reader_cpu += took;
        state.SetIterationTime(took);
    }
    ::close(bare_fd);
    state.counters["events_per_s"] = static_cast<double>(handed) / reader_cpu;
    state.counters["anchor_per_s"] = static_cast<double>(read) / bare_cpu;
    state.counters["ratio"] = (reader_cpu / static_cast<double>(handed)) / (bare_cpu / static_cast<double>(read));
    state.counters["taker_us"] = taker_cpu / static_cast<double>(handed) * 1e6;
    state.counters["handed_share"] = static_cast<double>(handed) / static_cast<double>(read);
}
BENCHMARK(BM_SharedReader)->Arg(1)->Arg(4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
