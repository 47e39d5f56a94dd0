/*
 * Exercises GeneratorClient against the scripted child at SCRIPTED_GENERATOR_PATH, whose behaviour
 * each request picks through a token in its input name. Each test spawns its own child, runs
 * generator_execute to completion on the fixture's io_context with run_task, then checks the
 * outcome and whether the child still runs.
 */
#include "generator_fixture.hpp"

#include "holdkit/logging/capture.hpp"

#include <cerrno>

#include <sys/wait.h>

namespace mediahold::generator {
namespace {

using namespace std::chrono_literals;
using actor::testing::run_task;
using actor::testing::run_until;

using GeneratorClientTest = testing::GeneratorTest;

// Only the input is set; with an empty output the scripted child answers without writing a JPEG.
helper::snapshot::Request request_for(const std::string& input) {
    helper::snapshot::Request r;
    r.input = input;
    return r;
}

GeneratorClient spawn(asio::io_context& io) {
    auto client = GeneratorClient::spawn(io, SCRIPTED_GENERATOR_PATH);
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
}

TEST_F(GeneratorClientTest, IsRunningUntilTheChildExitsThenLogsItsExitText) {
    holdkit::log::CaptureSink logs;
    GeneratorClient client = spawn(io);
    EXPECT_TRUE(client.is_running());
    // The exit7 token makes the child exit with code 7 unanswered, so the read hits end of file,
    // the client stops reporting it as running and logs the exit code.
    auto outcome = run_task(io, generator_execute(client, request_for("x.exit7"), 120s));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Input output error unexpected end of file");
    EXPECT_FALSE(client.is_running());
    auto exited = logs.find("Media generator exited with code.");
    ASSERT_TRUE(exited) << logs.dump();
    EXPECT_EQ(exited->field("code"), "exit code: 7");
}

TEST_F(GeneratorClientTest, AnErrorReplyLeavesTheChildRunning) {
    GeneratorClient client = spawn(io);
    auto outcome = run_task(io, generator_execute(client, request_for("x.error"), 120s));
    ASSERT_FALSE(outcome);
    // An Error reply arrives as the Generator alternative, and the same child serves the next
    // request, shown by the reply title carrying the client's pid.
    EXPECT_TRUE(std::holds_alternative<GeneratorClientError::Generator>(outcome.error().variant()));
    EXPECT_TRUE(client.is_running());
    auto next = run_task(io, generator_execute(client, request_for("y"), 120s));
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->url, "y");
    EXPECT_EQ(next->title, std::to_string(client.pid()));
}

TEST_F(GeneratorClientTest, DroppingTheClientKillsAndReapsTheChild) {
    pid_t pid = -1;
    {
        GeneratorClient client = spawn(io);
        pid = client.pid();
        EXPECT_TRUE(client.is_running());
    }
    // After the client is destroyed, waitpid failing with ECHILD shows the pid is no longer an
    // uncollected child: it was killed and reaped, not merely signalled.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(GeneratorClientTest, ATimedOutExchangeEndsTheChild) {
    GeneratorClient client = spawn(io);
    // The hang token never answers, so the 50 ms limit expires; the exchange fails as a TimedOut
    // I/O error and the child is ended too.
    auto outcome = run_task(io, generator_execute(client, request_for("x.hang"), 50ms));
    ASSERT_FALSE(outcome);
    const auto* io_error = std::get_if<GeneratorClientError::Io>(&outcome.error().variant());
    ASSERT_TRUE(io_error);
    EXPECT_EQ(io_error->error.kind(), holdkit::IoErrorKind::TimedOut);
    EXPECT_FALSE(client.is_running());
}

}  // namespace
}  // namespace mediahold::generator
