/*
 * Tests the child-process layer: exit status text, program lookup in an own folder and a PATH-like
 * string, spawn failures, what a spawned /bin/sh inherits, and waiting for, killing and dropping
 * children. run_script sends a script to /bin/sh on stdin, closes stdin so the shell sees end of
 * input and exits, and then reads stdout to end of file. reaped asks waitpid whether a child with
 * that pid is still waiting to be reaped. The test that changes the current folder restores it
 * before its assertions run.
 */
#include "holdkit/platform/child_process.hpp"

#include "holdkit/platform/process.hpp"
#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace holdkit::platform {
namespace {

namespace fs = std::filesystem;
using holdkit::testing::TempDir;

// Writes a trivial shell script and makes its parent folders; with executable false only owner
// read and write are set, so lookup and spawn must refuse the file.
void write_program(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Runs a shell script in a child and gives everything it printed.
std::string run_script(const std::string& script) {
    auto child = ChildProcess::spawn("/bin/sh");
    if (!child) throw std::runtime_error(child.error().display());
    UniqueFd in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    if (::write(in.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        throw std::runtime_error("short write");
    }
    // Closing stdin is needed before reading: the shell exits and releases stdout only after end
    // of input, so without this the read loop would block.
    in.reset();
    std::string text;
    char buffer[512];
    // Reads until read returns 0; EINTR retries and any other error throws.
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read failed");
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// WNOHANG keeps the call from blocking; ECHILD means no child with that pid is left to reap.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ChildProcessTest, ExitTexts) {
    struct Case {
        ExitStatus status;
        std::string text;
    };
    // Codes from 0 to INT_MAX print in decimal, and negative codes print as eight hex digits of
    // their 32-bit pattern, e.g. -1 gives 0xffffffff; signals print their number.
    const std::vector<Case> cases = {
        {{ExitStatus::Kind::Code, 0}, "exit code: 0"},
        {{ExitStatus::Kind::Code, 3}, "exit code: 3"},
        {{ExitStatus::Kind::Code, 255}, "exit code: 255"},
        {{ExitStatus::Kind::Code, INT_MAX}, "exit code: 2147483647"},
        {{ExitStatus::Kind::Code, INT_MIN}, "exit code: 0x80000000"},
        {{ExitStatus::Kind::Code, -1073741819}, "exit code: 0xc0000005"},
        {{ExitStatus::Kind::Code, -1}, "exit code: 0xffffffff"},
        {{ExitStatus::Kind::Signal, 9}, "signal: 9"},
        {{ExitStatus::Kind::Signal, 15}, "signal: 15"},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_text(c.status), c.text);
}

TEST(ChildProcessTest, LookupSearchesTheOwnFolderThenAbsolutePathEntriesOnly) {
    TempDir dir;
    const fs::path own = dir.path() / "own";
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    write_program(own / "gen");
    write_program(first / "gen");
    write_program(first / "other");
    write_program(second / "later");
    write_program(first / "plain", false);
    fs::create_directories(second / "folder");
    // Entries are colon-separated, and first is searched before second.
    const std::string path_variable = first.string() + ":" + second.string();

    // The own folder wins over the search string for "gen"; "other" and "later" come from the
    // first entry that holds them.
    EXPECT_EQ(find_program_in("gen", own, path_variable), own / "gen");
    EXPECT_EQ(find_program_in("other", own, path_variable), first / "other");
    EXPECT_EQ(find_program_in("later", own, path_variable), second / "later");
    EXPECT_EQ(find_program_in("plain", own, path_variable), std::nullopt) << "not executable";
    EXPECT_EQ(find_program_in("folder", own, path_variable), std::nullopt) << "a folder";
    EXPECT_EQ(find_program_in("", own, path_variable), std::nullopt);
    EXPECT_EQ(find_program_in("missing", own, path_variable), std::nullopt);
    // An absolute path is returned as given, even with an empty search string.
    EXPECT_EQ(find_program_in((first / "other").string(), own, ""), first / "other") << "a path is taken as it stands";
}

TEST(ChildProcessTest, LookupNeverSearchesTheCurrentFolder) {
    TempDir dir;
    write_program(dir.path() / "here");
    write_program(dir.path() / "rel" / "there");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // An empty entry, ".", a relative entry and an empty own folder would all resolve against the
    // current folder, which now holds the programs, so each must give nullopt.
    const auto empty_entry = find_program_in("here", fs::path("/nonexistent-own-folder"), ":/nonexistent");
    const auto dot_entry = find_program_in("here", fs::path("/nonexistent-own-folder"), ".");
    const auto relative_entry = find_program_in("there", fs::path("/nonexistent-own-folder"), "rel");
    const auto relative_own = find_program_in("here", fs::path(""), "");
    fs::current_path(before);
    EXPECT_EQ(empty_entry, std::nullopt);
    EXPECT_EQ(dot_entry, std::nullopt);
    EXPECT_EQ(relative_entry, std::nullopt);
    EXPECT_EQ(relative_own, std::nullopt);
}

TEST(ChildProcessTest, AMissingProgramIsNotFound) {
    auto found = find_program("no-such-program-for-this-test");
    ASSERT_FALSE(found);
    // A program that is not found gives the NotFound kind with a fixed text.
    EXPECT_EQ(found.error().kind(), IoErrorKind::NotFound);
    EXPECT_EQ(found.error().display(), "program not found");
}

TEST(ChildProcessTest, AProgramThatCannotRunFailsToStart) {
    TempDir dir;
    write_program(dir.path() / "plain", false);
    auto child = ChildProcess::spawn(dir.path() / "plain");
    ASSERT_FALSE(child);
    // The exec failure is reported by spawn itself, as PermissionDenied.
    EXPECT_EQ(child.error().kind(), IoErrorKind::PermissionDenied);
}

// Even a descriptor left without close-on-exec stays out of the child; an ignored SIGPIPE in the
// parent is not ignored in the child.
TEST(ChildProcessTest, TheChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
    // SIGPIPE is ignored here so the test can check that the child does not inherit the ignored
    // disposition.
    ignore_sigpipe();
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    // 0, 1 and 2 are already taken, so the leaked descriptor gets 3 or higher and would appear in
    // the child's list.
    ASSERT_GE(leaked, 3);
    // Listing the folder would open a descriptor of its own, so each number is tested instead.
    const std::string fds = run_script(
        "i=0; while [ $i -lt 256 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done\n");
    // The SigIgn line of /proc/<pid>/status holds the mask of ignored signals in hex.
    const std::string ignored = run_script("while read -r k v; do [ \"$k\" = SigIgn: ] && echo $v; done < /proc/$$/status\n");
    ::close(leaked);
    EXPECT_EQ(fds, "0\n1\n2\n");
    // SIGPIPE is signal 13, bit 12 of the mask.
    const unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST(ChildProcessTest, TryWaitReportsTheExitWithoutWaiting) {
    auto child = ChildProcess::spawn("/bin/sh");
    ASSERT_TRUE(child);
    UniqueFd in = child->take_stdin();
    // With no script sent yet, the shell is still waiting on stdin, so try_wait gives an empty
    // optional.
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, std::nullopt);
    const std::string script = "exit 5\n";
    ASSERT_EQ(::write(in.get(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    std::optional<ExitStatus> status;
    // Polls every millisecond for up to 60000 rounds, about a minute.
    for (int i = 0; i < 60000 && !status; ++i) {
        auto polled = child->try_wait();
        ASSERT_TRUE(polled);
        status = *polled;
        if (!status) ::usleep(1000);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Code, 5}));
    // try_wait has already reaped the child, and a later kill_and_reap returns the stored exit
    // status rather than a signal.
    EXPECT_TRUE(reaped(child->pid()));
    EXPECT_EQ(child->kill_and_reap(), (ExitStatus{ExitStatus::Kind::Code, 5})) << "the status is kept";
}

TEST(ChildProcessTest, KillAndDropReapTheChild) {
    auto killed = ChildProcess::spawn("/bin/sh");
    ASSERT_TRUE(killed);
    // A shell that is still running and is killed this way reports SIGKILL.
    EXPECT_EQ(killed->kill_and_reap(), (ExitStatus{ExitStatus::Kind::Signal, SIGKILL}));
    EXPECT_TRUE(reaped(killed->pid()));

    pid_t pid = -1;
    {
        auto dropped = ChildProcess::spawn("/bin/sh");
        ASSERT_TRUE(dropped);
        pid = dropped->pid();
        // Both handles are destroyed at the end of the block, and the one that owns the child must
        // reap it.
        ChildProcess moved = std::move(*dropped);  // the moved-from handle owns nothing
    }
    EXPECT_TRUE(reaped(pid));
    // kill with signal 0 fails once the pid no longer exists.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace holdkit::platform
