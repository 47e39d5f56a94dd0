#pragma once
// Shared pieces of the monitor tests: real temporary folders, small files, and actors that stand in
// for the monitor (taking watcher batches) and for the workspace (taking changed paths).

#include "../actor/test_loop.hpp"
#include "actor/actor.hpp"
#include "monitor/actor.hpp"
#include "monitor/watcher.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mediahold::monitor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a slow machine only makes a test take longer, never fail.
inline constexpr std::chrono::seconds kWait{30};
// Short enough for quick tests; no test outcome depends on it.
inline constexpr WatchTiming kQuick{.debounce = std::chrono::milliseconds(300), .tick = std::chrono::milliseconds(50)};
// Nothing falls due while a test runs.
inline constexpr WatchTiming kNever{.debounce = std::chrono::hours(1), .tick = std::chrono::milliseconds(50)};

inline void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Stands in for the MonitorActor: keeps every batch.
struct BatchSink {
    std::shared_ptr<std::vector<WatcherEvents>> batches = std::make_shared<std::vector<WatcherEvents>>();
    void handle(WatcherEvents batch, actor::Context<BatchSink>&) { batches->push_back(std::move(batch)); }
};

// Stands in for the Workspace: keeps every changed path in arrival order.
struct PathSink {
    std::shared_ptr<std::vector<fs::path>> paths = std::make_shared<std::vector<fs::path>>();
    void handle(MediaPathChanged change, actor::Context<PathSink>&) { paths->push_back(std::move(change.path)); }
};

// Every event of every event batch, in order.
inline std::vector<WatchEvent> all_events(const std::vector<WatcherEvents>& batches) {
    std::vector<WatchEvent> out;
    for (const WatcherEvents& batch : batches) {
        if (const auto* events = std::get_if<std::vector<WatchEvent>>(&batch.batch)) {
            out.insert(out.end(), events->begin(), events->end());
        }
    }
    return out;
}

inline bool has_event(const std::vector<WatchEvent>& events, EventKind kind, const std::vector<fs::path>& paths) {
    for (const WatchEvent& e : events) {
        if (e.kind == kind && e.paths == paths) return true;
    }
    return false;
}

inline bool has_path(const std::vector<WatchEvent>& events, const fs::path& path) {
    for (const WatchEvent& e : events) {
        for (const fs::path& p : e.paths) {
            if (p == path) return true;
        }
    }
    return false;
}

inline std::size_t count_of(const std::vector<fs::path>& paths, const fs::path& path) {
    std::size_t n = 0;
    for (const fs::path& p : paths) n += p == path ? 1 : 0;
    return n;
}

// How many inotify instances this process holds open: a watcher that is gone holds none.
inline std::size_t inotify_instances() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

// A loop that waits for messages from the watcher's threads instead of spinning.
struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);

    // Lets actors whose last address went stop (and their watchers join) before the loop goes.
    ~Loop() {
        guard.reset();
        actor::testing::run_idle(io);
    }

    bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kWait) {
        return actor::testing::run_until(io, done, limit);
    }
};

// Waits on the calling thread (no loop involved) until `done()` holds.
inline bool wait_for(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace mediahold::monitor::testing
