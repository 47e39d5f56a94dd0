/*
 * Tests the generator actor against a scripted child program: each test starts the actor with the
 * fixture's settings, sends thumbnail requests whose input names select how the child behaves, and
 * checks the answers, log records, the child's process id and the journal of inputs the child
 * received. Error replies must keep the same child, while crashes, oversized replies and hangs
 * must replace it and still serve the queued requests in order. Other tests cover requests that
 * must not overlap, requesters that stopped waiting, reaping children when the address or loop
 * goes, and how the executable is found. The tests share the fixture's io_context and directory,
 * and the registry tests clear the registry at the end.
 */
#include "generator_fixture.hpp"

#include "actor/registry.hpp"
#include "holdkit/logging/capture.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>

#include <sys/wait.h>

namespace mediahold::generator {
namespace {

using namespace std::chrono_literals;
using actor::testing::run_task;
using actor::testing::run_until;
using testing::Answer;
using testing::GeneratorTest;

using GeneratorActorTest = GeneratorTest;

// Throws instead of returning an error, so a test body can use the address directly and a failed
// start ends the test with this message.
GeneratorActor::Address start(asio::io_context& io, GeneratorSettings settings) {
    auto addr = start_generator_actor(io, std::move(settings));
    if (!addr) throw std::runtime_error("the scripted generator did not start");
    return *addr;
}

TEST_F(GeneratorActorTest, RendersAndAnswersWithTheMediaInfo) {
    auto addr = start(io, settings());
    Answer answer = ask(addr, "clip.mp4");
    ASSERT_TRUE(answer && *answer) << error_text(answer);
    EXPECT_EQ((*answer)->url, input_text("clip.mp4"));
    // The scripted child answers this input with a width of 640 and writes its picture beside the
    // input, with ".jpg" appended to the name.
    EXPECT_EQ((*answer)->width, 640u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "clip.mp4.jpg"));
}

TEST_F(GeneratorActorTest, LogsTheRequestAndTheBytesWritten) {
    holdkit::log::CaptureSink logs;
    auto addr = start(io, settings());
    GenerateThumbnail m = request("clip.mp4");
    helper::snapshot::Request sent{input_text("clip.mp4"), input_text("clip.mp4.jpg"), std::nullopt};
    // The expected byte count comes from the same encoder and the same request the actor builds:
    // the input, the ".jpg" output path and no transformation.
    const auto payload_size = helper::snapshot::encode_snapshot_request(sent).size();
    // The exchange runs to its end before the log is searched, so both records already exist.
    ASSERT_TRUE(run_task(io, addr.ask(std::move(m))));

    auto about = logs.find("About to execute vxAPI request.", holdkit::log::Level::Debug);
    ASSERT_TRUE(about) << logs.dump();
    EXPECT_EQ(about->target, "mediahold::generator::client");
    EXPECT_EQ(about->field("request"), "Request { input: \"" + input_text("clip.mp4") + "\", output: \"" +
                                           input_text("clip.mp4.jpg") + "\", transformation: None }");
    auto written = logs.find("Written bytes to media-generator", holdkit::log::Level::Trace);
    ASSERT_TRUE(written) << logs.dump();
    EXPECT_EQ(written->field("byte_count"), std::to_string(payload_size));
}

// Replies that are whole packets leave the pipes in step: the same child serves the next request.
TEST_F(GeneratorActorTest, AFailedAnswerKeepsTheSameChild) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a.error.mp4",
         "Thumbnail generation error: Generator error scripted failure of " + input_text("a.error.mp4") + " in "},
        {"b.noresult.mp4", "Thumbnail generation error: No result"},
        {"c.nometa.mp4", "Thumbnail generation error: No metadata"},
        {"d.garbage.mp4", "Thumbnail generation error: Protobuf error failed to decode Protobuf message: "},
    };
    auto addr = start(io, settings());
    // Pid of the child serving the first request; every failed case below must be followed by an
    // answer from this same child, which shows the pipes stayed in step.
    const std::string pid = pid_of(ask(addr, "first.mp4"));
    for (const Case& c : cases) {
        Answer answer = ask(addr, c.name);
        // Compared by prefix because each text ends in a part that varies: the child's pid or the
        // decoder's detail.
        EXPECT_TRUE(error_text(answer).starts_with(c.text)) << c.name << ": " << error_text(answer);
        EXPECT_EQ(pid_of(ask(addr, "next.mp4")), pid) << c.name;
    }
    // The scripted error names the input and then the child's pid, so after all four cases the
    // exact text proves the first child still answers.
    EXPECT_EQ(error_text(ask(addr, "a.error.mp4")), cases[0].text + pid);
}

// The child ends during an exchange: that request fails, the requests queued behind it are served
// in order by a new child.
TEST_F(GeneratorActorTest, ACrashedChildIsReplacedAndQueuedRequestsAreServedInOrder) {
    struct Case {
        std::string name;
        std::string exit_text;
    };
    // A nonzero exit status and two signals; the log's code field renders each as the text given
    // here.
    for (const Case& c : {Case{"crash.exit3.mp4", "exit code: 3"}, Case{"crash.signal9.mp4", "signal: 9"},
                          Case{"crash.signal15.mp4", "signal: 15"}}) {
        holdkit::log::CaptureSink logs;
        // The journal is removed first so it lists only this case's inputs.
        std::filesystem::remove(journal_path());
        auto addr = start(io, settings());
        const std::string first_pid = pid_of(ask(addr, "warm.mp4"));
        // All three are sent before any is awaited, so the second and third wait behind the crash
        // when it happens.
        auto crash = send(addr, c.name);
        auto second = send(addr, "second.mp4");
        auto third = send(addr, "third.mp4");
        Answer crashed = run_task(io, std::move(crash));
        Answer a = run_task(io, std::move(second));
        Answer b = run_task(io, std::move(third));

        // The child ends mid-exchange, so reading its reply meets end of file.
        EXPECT_EQ(error_text(crashed), "Thumbnail generation error: Input output error unexpected end of file")
            << c.name;
        ASSERT_TRUE(a && *a) << error_text(a);
        ASSERT_TRUE(b && *b) << error_text(b);
        // The survivors are served by a new child, and by one and the same child.
        EXPECT_NE(pid_of(a), first_pid);
        EXPECT_EQ(pid_of(a), pid_of(b));
        // The crashing input appears in the journal because the old child received it before
        // ending.
        EXPECT_EQ(journal_inputs(), (std::vector<std::string>{input_text("warm.mp4"), input_text(c.name),
                                                              input_text("second.mp4"), input_text("third.mp4")}));
        auto exited = logs.find("Media generator exited with code.", holdkit::log::Level::Debug);
        ASSERT_TRUE(exited) << logs.dump();
        EXPECT_EQ(exited->target, "mediahold::generator::client");
        EXPECT_EQ(exited->field("code"), c.exit_text);
    }
}

TEST_F(GeneratorActorTest, AReplyOfExactlyTheLimitIsRead) {
    auto addr = start(io, settings());
    // 1048576 bytes is the limit the refusal below names; a reply of exactly that size is read
    // whole.
    Answer answer = ask(addr, "a.big1048576.mp4");
    ASSERT_TRUE(answer && *answer) << error_text(answer);
    EXPECT_EQ((*answer)->url, input_text("a.big1048576.mp4"));
    // The codec field carries most of the large reply, so its size shows that the reply arrived in
    // full.
    EXPECT_GT((*answer)->codec.size(), 1040000u);
}

// The refused reply's bytes stay in the pipe; the child is ended so no later request reads them.
TEST_F(GeneratorActorTest, AReplyAboveTheLimitFailsAndANewChildServesTheNextRequest) {
    holdkit::log::CaptureSink logs;
    auto addr = start(io, settings());
    const std::string first_pid = pid_of(ask(addr, "warm.mp4"));
    Answer refused = ask(addr, "a.big1048577.mp4");
    // One byte over the limit is refused from the announced size alone.
    EXPECT_EQ(
        error_text(refused),
        "Thumbnail generation error: Input output error Size is suspiciously big: 1048577. Limit is 1048576 bytes");
    Answer next = ask(addr, "next.mp4");
    ASSERT_TRUE(next && *next) << error_text(next);
    EXPECT_EQ((*next)->url, input_text("next.mp4"));
    EXPECT_NE(pid_of(next), first_pid);
    auto exited = logs.find("Media generator exited with code.");
    ASSERT_TRUE(exited) << logs.dump();
    // The child is ended with signal 9 so the reply left in the pipe can never reach a later
    // request.
    EXPECT_EQ(exited->field("code"), "signal: 9");
}

TEST_F(GeneratorActorTest, AHangingChildIsKilledAtTheLimitAndTheNextRequestIsServed) {
    // Long enough for a slow machine to answer an ordinary request, short for the test.
    auto addr = start(io, settings(5s));
    const std::string first_pid = pid_of(ask(addr, "warm.mp4"));
    auto hung = send(addr, "a.hang.mp4");
    auto next = send(addr, "next.mp4");
    Answer timed_out = run_task(io, std::move(hung));
    EXPECT_EQ(error_text(timed_out),
              "Thumbnail generation error: Input output error the media generator's answer timed out after 5000 ms");
    Answer served = run_task(io, std::move(next));
    ASSERT_TRUE(served && *served) << error_text(served);
    EXPECT_NE(pid_of(served), first_pid);
    ASSERT_FALSE(first_pid.empty());
    // The hung child was reaped, not left behind.
    EXPECT_EQ(::waitpid(std::stoi(first_pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(GeneratorActorTest, TwoRequestsSentTogetherNeverOverlapOnThePipes) {
    auto addr = start(io, settings());
    auto slow = send(addr, "a.slow.mp4");
    auto quick = send(addr, "b.mp4");
    // The slow request is in the child; let the loop run so that an early write of the second
    // request would reach the pipe before the first one is answered.
    ASSERT_TRUE(run_until(io, [&] { return journal_inputs().size() == 1; }));
    // An actor that wrote the second request early would do it during these 200 ms; the journal
    // must still list exactly the two inputs in order.
    actor::testing::run_idle(io, 200ms);
    open_gate();
    Answer first = run_task(io, std::move(slow));
    Answer second = run_task(io, std::move(quick));
    ASSERT_TRUE(first && *first) << error_text(first);
    ASSERT_TRUE(second && *second) << error_text(second);
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{input_text("a.slow.mp4"), input_text("b.mp4")}));
}

TEST_F(GeneratorActorTest, ARequesterThatStoppedWaitingIsSkipped) {
    auto addr = start(io, settings());
    auto slow = send(addr, "a.slow.mp4");
    {
        // Dropped at the end of the block, so its requester has stopped waiting before the actor
        // reaches it; the journal shows this input never went to the child.
        auto abandoned = send(addr, "b.mp4");
    }  // queued, then given up before its turn
    auto last = send(addr, "c.mp4");
    ASSERT_TRUE(run_until(io, [&] { return journal_inputs().size() == 1; }));
    open_gate();
    EXPECT_TRUE(run_task(io, std::move(slow)));
    Answer answer = run_task(io, std::move(last));
    ASSERT_TRUE(answer && *answer) << error_text(answer);
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{input_text("a.slow.mp4"), input_text("c.mp4")}));
}

// True only when the pid is not a waitable child and signal 0 can no longer be sent to it.
bool reaped(pid_t child) {
    return ::waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(child, 0) != 0;
}

TEST_F(GeneratorActorTest, NoChildIsLeftBehindWhenTheLastAddressGoes) {
    std::string pid;
    {
        // The only address: leaving the block drops it, and the loop then runs until the child is
        // gone.
        auto addr = start(io, settings());
        pid = pid_of(ask(addr, "clip.mp4"));
    }
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(run_until(io, [&] { return reaped(std::stoi(pid)); }));
}

// The loop ends while a request is still in the child: the child goes with the actor.
TEST_F(GeneratorActorTest, NoChildIsLeftBehindWhenTheLoopEndsDuringAnExchange) {
    std::string pid;
    {
        // A loop of its own, destroyed at the end of the block while the hanging request is still
        // in the child.
        asio::io_context loop;
        auto addr = start(loop, settings());
        pid = pid_of(run_task(loop, send(addr, "clip.mp4")));
        auto hanging = send(addr, "a.hang.mp4");
        // Two journal entries mean the hanging request reached the child.
        ASSERT_TRUE(run_until(loop, [&] { return journal_inputs().size() == 2; }));
    }
    ASSERT_FALSE(pid.empty());
    // Checked at once, with no loop run: destroying the loop must already have reaped the child.
    EXPECT_TRUE(reaped(std::stoi(pid)));
}

TEST_F(GeneratorActorTest, AnInputThatIsNotUnicodeIsSentWithReplacementCharacters) {
    auto addr = start(io, settings());
    GenerateThumbnail m;
    // The byte 0xFF is not valid UTF-8; the answer's url shows it replaced by U+FFFD, whose UTF-8
    // form is EF BF BD.
    m.input = dir.path() / std::string("bad\xff.mp4");
    Answer answer = run_task(io, addr.ask(std::move(m)));
    ASSERT_TRUE(answer && *answer) << error_text(answer);
    EXPECT_EQ((*answer)->url, input_text("bad\xEF\xBF\xBD.mp4"));
}

TEST_F(GeneratorActorTest, AProgramThatCannotBeFoundDoesNotStart) {
    GeneratorSettings s = settings();
    s.executable = "no-such-generator-anywhere";
    EXPECT_FALSE(start_generator_actor(io, s));
    // Spawning the client directly shows the lookup failure as this display text.
    auto client = GeneratorClient::spawn(io, s.executable);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "Input output error program not found");
}

// The child's program vanishes: the restart fails, the queued and later requests hear that the
// mailbox has closed.
TEST_F(GeneratorActorTest, AFailedRestartClosesTheMailbox) {
    const auto copy = dir.path() / "generator-copy";
    // The actor starts from a copy that is then deleted: the running child keeps working, but a
    // restart cannot find its executable.
    std::filesystem::copy_file(SCRIPTED_GENERATOR_PATH, copy);
    GeneratorSettings s = settings();
    s.executable = copy.string();
    auto addr = start(io, s);
    std::filesystem::remove(copy);

    ::testing::internal::CaptureStderr();
    auto crash = send(addr, "crash.exit1.mp4");
    auto queued = send(addr, "queued.mp4");
    Answer crashed = run_task(io, std::move(crash));
    Answer refused = run_task(io, std::move(queued));
    Answer later = ask(addr, "later.mp4");
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(error_text(crashed), "Thumbnail generation error: Input output error unexpected end of file");
    // The queued request was waiting behind the crash; once the restart fails the mailbox is
    // closed, and it and every later request get that error.
    EXPECT_EQ(error_text(refused), "mailbox: Mailbox has closed");
    EXPECT_EQ(error_text(later), "mailbox: Mailbox has closed");
    EXPECT_NE(err.find("Can't restart media-generator with bin: " + copy.string() + "\n"), std::string::npos) << err;
}

// The test program's name begins with "mediahold", so the service looks for "stillwright", which is
// neither beside it nor on this PATH.
TEST_F(GeneratorActorTest, TheServiceWithoutItsDefaultProgramSaysSoAndStaysDown) {
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    ::testing::internal::CaptureStderr();
    // The registry starts the actor on the first get, with its default program.
    auto addr = actor::registry(io).get<GeneratorActor>();
    Answer answer = ask(addr, "clip.mp4");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::setenv("PATH", saved.c_str(), 1);

    ASSERT_FALSE(answer);
    // Wrapping the mailbox error gives the display form the service reports.
    GeneratorError error = GeneratorError::Mailbox{answer.error()};
    EXPECT_EQ(error.display(), "Actor framework error: Mailbox has closed");
    EXPECT_EQ(err, "Can't start stillwright with default bin: stillwright\n");
    // Cleared so that a later get on this loop does not find the actor that stayed down.
    actor::registry(io).clear();
}

// The same lookup finds the program on an absolute PATH entry (here a link to the scripted one).
TEST_F(GeneratorActorTest, TheServiceFindsItsDefaultProgramOnThePath) {
    // A link with the default program's name in the test directory.
    std::filesystem::create_symlink(SCRIPTED_GENERATOR_PATH, dir.path() / "stillwright");
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", ("relative-entry::" + dir.path().string()).c_str(), 1);
    auto addr = actor::registry(io).get<GeneratorActor>();
    Answer answer = ask(addr, "clip.mp4");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(answer && *answer) << error_text(answer);
    EXPECT_EQ((*answer)->url, input_text("clip.mp4"));
    actor::registry(io).clear();
}

}  // namespace
}  // namespace mediahold::generator
