// The media manager as a program: start-up failures and their exit statuses, a second instance,
// a stale socket, what a killed generator left, and stopping on SIGINT, SIGTERM and SIGHUP, also when
// a second one follows.

#include "harness.hpp"

#include "../generator/running_generator.hpp"

#include "holdkit/generator_temporary.hpp"
#include "holdkit/platform/unique_fd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;

// The processes whose parent is this test process.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (parent_of(pid) == ::getpid()) children.push_back(pid);
    }
    return children;
}

class SignalStop : public ::testing::TestWithParam<int> {};

TEST_P(SignalStop, EndsTheProgramAsCtrlCDoes) {
    UserEnv env;
    Program program(env, scripted_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.start(env.make_show("show").string()));

    program.signal(GetParam());
    ASSERT_EQ(program.wait_exit(), 0) << program.log();
    const std::string log = program.log();
    const auto exiting = find_line(log, "INFO mediahold: Exiting due to Ctrl-C input");
    ASSERT_TRUE(exiting) << log;
    EXPECT_TRUE(find_line(log, "INFO mediahold: Media manager is finished", *exiting)) << log;
    EXPECT_FALSE(find_line(log, "Exiting as the server stopped")) << log;
    EXPECT_FALSE(fs::exists(env.socket_path()));
    EXPECT_TRUE(client.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// Waits until `fd` holds something and appends it; false once every writer is gone.
bool read_some(int fd, std::string& into) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, -1) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n != 0;
}

// Appends what `fd` holds now.
void read_ready(int fd, std::string& into) {
    for (pollfd readable{fd, POLLIN, 0}; ::poll(&readable, 1, 0) > 0 && read_some(fd, into);) {
    }
}

// The system call a process's main thread waits in, as "<number> <arguments...>"; "" once it is
// gone or a zombie.
std::string main_thread_syscall(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") return "";
    std::ifstream syscall(proc / "task" / std::to_string(pid) / "syscall");
    std::getline(syscall, line);
    return line;
}

std::string log_files(const fs::path& state_dir) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(state_dir / "Halcyforge" / "Quorvane" / "Logs")) {
        std::ifstream in(entry.path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

TEST(Lifecycle, ASecondSigtermWhileShuttingDownIsIgnored) {
    UserEnv env;
    // Standard error goes into a pipe that the test fills: the program's first line after the first
    // signal then holds its shutdown until the test reads again.
    const fs::path fifo = env.root() / "stderr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    holdkit::platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    holdkit::platform::UniqueFd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader && filler);
    Program program(env, scripted_program(), fifo.filename().string());
    std::string stderr_text;
    while (stderr_text.find("!!!!!Started listening!!!!!") == std::string::npos) {
        ASSERT_TRUE(read_some(reader.get(), stderr_text)) << stderr_text;
    }
    // A running workspace gives the shutdown a database to close.
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.start(env.make_show("show").string()));
    read_ready(reader.get(), stderr_text);
    // Whole pages first, then single bytes into what is left of the last page.
    const std::string filling(4096, '.');
    for (const std::size_t size : {filling.size(), std::size_t{1}}) {
        while (::write(filler.get(), filling.data(), size) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    }

    program.signal(SIGTERM);
    const std::string writing_stderr = std::to_string(SYS_write) + " 0x2 ";
    for (std::string call = main_thread_syscall(program.pid()); !call.starts_with(writing_stderr);
         call = main_thread_syscall(program.pid())) {
        ASSERT_FALSE(call.empty()) << "the program ended before its exit lines";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    program.signal(SIGTERM);

    filler.reset();
    while (read_some(reader.get(), stderr_text)) {
    }
    ASSERT_EQ(program.wait_exit(), 0) << stderr_text;
    // The standard-error copy of a line may be cut by the signal; the log file has every line.
    const std::string log = log_files(env.state_dir());
    const auto exiting = find_line(log, "INFO mediahold: Exiting due to Ctrl-C input");
    ASSERT_TRUE(exiting) << log;
    EXPECT_TRUE(find_line(log, "INFO mediahold: Media manager is finished", *exiting)) << log;
    EXPECT_FALSE(fs::exists(env.socket_path()));
}

using Clock = std::chrono::steady_clock;

// Waits until the process behind the pidfd has ended; it is left to be reaped.
bool wait_ended(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

struct Stopped {
    Clock::duration shutdown;  // from the first signal to the end of the process
    int status;
};

// Starts the program, opens the show in it and stops it with `first`, followed by `second` after
// `delay` when one is given.
std::optional<Stopped> start_and_stop(const UserEnv& env, const fs::path& show, const std::string& name, int first,
                                      int second, std::optional<Clock::duration> delay) {
    Program program(env, scripted_program(), name + ".txt");
    auto failed = [&](const std::string& step) -> std::optional<Stopped> {
        ADD_FAILURE() << name << ": " << step << "\n" << program.log();
        return std::nullopt;
    };
    if (!program.wait_ready()) return failed("not ready");
    Client client(env.socket_path());
    if (!client.handshake() || !client.start(show.string())) return failed("the show did not open");
    holdkit::platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, program.pid(), 0)));
    if (!pidfd) return failed(std::string("pidfd_open: ") + std::strerror(errno));

    const Clock::time_point sent = Clock::now();
    program.signal(first);
    if (delay) {
        std::this_thread::sleep_until(sent + *delay);
        program.signal(second);
    }
    if (!wait_ended(pidfd.get())) return failed(std::string("poll: ") + std::strerror(errno));
    const Clock::duration shutdown = Clock::now() - sent;
    const auto status = program.wait_exit();
    if (!status) return failed("not reaped");
    return Stopped{shutdown, *status};
}

// A second signal that comes as the program exits, after main has returned, is ignored like one
// during the shutdown. The first rounds measure how long the shutdown takes with one show open; in
// the others the second signal follows the first after 0.7 to 1.2 times that, spread evenly. Only
// the exit status is checked.
TEST(Lifecycle, ASecondSignalAsTheProgramExitsLeavesStatus0) {
    constexpr int kMeasuringRounds = 5;
    constexpr int kRounds = 100;
    constexpr int kSignals[][2] = {
        {SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGTERM, SIGHUP}};
    UserEnv env;
    const fs::path show = env.make_show("show");

    std::vector<Clock::duration> shutdowns;
    for (int round = 0; round < kMeasuringRounds; ++round) {
        const auto [first, second] = kSignals[round % std::size(kSignals)];
        const std::string name = "measure-" + std::to_string(round);
        auto stopped = start_and_stop(env, show, name, first, second, std::nullopt);
        ASSERT_TRUE(stopped);
        ASSERT_EQ(stopped->status, 0) << name;
        shutdowns.push_back(stopped->shutdown);
    }
    std::sort(shutdowns.begin(), shutdowns.end());
    const Clock::duration shutdown = shutdowns[kMeasuringRounds / 2];

    std::string signalled;
    int signalled_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto [first, second] = kSignals[round % std::size(kSignals)];
        const std::string name = "round-" + std::to_string(round);
        const double share = 0.7 + 0.5 * round / (kRounds - 1);
        const auto delay = std::chrono::duration_cast<Clock::duration>(shutdown * share);
        auto stopped = start_and_stop(env, show, name, first, second, delay);
        ASSERT_TRUE(stopped);
        if (stopped->status == 0) continue;
        ++signalled_rounds;
        signalled += "\n" + name + ": status " + std::to_string(stopped->status) + ", second signal at " +
                     std::to_string(share) + " of the shutdown";
    }
    EXPECT_EQ(signalled_rounds, 0) << "rounds of " << kRounds << " that did not end with status 0; shutdown "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(shutdown).count()
                                   << " ms" << signalled;
}

TEST(Lifecycle, SecondInstanceExitsWithStatus1WithoutLoadingAWorkspaceAndLeavesNoChild) {
    // Orphans of the second instance would become our children and show up below.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    UserEnv env;
    Program first(env, scripted_program());
    ASSERT_TRUE(first.wait_ready()) << first.log();
    {
        Client client(env.socket_path());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.start(env.make_show("show").string()));  // now listed in the settings file
    }

    Program second(env, scripted_program(), "second.txt");
    ASSERT_EQ(second.wait_exit(), 1) << second.log();
    const std::string log = second.log();
    EXPECT_TRUE(find_line(log, "Error: IO(Os { code: 98, kind: AddrInUse")) << log;
    EXPECT_FALSE(find_line(log, "Loading workspace.")) << log;
    EXPECT_FALSE(find_line(log, "Server running with named pipe.")) << log;
    EXPECT_EQ(own_children(), std::vector<pid_t>{first.pid()});

    // The first instance still serves.
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.start((env.root() / "show").string()));
}

TEST(Lifecycle, StaleSocketIsRecovered) {
    UserEnv env;
    {
        // A socket file that a dead instance left behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, env.socket_path().c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        ASSERT_TRUE(fs::is_socket(env.socket_path()));
    }
    Program program(env, scripted_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    Client client(env.socket_path());
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.start(env.make_show("show").string()));
}

bool is_generator_temporary(const fs::path& name) {
    return holdkit::generator_temporary_writer(name.native()).has_value();
}

// The program and its generator killed after the generator made its temporary file and before the
// rename: the next start removes that file, and only that one.
TEST(Lifecycle, TheStartRemovesTheTemporaryFileOfAGeneratorKilledBeforeItsRename) {
    // The killed program's generator becomes this process's child, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    UserEnv env;
    const fs::path show = env.make_show("show");
    ASSERT_NO_FATAL_FAILURE(make_clip(show / "Media" / "Assets" / "clip.mp4"));
    const fs::path thumbnails = env.meta_folder(show) / "Thumbnails";
    fs::create_directories(thumbnails);
    // The temporary file of a generator that still runs, and one whose writer's id another program
    // has now (this test).
    fs::create_directories(env.root() / "stand-in");
    const mediahold::testing::RunningGenerator running(env.root() / "stand-in");
    const std::string running_writers = holdkit::generator_temporary_name(running.pid(), 0);
    std::ofstream(thumbnails / running_writers) << "still being written";
    const std::string reused_id = holdkit::generator_temporary_name(::getpid(), 1);
    std::ofstream(thumbnails / reused_id) << "left by a generator whose id this test has";
    OpenHold hold(thumbnails);
    if (!hold.unavailable().empty()) GTEST_SKIP() << "no fanotify here: " << hold.unavailable();

    fs::path left;
    pid_t generator = -1;
    {
        Program program(env, real_program());
        ASSERT_TRUE(program.wait_ready()) << program.log();
        Client client(env.socket_path());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.start(show.string()));  // now listed in the settings file
        hw::AddMediaReference add;
        add.uuid = "6b3d1f2e-8a4c-4e5f-9a7b-1c2d3e4f5a6b";
        add.url = (show / "Media" / "Assets" / "clip.mp4").string();
        client.send_request("add", add);
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << program.log();
        ASSERT_EQ(reply_kind(*reply), 2) << error_text(*reply);

        // Held where its temporary file has just been made.
        auto held = hold.wait(is_generator_temporary);
        ASSERT_TRUE(held) << program.log();
        left = held->path;
        generator = held->pid;
        ASSERT_NE(generator, program.pid());
        program.signal(SIGKILL);
        ASSERT_EQ(program.wait_exit(), 128 + SIGKILL) << program.log();
        ASSERT_EQ(::kill(generator, SIGKILL), 0);
        hold.release();
        int status = 0;
        ASSERT_EQ(::waitpid(generator, &status, 0), generator);
    }
    ASSERT_TRUE(fs::is_regular_file(left));
    ASSERT_EQ(holdkit::generator_temporary_writer(left.filename().native()), generator);
    // Not a name the generator writes, though the writer has ended.
    const std::string look_alike = ".stillwright-0" + std::to_string(generator) + "-0.tmp";
    std::ofstream(thumbnails / look_alike) << "someone else's";

    Program program(env, real_program(), "restart.txt");
    ASSERT_TRUE(program.wait_for_log("Removed stray snapshot files.")) << program.log();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(thumbnails / reused_id));
    EXPECT_TRUE(fs::exists(thumbnails / running_writers));
    EXPECT_TRUE(fs::exists(thumbnails / look_alike));
}

TEST(Lifecycle, MissingGeneratorExitsWithStatus101) {
    UserEnv env;
    // The program alone in a folder, and nothing to find along PATH either.
    const fs::path alone = env.root() / "alone";
    fs::create_directories(alone);
    std::error_code linked;
    fs::create_hard_link(real_program(), alone / "mediahold", linked);
    if (linked) fs::copy_file(real_program(), alone / "mediahold");
    env.variables["PATH"] = "/nonexistent";

    Program program(env, alone / "mediahold");
    ASSERT_EQ(program.wait_exit(), 101) << program.log();
    EXPECT_TRUE(find_line(program.log(), "Can't start generator named: stillwright")) << program.log();
    EXPECT_FALSE(fs::exists(env.socket_path()));
}

TEST(Lifecycle, BadLogFilterExitsWithStatus1) {
    UserEnv env;
    env.variables["MEDIAHOLD_LOG"] = "mediahold=verbose";
    Program program(env, scripted_program());
    ASSERT_EQ(program.wait_exit(), 1) << program.log();
    const std::string log = program.log();
    EXPECT_EQ(log.rfind("Error: Logger(BadEnvironment(", 0), 0u) << log;
    EXPECT_FALSE(fs::exists(env.socket_path()));
}

}  // namespace
}  // namespace mediahold::frontend::testing
