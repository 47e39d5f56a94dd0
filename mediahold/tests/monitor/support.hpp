#pragma once
// Shared pieces of the monitor tests: real temporary folders, small files, and actors that stand in
// for the monitor (taking watcher batches) and for the workspace (taking changed paths).

#include "../actor/test_loop.hpp"
#include "actor/actor.hpp"
#include "monitor/actor.hpp"
#include "monitor/watcher.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mediahold::monitor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a slow machine only makes a test take longer, never fail.
// Only a hang should reach it: ctest's own timeout comes first on any machine.
inline constexpr std::chrono::minutes kWait{10};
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

// A BatchSink spawned on `io`, and the batches it keeps.
struct SpawnedBatchSink {
    explicit SpawnedBatchSink(asio::io_context& io) : addr(actor::spawn(io, BatchSink{.batches = batches})) {}
    actor::WeakRecipient<WatcherEvents> recipient() const { return addr.recipient<WatcherEvents>().downgrade(); }

    std::shared_ptr<std::vector<WatcherEvents>> batches = std::make_shared<std::vector<WatcherEvents>>();
    actor::Addr<BatchSink> addr;
};

// Every item of the batches of `Item`s (events or errors), in order.
template <class Item>
std::vector<Item> all_of(const std::vector<WatcherEvents>& batches) {
    std::vector<Item> out;
    for (const WatcherEvents& batch : batches) {
        if (const auto* items = std::get_if<std::vector<Item>>(&batch.batch)) {
            out.insert(out.end(), items->begin(), items->end());
        }
    }
    return out;
}

inline std::vector<WatchEvent> all_events(const std::vector<WatcherEvents>& batches) {
    return all_of<WatchEvent>(batches);
}

inline std::vector<NotifyError> all_errors(const std::vector<WatcherEvents>& batches) {
    return all_of<NotifyError>(batches);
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

// The descriptors of the inotify instances this process holds open.
inline std::vector<int> inotify_fds() {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") {
            fds.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return fds;
}

// How many inotify instances this process holds open: a watcher that is gone holds none.
inline std::size_t inotify_instances() { return inotify_fds().size(); }

// How many kernel watches this process holds on all its inotify instances.
inline std::size_t kernel_watches() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return n;
}

// A number from /proc, e.g. /proc/sys/fs/inotify/max_queued_events; 0 when it cannot be read.
inline std::size_t proc_number(const char* file) {
    std::size_t n = 0;
    std::ifstream(file) >> n;
    return n;
}

inline bool write_proc(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Ends the child with a text for the parent and an exit code (77: cannot be tried here).
using Finish = std::function<void(const std::string& text, int code)>;
struct ChildOutcome {
    int code = -1;  // -1: the child did not exit normally
    std::string text;
};

// Runs `body` in a child process of its own, so that what it changes of the process (a limit, a
// seccomp filter) touches nothing else. `body` ends by calling `finish`.
inline ChildOutcome in_child(const std::function<void(const Finish&)>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
    const pid_t pid = ::fork();
    if (pid < 0) return {-1, "fork failed"};
    if (pid == 0) {
        ::close(out[0]);
        const Finish finish = [&](const std::string& text, int code) {
            [[maybe_unused]] ssize_t ignored = ::write(out[1], text.data(), text.size());
            ::_exit(code);
        };
        body(finish);
        finish("the child did not finish", 99);
    }
    ::close(out[1]);
    ChildOutcome outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        outcome.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    return outcome;
}

// Runs `body` in a child process of its own, as root of a user namespace of its own, so that the
// user's inotify limits can be lowered there (in /proc/sys/user) and nothing else on the machine
// runs into them. `body` ends by calling `finish`.
inline ChildOutcome in_user_namespace(const std::function<void(const Finish&)>& body) {
    return in_child([&](const Finish& finish) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER) != 0) finish("no user namespaces here", 77);
        write_proc("/proc/self/setgroups", "deny");
        write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        body(finish);
    });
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
