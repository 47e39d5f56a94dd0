/*
 * Tests for building a local socket path, whose file name is the base, an underscore, the user
 * name and ".sock". The folder is XDG_RUNTIME_DIR when that is a 0700 folder, and otherwise a
 * per-uid folder under /tmp. ScopedEnv points XDG_RUNTIME_DIR at a TempDir or removes it. Tests
 * that must act as another user run as root, fork with run_in_child, switch user, and report back
 * through the exit code or a pipe.
 */
#include "holdkit/socket_name.hpp"

#include "holdkit/debug.hpp"
#include "platform_test_support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

namespace {
using holdkit::testing::ScopedEnv;
using holdkit::testing::TempDir;

// Gives "Unknown" when the uid has no passwd entry, so an expected path can still be written for a
// uid without an account.
std::string user_name_of(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : "Unknown";
}

// Building a name may create a user's fallback runtime folder under /tmp. A test names the users
// whose folder it may create and removes each one that it made; one that was there before (a running
// media manager's) stays.
class SocketName : public ::testing::Test {
protected:
    // Records the folder only if it is absent now, so TearDown deletes only folders the test
    // created; it must be called before the code under test runs.
    void may_create_fallback_of(uid_t uid) {
        const std::filesystem::path folder = "/tmp/zq_mm-" + std::to_string(uid);
        if (!std::filesystem::exists(folder)) made_.push_back(folder);
    }
    void TearDown() override {
        for (const auto& folder : made_) std::filesystem::remove_all(folder);
    }

private:
    std::vector<std::filesystem::path> made_;
};

// Pure name building: each case shows the user name copied as it is, spaces and non-ASCII letters
// included, with no escaping.
TEST_F(SocketName, IsBaseUserAndSuffix) {
    struct Case {
        const char* base;
        const char* user;
        const char* name;
    };
    const Case cases[] = {
        {"zq_mm", "operator", "zq_mm_operator.sock"},
        {"zq_mm", "Unknown", "zq_mm_Unknown.sock"},
        {"zq_mm", "Jane Doe", "zq_mm_Jane Doe.sock"},
        {"zq_mm", "andré", "zq_mm_andré.sock"},
    };
    for (const auto& c : cases) EXPECT_EQ(holdkit::socket_name(c.base, c.user), c.name);
}

TEST_F(SocketName, LivesInTheRuntimeFolderAndNamesTheUser) {
    // The chmod to 0700 makes the folder private to the current user, and the expected path below
    // relies on the name being placed inside it.
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto path = holdkit::local_socket_name("zq_mm");
    ASSERT_TRUE(path) << holdkit::debug::to_string(path.error());
    EXPECT_EQ(*path, runtime.path() / ("zq_mm_" + user_name_of(::geteuid()) + ".sock"));
    EXPECT_FALSE(std::filesystem::exists(*path)) << "building the name must not create the socket";

    // A second call gives the same path, so building the name is repeatable for one user and does
    // not trip over what the first call left behind.
    auto again = holdkit::local_socket_name("zq_mm");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *path);
}

TEST_F(SocketName, PathsThatCannotBeSocketAddressesAreInvalidInput) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());

    // The string_view carries its length of 5, so the embedded NUL reaches the function instead of
    // cutting the text off after two characters.
    auto with_nul = holdkit::local_socket_name(std::string_view("zq\0mm", 5));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().io_error().kind(), holdkit::IoErrorKind::InvalidInput);
    EXPECT_EQ(holdkit::debug::to_string(with_nul.error()),
              R"(IOError(Custom { kind: InvalidInput, error: "socket path contains a NUL byte" }))");

    // 200 characters plus the folder and suffix cannot fit a Unix socket address (sun_path is 108
    // bytes on Linux), which is also InvalidInput.
    auto too_long = holdkit::local_socket_name(std::string(200, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().io_error().kind(), holdkit::IoErrorKind::InvalidInput);
}

TEST_F(SocketName, RuntimeFolderFailureIsAnIoError) {
    TempDir runtime;  // left open to others, so the /tmp fallback is used; make that fail
    ::chmod(runtime.path().c_str(), 0755);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A user whose /tmp/zq_mm-<uid> is squatted by someone else cannot build the name.
    const std::filesystem::path squatted = "/tmp/zq_mm-54321";
    // Clears anything left from an earlier run, then creates the folder as root with mode 0700, so
    // it belongs to uid 0 and not to the uid the child becomes.
    std::filesystem::remove_all(squatted);
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
    // Child exit codes: 10 means the user switch failed, 11 means a path was built, 12 means the
    // error text differed, and 0 means the expected error arrived.
    const int status = holdkit::testing::run_in_child([] {
        if (!holdkit::testing::become_user(54321)) return 10;
        auto path = holdkit::local_socket_name("zq_mm");
        if (path) return 11;
        return holdkit::debug::to_string(path.error()) ==
                       R"(IOError(Custom { kind: PermissionDenied, error: "Runtime folder /tmp/zq_mm-54321 belongs to another user" }))"
                   ? 0
                   : 12;
    });
    // Cleanup comes before the assertion, so a failing status still leaves no folder for the next
    // run.
    std::filesystem::remove_all(squatted);
    EXPECT_EQ(status, 0);
}

// Processes of different users build different names; the same user always the same.
TEST_F(SocketName, DiffersBetweenUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // With XDG_RUNTIME_DIR removed, both processes use the /tmp/zq_mm-<uid> fallback.
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    may_create_fallback_of(holdkit::testing::kNobody);
    may_create_fallback_of(::geteuid());
    // The child's path text cannot fit in an exit status, so it comes back through the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int status = holdkit::testing::run_in_child([&] {
        ::close(fds[0]);
        if (!holdkit::testing::become_user(holdkit::testing::kNobody)) return 10;
        auto path = holdkit::local_socket_name("zq_mm");
        if (!path) return 11;
        const std::string text = path->string();
        return ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 12;
    });
    ::close(fds[1]);
    // run_in_child has already waited for the child, so everything it wrote is in the pipe. A
    // single read takes at most 255 bytes and leaves the zeroed last byte.
    char buffer[256] = {};
    const ssize_t length = ::read(fds[0], buffer, sizeof(buffer) - 1);
    ::close(fds[0]);
    ASSERT_EQ(status, 0);
    ASSERT_GT(length, 0);
    const std::string nobody_path(buffer, static_cast<std::size_t>(length));
    // kNobody is 65534, so the child's fallback folder carries that uid.
    EXPECT_EQ(nobody_path, "/tmp/zq_mm-65534/zq_mm_" + user_name_of(holdkit::testing::kNobody) + ".sock");

    auto own = holdkit::local_socket_name("zq_mm");
    ASSERT_TRUE(own);
    // Root's own path differs from the child's, so the name depends on the effective user.
    EXPECT_NE(own->string(), nobody_path);
}

}  // namespace
