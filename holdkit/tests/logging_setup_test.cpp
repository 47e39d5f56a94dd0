// setup_logging in fresh processes: the pipeline is installed once per process, so each case runs the
// probe program (tests/logging_probe.cpp) with its own environment.
#include "holdkit/logging/setup.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <optional>

// The POSIX process environment, which start() merges into each probe's environment.
extern char** environ;

namespace {
using namespace logging_test;
namespace hl = holdkit::log;

// status holds the exit code, or -1 when the probe did not exit normally; err holds everything the
// probe wrote to standard error.
struct ProbeRun {
    int status = -1;
    std::string err;
};

// Runs the probe program as a child process with an environment built per test, so each
// setup_logging call happens in a fresh process.
class Probe {
public:
    // XDG_STATE_HOME points at the test's temporary folder, so log files land there and not in the
    // user's real state folder.
    explicit Probe(const TempDir& dir) : dir_(dir) { env_["XDG_STATE_HOME"] = dir.path().string(); }

    // An empty optional removes the variable from the child's environment instead of setting it to
    // an empty string. This keeps "unset" and "set but empty" apart, which the NO_COLOR and folder
    // tests need.
    Probe& set(const std::string& name, std::optional<std::string> value) {
        env_[name] = std::move(value);
        return *this;
    }

    // Starts the probe; wait() collects it. Standard error goes to a file of its own.
    pid_t start(std::vector<std::string> args) {
        // The counter is shared by all Probe objects, so two probes on one folder still get
        // separate stderr files.
        static int runs = 0;
        err_path_ = dir_.path() / ("stderr-" + std::to_string(runs++));
        std::vector<std::string> env_text;
        // Variables set on this Probe win over the inherited ones. NO_COLOR and the filter
        // variable are never inherited, so the test runner's own settings cannot change the
        // expected output.
        std::map<std::string, std::optional<std::string>> env = env_;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            if (!env.contains(name) && name != "NO_COLOR" && name != hl::kFilterVariable) env[name] = entry.substr(name.size() + 1);
        }
        for (const auto& [name, value] : env) {
            // Variables mapped to an empty optional are left out here, which is how set(name,
            // nullopt) removes an inherited variable.
            if (value) env_text.push_back(name + "=" + *value);
        }
        // argv[0] is the probe's path, so the caller's arguments start with the log file name as
        // the probe expects.
        args.insert(args.begin(), LOGGING_PROBE_PATH);
        std::vector<char*> argv, envp;
        // The char pointers point into args and env_text, which must stay alive until posix_spawn
        // returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 in the child is opened on a fresh file, so its standard error can be read
        // back whole after it exits.
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        // last_err_ records this run's stderr file for run() and for callers that start several
        // probes before waiting.
        last_err_ = err_path_;
        return pid;
    }
    ProbeRun wait(pid_t pid, const std::filesystem::path& err_path) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A probe killed by a signal reports -1, which no test accepts as success.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_path)};
    }
    ProbeRun run(std::vector<std::string> args) {
        const pid_t pid = start(std::move(args));
        return wait(pid, last_err_);
    }
    const std::filesystem::path& last_err() const { return last_err_; }

private:
    const TempDir& dir_;
    std::map<std::string, std::optional<std::string>> env_;
    std::filesystem::path err_path_;
    std::filesystem::path last_err_;
};

// 2025-03-07T14:05:09.042117Z
constexpr const char* kFixedClock = "--clock=1741356309042117";
// These are the exact lines the probe logs with a fixed clock and no colour. The DEBUG record is
// left out because the default filter stops at INFO.
constexpr const char* kStartedLine =
    "2025-03-07T14:05:09.042117Z  INFO mediahold::server: Server started path=/srv/show dir name=\"probe\" count=3\n";
constexpr const char* kBridgedLine = "2025-03-07T14:05:09.042117Z  WARN ffmpeg: Bridged record.\n";

class LoggingSetup : public ::testing::Test {
protected:
    TempDir dir;
    // The folder where setup_logging places log files under XDG_STATE_HOME; each file is named
    // after the probe's first argument plus "." and the UTC date.
    std::filesystem::path logs = dir.path() / "Halcyforge" / "Quorvane" / "Logs";
    std::string log_file(const std::string& date, const std::string& name = "media-manager.txt") const {
        return read_file(logs / (name + "." + date));
    }
};

// The file gets exactly the same bytes as standard error, including the record forwarded from the
// library.
TEST_F(LoggingSetup, WritesTheSameLinesToStandardErrorAndTheDayFile) {
    Probe probe(dir);
    probe.set("NO_COLOR", "1");
    auto run = probe.run({"media-manager.txt", kFixedClock});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, std::string(kStartedLine) + kBridgedLine);
    EXPECT_EQ(log_file("2025-03-07"), run.err);
}

TEST_F(LoggingSetup, FilterFromTheEnvironment) {
    Probe probe(dir);
    // With mediahold=debug only targets starting with mediahold pass, so the DEBUG line appears
    // and the forwarded "ffmpeg" WARN record is dropped.
    probe.set("NO_COLOR", "1").set(hl::kFilterVariable, "mediahold=debug");
    auto run = probe.run({"media-manager.txt", kFixedClock});
    ASSERT_EQ(run.status, 0) << run.err;
    // DEBUG for mediahold, nothing of other targets (the library record's included).
    EXPECT_EQ(run.err, std::string(kStartedLine) +
                           "2025-03-07T14:05:09.042117Z DEBUG mediahold::server: Hidden detail.\n");
}

TEST_F(LoggingSetup, ColourCodesFollowNoColor) {
    // Both an unset NO_COLOR and an empty one leave colour on. The day file then holds the escape
    // codes too, since it is compared to standard error byte for byte.
    for (std::optional<std::string> no_color : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        TempDir own;
        Probe probe(own);
        probe.set("NO_COLOR", no_color);
        auto run = probe.run({"media-manager.txt", kFixedClock});
        ASSERT_EQ(run.status, 0) << run.err;
        // rfind with position 0 only checks whether the output starts with the coloured timestamp
        // and level.
        EXPECT_EQ(run.err.rfind("\x1b[2m2025-03-07T14:05:09.042117Z\x1b[0m \x1b[32m INFO\x1b[0m ", 0), 0u) << run.err;
        EXPECT_EQ(read_file(own.path() / "Halcyforge/Quorvane/Logs/media-manager.txt.2025-03-07"), run.err);
    }
}

TEST_F(LoggingSetup, DayIsTheUtcDayWhateverTheLocalZone) {
    Probe probe(dir);
    // 23:59:59.999 UTC is already the next day fourteen hours east.
    probe.set("NO_COLOR", "1").set("TZ", "XYZ-14");
    // This clock value is 2025-03-07T23:59:59.999 UTC, as the check on the first 28 characters
    // below confirms.
    auto run = probe.run({"media-generator.txt", "--clock=1741391999999000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(log_file("2025-03-07", "media-generator.txt"), run.err);
    // A file named by the local date would be the 2025-03-08 one, so its absence shows the name
    // uses the UTC day.
    EXPECT_FALSE(std::filesystem::exists(logs / "media-generator.txt.2025-03-08"));
    EXPECT_EQ(run.err.substr(0, 28), "2025-03-07T23:59:59.999000Z ");
}

TEST_F(LoggingSetup, DroppingTheGuardWritesEveryQueuedLine) {
    Probe probe(dir);
    probe.set("NO_COLOR", "1");
    // 30000 extra lines plus the started and forwarded lines make 30002. All of them must be in
    // the file once the probe returns from main and the guard is destroyed.
    auto run = probe.run({"media-manager.txt", kFixedClock, "--lines=30000"});
    ASSERT_EQ(run.status, 0);
    const auto lines = split_lines(log_file("2025-03-07"));
    ASSERT_EQ(lines.size(), 30002u);
    EXPECT_EQ(lines.back(), "2025-03-07T14:05:09.042117Z  INFO stillwright: Line. tag=\"probe\" n=29999");
    // Standard error gets every line too, not just the file.
    EXPECT_EQ(split_lines(run.err).size(), 30002u);
}

TEST_F(LoggingSetup, TwoProcessesAppendToOneFile) {
    Probe first(dir), second(dir);
    first.set("NO_COLOR", "1");
    second.set("NO_COLOR", "1");
    // Both probes run at the same time and append to the same day file. a_err is copied at once
    // because last_err() belongs to first, and each probe keeps its own last_err().
    const pid_t a = first.start({"media-manager.txt", kFixedClock, "--lines=3000", "--tag=a"});
    const auto a_err = first.last_err();
    const pid_t b = second.start({"media-manager.txt", kFixedClock, "--lines=3000", "--tag=b"});
    EXPECT_EQ(first.wait(a, a_err).status, 0);
    EXPECT_EQ(second.wait(b, second.last_err()).status, 0);
    // Every line whole (no torn or merged lines) and each exactly as often as it was logged.
    std::map<std::string, int> expected;
    // Each probe logs its own started line, one forwarded line and 3000 numbered lines. The
    // forwarded line is the same for both, so it is expected twice.
    for (const char* tag : {"a", "b"}) {
        ++expected[std::string("2025-03-07T14:05:09.042117Z  INFO mediahold::server: Server started "
                               "path=/srv/show dir name=\"") + tag + "\" count=3"];
        ++expected["2025-03-07T14:05:09.042117Z  WARN ffmpeg: Bridged record."];
        for (int n = 0; n < 3000; ++n) {
            ++expected[std::string("2025-03-07T14:05:09.042117Z  INFO stillwright: Line. tag=\"") + tag +
                       "\" n=" + std::to_string(n)];
        }
    }
    std::map<std::string, int> seen;
    for (const auto& line : split_lines(log_file("2025-03-07"))) ++seen[line];
    // Comparing counts per distinct line finds lost, duplicated, torn or merged lines without
    // depending on how the two writers interleaved.
    EXPECT_TRUE(seen == expected) << "lines: " << seen.size() << " distinct of " << expected.size();
}

TEST_F(LoggingSetup, SecondSetupFailsWithLog) {
    Probe probe(dir);
    probe.set("NO_COLOR", "1");
    auto run = probe.run({"media-manager.txt", kFixedClock, "--twice"});
    ASSERT_EQ(run.status, 0);
    // The second setup fails, but the first pipeline stays in place and still logs every line.
    EXPECT_EQ(run.err, std::string("Second: Log(SetLoggerError)\n") + kStartedLine + kBridgedLine);
}

TEST_F(LoggingSetup, FailuresAndTheirDebugForms) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> extra;
        std::string expected;
    };
    const std::string no_folder =
        "Failed to find user's local application data directory.\n"
        "Failed to set up file-based logging because we couldn't determine a root directory for log storage.\n";
    // A bad filter value fails before any folder is touched. With no usable XDG_STATE_HOME or
    // HOME, including relative paths, two explanation lines come first. With a pipeline already
    // installed, the global dispatch step fails.
    const Case cases[] = {
        {{{hl::kFilterVariable, "mediahold=verbose"}}, {},
         "Error: Logger(BadEnvironment(FilterParseError { directive: \"mediahold=verbose\", reason: \"invalid "
         "filter directive\" }))\n"},
        {{{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}}, {}, no_folder + "Error: Logger(InvalidConfiguration)\n"},
        {{{"XDG_STATE_HOME", "relative"}, {"HOME", "also/relative"}}, {}, no_folder + "Error: Logger(InvalidConfiguration)\n"},
        {{}, {"--preinstall"}, "Error: Logger(GlobalDispatch(SetGlobalDefaultError))\n"},
    };
    for (const auto& c : cases) {
        Probe probe(dir);
        for (const auto& [name, value] : c.env) probe.set(name, value);
        std::vector<std::string> args = {"media-manager.txt"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto run = probe.run(args);
        // Exit code 1 is the probe's report that setup_logging returned an error.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.expected);
    }
}

// A plain file takes the place of the first folder in the log path, so creating the log directory
// fails. Only the start of the message is checked because the OS error code and text come after
// it.
TEST_F(LoggingSetup, LogFolderThatCannotBeCreatedEndsTheSetup) {
    { std::ofstream blocker(dir.path() / "Halcyforge"); }
    Probe probe(dir);
    auto run = probe.run({"media-manager.txt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("Error: Logger(LogFile(LogFileError { context: \"failed to create log directory\", "
                            "source: Os { code: ",
                            0),
              0u)
        << run.err;
}

}  // namespace
