/*
 * Tests the platform layer against the real system: the current user's name, the choice and
 * vetting of a private runtime folder, process helpers (executable path, close-on-exec, SIGPIPE)
 * and the local stream socket listener with its lock file. Anything that changes identity or
 * signal handling runs in a forked child through run_in_child, so the test process keeps its own
 * uid and dispositions. Tests that need another user skip unless run as root. Socket traffic is
 * driven by run_awaitable on the fixture's io_context, so a stalled accept or read shows up as an
 * empty result instead of a hang.
 */
#include "holdkit/platform/local_socket.hpp"
#include "holdkit/platform/process.hpp"
#include "holdkit/platform/runtime_dir.hpp"
#include "holdkit/platform/user.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/pipes/packet.hpp"
#include "packet_test_stream.hpp"
#include "platform_test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using holdkit::IoErrorKind;
using holdkit::platform::LocalListener;
using holdkit::platform::LocalSocket;
using holdkit::testing::kNobody;
using holdkit::testing::run_awaitable;
using holdkit::testing::run_in_child;
using holdkit::testing::TempDir;

// lstat reports a symlink itself rather than its target. If the call fails, the zero-initialised
// struct yields mode 0 and the failure is recorded against the path.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

bool is_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// ---- user name -------------------------------------------------------------------------------------

TEST(PlatformUser, NameOfTheEffectiveUserOrUnknown) {
    // The expected name comes from the same password database entry for the effective uid.
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(holdkit::platform::current_user_name(), entry->pw_name);

    // Everything below switches uid, which needs root and is done only in children.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const passwd* nobody = ::getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    // Copied before forking because the passwd record returned by getpwuid may be overwritten by
    // later lookups.
    const std::string nobody_name = nobody->pw_name;
    // The child's exit status carries the verdict: 10 when the uid switch failed, 11 when the name
    // differs, 0 on success.
    EXPECT_EQ(run_in_child([&] {
                  if (!holdkit::testing::become_user(kNobody)) return 10;
                  return holdkit::platform::current_user_name() == nobody_name ? 0 : 11;
              }),
              0);
    // A uid with no account has no name.
    EXPECT_EQ(run_in_child([] {
                  if (!holdkit::testing::become_user(54321)) return 10;
                  // The expected fallback text is exactly "Unknown".
                  return holdkit::platform::current_user_name() == "Unknown" ? 0 : 11;
              }),
              0);
}

// ---- runtime folder --------------------------------------------------------------------------------

class RuntimeDir : public ::testing::Test {
protected:
    TempDir temp_root_;
    const uid_t uid_ = ::geteuid();
    // The fallback folder the function is expected to create under the temporary root, named from
    // the uid; each test gets a fresh root.
    fs::path fallback() const { return temp_root_.path() / ("zq_mm-" + std::to_string(uid_)); }
};

TEST_F(RuntimeDir, UsesXdgRuntimeDirWhenItIsPrivate) {
    TempDir xdg;
    ASSERT_EQ(::chmod(xdg.path().c_str(), 0700), 0);
    // A 0700 folder passed as the XDG value is returned unchanged, and no fallback is created.
    auto dir = holdkit::platform::runtime_dir_for(xdg.path().c_str(), temp_root_.path(), uid_);
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, xdg.path());
    EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(RuntimeDir, FallsBackToAPrivateTempFolder) {
    TempDir open_xdg;
    ASSERT_EQ(::chmod(open_xdg.path().c_str(), 0750), 0);
    const std::string relative = "run/user";
    // Null, empty, relative, group-accessible and missing XDG values must all lead to the
    // fallback. From the second pass on the folder already exists, so an existing private fallback
    // is accepted as well.
    const char* unusable[] = {nullptr, "", relative.c_str(), open_xdg.path().c_str(), "/nonexistent/xdg"};
    const mode_t old_umask = ::umask(0);  // the folder must be 0700 whatever the umask
    for (const char* xdg : unusable) {
        auto dir = holdkit::platform::runtime_dir_for(xdg, temp_root_.path(), uid_);
        ASSERT_TRUE(dir) << dir.error().display();
        EXPECT_EQ(*dir, fallback());
        EXPECT_TRUE(S_ISDIR(mode_of(*dir)));
        EXPECT_EQ(mode_of(*dir) & 07777, 0700u);
    }
    ::umask(old_umask);
}

TEST_F(RuntimeDir, RefusesAnUnsafeFallbackAndLeavesItAlone) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* ending;
    };
    // Each case plants something unusable at the fallback path. The loop then expects
    // PermissionDenied with a message naming the path, and expects the object to survive;
    // symlink_status makes a symlink count as existing even if its target were gone.
    const Case cases[] = {
        {"symlink", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere.path(), p); }, "is a symbolic link"},
        {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "is not a directory"},
        {"open folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0755);
         },
         "is open to other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(fallback());
        c.make(fallback());
        auto dir = holdkit::platform::runtime_dir_for(nullptr, temp_root_.path(), uid_);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().kind(), IoErrorKind::PermissionDenied);
        EXPECT_EQ(dir.error().display(), "Runtime folder " + fallback().string() + " " + c.ending);
        EXPECT_TRUE(fs::exists(fs::symlink_status(fallback())));
    }
    // The symlink's target folder must also be untouched, so the refusal neither followed nor
    // removed the link.
    EXPECT_TRUE(fs::is_directory(elsewhere.path()));
}

TEST_F(RuntimeDir, RefusesFoldersOfAnotherUser) {
    if (uid_ != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir xdg;
    ASSERT_EQ(::chmod(xdg.path().c_str(), 0700), 0);
    // Both candidates are private but owned by another account. The message names the fallback, so
    // the XDG folder was passed over and the fallback was then refused for its owner.
    ASSERT_EQ(::chown(xdg.path().c_str(), kNobody, kNobody), 0);
    fs::create_directory(fallback());
    ASSERT_EQ(::chmod(fallback().c_str(), 0700), 0);
    ASSERT_EQ(::chown(fallback().c_str(), kNobody, kNobody), 0);

    auto dir = holdkit::platform::runtime_dir_for(xdg.path().c_str(), temp_root_.path(), uid_);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "Runtime folder " + fallback().string() + " belongs to another user");
}

// ---- process facilities ----------------------------------------------------------------------------

TEST(PlatformProcess, CurrentExeIsThisTestProgram) {
    auto exe = holdkit::platform::current_exe();
    ASSERT_TRUE(exe) << exe.error().display();
    EXPECT_TRUE(exe->is_absolute());
    // The expected file name is the test executable's own, so this depends on the build naming it
    // holdkit_platform_tests.
    EXPECT_EQ(exe->filename(), "holdkit_platform_tests");
    EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(PlatformProcess, CloseOnExec) {
    // Opened without O_CLOEXEC, so the flag starts clear and the change is the helper's doing.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(is_close_on_exec(fd));
    EXPECT_TRUE(holdkit::platform::set_close_on_exec(fd));
    EXPECT_TRUE(is_close_on_exec(fd));
    ::close(fd);

    auto bad = holdkit::platform::set_close_on_exec(-1);
    ASSERT_FALSE(bad);
    // A failing descriptor yields the system message followed by "(os error N)".
    EXPECT_EQ(bad.error().display(), "Bad file descriptor (os error 9)");
}

TEST(PlatformProcess, IgnoredSigpipeTurnsIntoBrokenPipe) {
    // With SIGPIPE ignored, writing to a pipe whose read end is closed returns an error instead of
    // ending the process, and the error must map to BrokenPipe. Doing it in a child keeps the test
    // process's signal disposition intact.
    const int status = run_in_child([] {
        holdkit::platform::ignore_sigpipe();
        int fds[2];
        if (::pipe(fds) != 0) return 10;
        ::close(fds[0]);
        auto written = holdkit::pipes::blocking::write_packet(fds[1], std::vector<std::uint8_t>{1});
        return !written && written.error().kind() == IoErrorKind::BrokenPipe ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
}

// ---- local socket ----------------------------------------------------------------------------------

class LocalSocketTest : public ::testing::Test {
protected:
    // The socket folder is made private before each test; only the foreign-peer test opens it up.
    void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0); }

    fs::path socket_path() const { return dir_.path() / "zq_mm_test.sock"; }

    // Accepts one client and checks that bytes cross in both directions.
    void expect_serves(LocalListener& listener) {
        // The client connects before accept is awaited, so accept finds a pending connection and
        // can finish within run_awaitable. An empty optional means the loop ran out of work, which
        // is reported separately from an accept error.
        auto client = holdkit::platform::connect_local_socket(context_.get_executor(), listener.path());
        ASSERT_TRUE(client) << client.error().display();
        auto accepted = run_awaitable(context_, listener.accept());
        ASSERT_TRUE(accepted.has_value()) << "accept did not finish";
        ASSERT_TRUE(*accepted) << accepted->error().display();
        const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
        // One framed packet goes from client to accepted side and must arrive byte for byte.
        auto sent = run_awaitable(context_, holdkit::pipes::write_packet(*client, ping));
        ASSERT_TRUE(sent.has_value() && *sent);
        auto received = run_awaitable(context_, holdkit::pipes::read_packet(**accepted));
        ASSERT_TRUE(received.has_value() && *received);
        EXPECT_EQ(**received, ping);
    }

    TempDir dir_;
    asio::io_context context_;
};

TEST_F(LocalSocketTest, ListenerServesOwnUserWithPrivateFiles) {
    auto listener = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_TRUE(listener) << listener.error().display();
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
    EXPECT_EQ(mode_of(socket_path()) & 07777, 0600u);
    // The lock file sits next to the socket under the same name plus ".lock", and both must be
    // owner-only.
    EXPECT_EQ(mode_of(socket_path().string() + ".lock") & 07777, 0600u);
    expect_serves(*listener);
    EXPECT_EQ(holdkit::debug::to_string(*listener),
              "LocalListener { path: " + holdkit::debug::quoted(socket_path().string()) + " }");
}

TEST_F(LocalSocketTest, EverySocketIsCloseOnExec) {
    auto listener = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_TRUE(listener);
    auto client = holdkit::platform::connect_local_socket(context_.get_executor(), socket_path());
    ASSERT_TRUE(client);
    auto accepted = run_awaitable(context_, listener->accept());
    ASSERT_TRUE(accepted.has_value() && *accepted);
    EXPECT_TRUE(is_close_on_exec(client->native_handle()));
    EXPECT_TRUE(is_close_on_exec((*accepted)->native_handle()));
    // The listening socket and the lock file: every descriptor of this process that is not 0 to 2.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        const auto target = fs::read_symlink(entry.path()).string();
        if (target.find("socket:") == 0 || target.find(socket_path().string()) == 0) {
            EXPECT_TRUE(is_close_on_exec(fd)) << target;
        }
    }
}

TEST_F(LocalSocketTest, SecondListenerFailsWhileTheFirstLives) {
    {
        auto first = LocalListener::bind(context_.get_executor(), socket_path());
        ASSERT_TRUE(first);
        // The second bind fails while the first listener exists, and the message is the system's
        // address-in-use text.
        auto second = LocalListener::bind(context_.get_executor(), socket_path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
        // The loser did not disturb the winner's socket.
        EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
        expect_serves(*first);
    }
    // Once the first is gone its socket file goes too, and the name is free again.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    auto third = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_TRUE(third) << third.error().display();
    expect_serves(*third);
}

// Another process holds the name; when it is killed, its socket file stays behind and is recovered.
TEST_F(LocalSocketTest, StaleSocketOfAKilledInstanceIsRecovered) {
    // The pipe makes the parent wait until the child has tried to bind; the child reports 'y' or
    // 'n'. The child never returns into the test framework and only ends when killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        asio::io_context child_context;
        auto listener = LocalListener::bind(child_context.get_executor(), socket_path());
        const char state = listener ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        for (;;) ::pause();  // until killed
    }
    ::close(ready[1]);
    char state = 0;
    const bool told = ::read(ready[0], &state, 1) == 1;
    ::close(ready[0]);
    // Tried while the child still holds the name; its result is checked only after the child is
    // killed and reaped, so a failing assertion cannot leave the child running.
    auto while_alive = LocalListener::bind(context_.get_executor(), socket_path());

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(told && state == 'y') << "the other instance could not start";
    ASSERT_FALSE(while_alive);
    EXPECT_EQ(while_alive.error().kind(), IoErrorKind::AddrInUse);
    // SIGKILL runs no cleanup, so the socket file stays. Connecting to it is refused because
    // nobody listens, and that is what lets the next bind treat it as stale and replace it.
    ASSERT_TRUE(S_ISSOCK(mode_of(socket_path()))) << "the killed instance leaves its socket file";
    auto refused = holdkit::platform::connect_local_socket(context_.get_executor(), socket_path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);

    auto recovered = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_TRUE(recovered) << recovered.error().display();
    expect_serves(*recovered);
}

TEST_F(LocalSocketTest, SomethingElseAtThePathIsRefusedAndKept) {
    {
        // A regular file at the path must be refused as AlreadyExists and keep its content.
        std::ofstream(socket_path()) << "precious";
        auto listener = LocalListener::bind(context_.get_executor(), socket_path());
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error().kind(), IoErrorKind::AlreadyExists);
        EXPECT_EQ(listener.error().display(), socket_path().string() + " exists and is not a socket; it is left alone");
        std::ifstream in(socket_path());
        std::string content;
        in >> content;
        EXPECT_EQ(content, "precious");
    }
    fs::remove(socket_path());
    // A directory is refused too and kept. Binding once it is removed shows the refused attempt
    // did not keep holding the lock.
    fs::create_directory(socket_path());
    auto listener = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_FALSE(listener);
    EXPECT_TRUE(fs::is_directory(socket_path()));
    // The refused attempt released its lock: once the path is clear, binding works.
    fs::remove(socket_path());
    auto later = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_TRUE(later) << later.error().display();
}

TEST_F(LocalSocketTest, PathsThatAreNoSocketAddress) {
    // A 120-character name alone exceeds the path field of sockaddr_un, so bind fails with
    // InvalidInput before touching the file system.
    auto too_long = LocalListener::bind(context_.get_executor(), dir_.path() / std::string(120, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), IoErrorKind::InvalidInput);
    // Nothing was bound at this path, so connecting fails with the system's no-such-file message.
    auto missing = holdkit::platform::connect_local_socket(context_.get_executor(), socket_path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// A process of another user that reaches the socket anyway (here the test opens folder and socket to
// everyone) is closed unanswered, and the listener goes on to the next client.
TEST_F(LocalSocketTest, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Folder and socket are opened to everyone so a process of another user can connect at all;
    // only the listener's peer check then stands in the way.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    auto listener = LocalListener::bind(context_.get_executor(), socket_path());
    ASSERT_TRUE(listener);
    ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);

    int connected[2];
    ASSERT_EQ(::pipe(connected), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(connected[0]);
        // The child connects with plain system calls as the other user and reports through the
        // pipe. It then blocks on a read: 0 bytes means the listener closed the connection without
        // writing anything. Other exit codes mark a failed uid switch (10), connect (11) or an
        // unexpected byte or error (12).
        if (!holdkit::testing::become_user(kNobody)) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = holdkit::platform::local_socket_address(socket_path());
        if (fd < 0 || !address ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
            ::_exit(11);
        }
        (void)!::write(connected[1], "c", 1);
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);  // the listener must close without a word
        ::_exit(got == 0 ? 0 : 12);
    }
    ::close(connected[1]);
    char byte = 0;
    // Waiting for the child's byte ensures the foreign connection is queued before ours. The
    // accept inside expect_serves must therefore drop it and hand out only our client.
    const bool child_connected = ::read(connected[0], &byte, 1) == 1;
    ::close(connected[0]);

    // The foreign client is queued first; the accept that follows hands out only ours.
    expect_serves(*listener);
    // The child's exit status is checked last, after serving our client has let the listener
    // reject it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(child_connected);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LocalSocketTest, PeerUidCheck) {
    int fds[2];
    // Both ends of a socketpair belong to this process, so the peer check must accept the
    // effective uid and reject any other. An invalid descriptor must yield false.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(holdkit::platform::peer_has_uid(fds[0], ::geteuid()));
    EXPECT_FALSE(holdkit::platform::peer_has_uid(fds[0], ::geteuid() + 1));
    EXPECT_FALSE(holdkit::platform::peer_has_uid(-1, ::geteuid()));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
