// The media manager as a program: start-up failures and their exit statuses, a second instance,
// a stale socket, and stopping on SIGINT and SIGTERM.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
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
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) children.push_back(std::stoi(name));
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

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, ::testing::Values(SIGINT, SIGTERM));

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
