// Stopping the media manager with a signal at each moment of its life, counted over a few rounds per
// case: SIGINT, SIGTERM and SIGHUP each end it as Ctrl-C does, with exit status 0, its exit lines
// logged, no socket file, no generator and a free instance lock left behind, however early they come.

#include "harness.hpp"

#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
using holdkit::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

enum class Moment {
    BeforeTheSocket,      // held in its open of the instance lock, before the socket file is made
    SocketAppears,        // as soon as the socket file is there
    WhileWorkspacesLoad,  // held in the database open of the listed show
    WhileServing,         // a client connected, its show open
};

struct Case {
    const char* name;
    Moment moment;
    std::vector<int> signals;  // one right after the other, at the moment
    int at_exit = 0;           // sent once the program logs that it exits; 0: none
    int rounds;
};

struct Tally {
    int rounds = 0;
    int status_0 = 0;
    int exit_lines = 0;
    int socket_left = 0;
    int generator_left = 0;
    int lock_held = 0;
    bool clean() const {
        return status_0 == rounds && exit_lines == rounds && socket_left == 0 && generator_left == 0 && lock_held == 0;
    }
};

std::string describe(const Case& c, const Tally& tally) {
    std::ostringstream out;
    out << c.name << ": " << tally.rounds << " rounds, status 0 in " << tally.status_0 << ", exit lines in "
        << tally.exit_lines << ", socket file left in " << tally.socket_left << ", generator left in "
        << tally.generator_left << ", lock held in " << tally.lock_held;
    return out.str();
}

// Waits until a file named `name` is created in the folder that `watch` (an inotify descriptor)
// watches; false at the limit.
bool wait_created(int watch, const std::string& name) {
    const auto deadline = Clock::now() + kWaitLimit;
    alignas(inotify_event) char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd readable{watch, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// Whether a process still holds the instance lock beside the socket.
bool lock_held(const fs::path& socket) {
    UniqueFd lock(::open((socket.native() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0;
}

// The program's media generator: the child its main thread started.
std::optional<pid_t> generator_of(pid_t program) {
    const std::string task = std::to_string(program);
    std::ifstream children("/proc/" + task + "/task/" + task + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    return std::nullopt;
}

// Whether the generator outlived its program (it is then this process's child, as this process
// takes orphans over); kills and reaps it if so.
bool outlived(pid_t generator) {
    if (parent_of(generator) != ::getpid()) return false;
    ::kill(generator, SIGKILL);
    int status = 0;
    ::waitpid(generator, &status, 0);
    return true;
}

bool is_lock_file(const fs::path& name) { return name.extension() == ".lock"; }
bool any_file(const fs::path&) { return true; }

// One round: starts the program over the listed show, signals it at the moment and counts what is
// left once it has ended. False when the round could not be run.
bool run_round(const UserEnv& env, const fs::path& show, const Case& c, const std::string& label, Tally& tally) {
    std::optional<OpenHold> hold;
    UniqueFd watch;
    if (c.moment == Moment::BeforeTheSocket) hold.emplace(env.runtime_dir());
    if (c.moment == Moment::WhileWorkspacesLoad) hold.emplace(env.meta_folder(show) / "Database");
    if (c.moment == Moment::SocketAppears) {
        watch = UniqueFd(::inotify_init1(IN_CLOEXEC));
        if (!watch || ::inotify_add_watch(watch.get(), env.runtime_dir().c_str(), IN_CREATE) < 0) {
            ADD_FAILURE() << label << ": inotify: " << std::strerror(errno);
            return false;
        }
    }

    Program program(env, scripted_program(), label + ".txt");
    std::optional<Client> client;
    auto failed = [&](const std::string& step) {
        ADD_FAILURE() << label << ": " << step << "\n" << program.log();
        return false;
    };
    switch (c.moment) {
        case Moment::BeforeTheSocket:
        case Moment::WhileWorkspacesLoad: {
            auto held = hold->wait(c.moment == Moment::BeforeTheSocket ? is_lock_file : any_file);
            if (!held) return failed("the program never got to the moment");
            if (held->pid != program.pid()) return failed("held another process, at " + held->path.string());
            break;
        }
        case Moment::SocketAppears:
            if (!wait_created(watch.get(), env.socket_path().filename())) return failed("no socket file");
            break;
        case Moment::WhileServing:
            if (!program.wait_ready()) return failed("not ready");
            client.emplace(env.socket_path());
            if (!client->handshake() || !client->start(show.string())) return failed("the show did not open");
            break;
    }
    const std::optional<pid_t> generator = generator_of(program.pid());
    if (!generator) return failed("no generator");
    for (const int number : c.signals) program.signal(number);
    if (hold) hold->release();
    if (c.at_exit != 0) {
        if (!program.wait_for_log("Exiting due to Ctrl-C input")) return failed("no exit line");
        program.signal(c.at_exit);
    }

    const auto status = program.wait_exit();
    if (!status) return failed("did not end");
    ++tally.rounds;
    if (*status == 0) ++tally.status_0;
    const std::string log = program.log();
    const auto exiting = find_line(log, "INFO mediahold: Exiting due to Ctrl-C input");
    if (exiting && find_line(log, "INFO mediahold: Media manager is finished", *exiting)) ++tally.exit_lines;
    std::error_code ec;
    if (fs::symlink_status(env.socket_path(), ec).type() != fs::file_type::not_found) {
        ++tally.socket_left;
        fs::remove(env.socket_path(), ec);  // for the next round to start as after a clean end
    }
    if (outlived(*generator)) ++tally.generator_left;
    if (lock_held(env.socket_path())) ++tally.lock_held;
    return true;
}

// A case's rounds, one after the other, in a user environment of its own whose settings file lists
// a show: the start-up loads it, and its database folder is where the load can be held.
Tally run_case(const Case& c, const std::string& label) {
    Tally tally;
    UserEnv env;
    const fs::path show = env.make_show("show");
    env.list_shows({show});
    fs::create_directories(env.meta_folder(show) / "Database");
    for (int round = 0; round < c.rounds; ++round) {
        if (!run_round(env, show, c, label + "-round" + std::to_string(round), tally)) break;
    }
    return tally;
}

bool is_held(Moment moment) { return moment == Moment::BeforeTheSocket || moment == Moment::WhileWorkspacesLoad; }

TEST(StopSignals, EachEndsTheProgramCleanlyAtEveryMoment) {
    // A program's generator becomes this process's child when the program dies first.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const holdkit::testing::TempDir probe_folder;
    const std::string no_hold = OpenHold(probe_folder.path()).unavailable();
    const std::vector<Case> cases = {
        {"SIGTERM before the socket file exists", Moment::BeforeTheSocket, {SIGTERM}, 0, 1},
        {"SIGINT as soon as the socket file appears", Moment::SocketAppears, {SIGINT}, 0, 2},
        {"SIGTERM as soon as the socket file appears", Moment::SocketAppears, {SIGTERM}, 0, 2},
        {"SIGHUP as soon as the socket file appears", Moment::SocketAppears, {SIGHUP}, 0, 2},
        {"SIGINT while workspaces load", Moment::WhileWorkspacesLoad, {SIGINT}, 0, 1},
        {"SIGHUP while workspaces load", Moment::WhileWorkspacesLoad, {SIGHUP}, 0, 1},
        {"SIGTERM then SIGHUP while workspaces load", Moment::WhileWorkspacesLoad, {SIGTERM, SIGHUP}, 0, 1},
        {"SIGHUP while serving", Moment::WhileServing, {SIGHUP}, 0, 1},
        {"SIGTERM then SIGHUP while serving", Moment::WhileServing, {SIGTERM, SIGHUP}, 0, 2},
        {"SIGTERM while serving, SIGHUP as it exits", Moment::WhileServing, {SIGTERM}, SIGHUP, 2},
    };
    // The cases side by side: each has its own programs, folders and socket. Without fanotify the
    // program cannot be held at a moment, and those cases are left out.
    std::vector<Tally> tallies(cases.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!no_hold.empty() && is_held(cases[i].moment)) continue;
        runs.emplace_back([&, i] { tallies[i] = run_case(cases[i], "case" + std::to_string(i)); });
    }
    for (std::thread& run : runs) run.join();

    std::string table;
    bool clean = true;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!no_hold.empty() && is_held(cases[i].moment)) {
            table += "\n" + std::string(cases[i].name) + ": left out, no fanotify here (" + no_hold + ")";
            continue;
        }
        EXPECT_EQ(tallies[i].rounds, cases[i].rounds) << cases[i].name;
        clean = clean && tallies[i].clean();
        table += "\n" + describe(cases[i], tallies[i]);
    }
    EXPECT_TRUE(clean) << table;
    if (!no_hold.empty()) GTEST_SKIP() << "only partly run:" << table;
}

}  // namespace
}  // namespace mediahold::frontend::testing
