// RocksDB's error lines in "LOG": one line per open at most, the file never past its limit, the
// newest lines kept whole when it gets there.

#include "db/info_log.hpp"

#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mediahold::db {
namespace {

namespace fs = std::filesystem;

class InfoLogTest : public testing::Test {
protected:
    fs::path log_path() const { return dir_.path() / "LOG"; }

    // One open of the database that reports the messages, in order.
    void open_and_report(const std::vector<std::string>& messages,
                         rocksdb::InfoLogLevel level = rocksdb::InfoLogLevel::ERROR_LEVEL) {
        InfoLog log(dir_.path());
        for (const std::string& message : messages) rocksdb::Log(level, &log, "%s", message.c_str());
    }

    std::vector<std::string> lines() const {
        std::ifstream in(log_path(), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string text() const {
        std::ifstream in(log_path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    test::TempDir dir_;
};

// The message of a line as RocksDB's log writes it: after the time, the thread and the level.
std::string message_of(const std::string& line) {
    const std::size_t level = line.find("[ERROR] ");
    return level == std::string::npos ? "" : line.substr(level + 8);
}

TEST_F(InfoLogTest, EachOpenAppendsOnlyItsFirstErrorLine) {
    open_and_report({"chatter"}, rocksdb::InfoLogLevel::INFO_LEVEL);
    open_and_report({"first cause", "its consequence", "another"});
    open_and_report({"second cause"});
    open_and_report({});
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u) << text();
    EXPECT_EQ(message_of(written[0]), "first cause");
    EXPECT_EQ(message_of(written[1]), "second cause");
    // In RocksDB's own line form: date and time, then the thread.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(written[0][0]))) << written[0];
    EXPECT_EQ(written[0][4], '/') << written[0];
}

TEST_F(InfoLogTest, TheLogStopsGrowingAtItsLimitAndKeepsItsNewestLinesWhole) {
    const std::string padding(300, '.');
    constexpr int kOpens = 2000;  // a few times over the limit
    for (int i = 0; i < kOpens; ++i) {
        open_and_report({"line " + std::to_string(i) + " " + padding});
        ASSERT_LE(fs::file_size(log_path()), InfoLog::kMaxSize) << "after line " << i;
    }
    const auto kept = lines();
    ASSERT_FALSE(kept.empty());
    // Whole lines, numbered in a row up to the newest.
    const int first = kOpens - static_cast<int>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(message_of(kept[i]), "line " + std::to_string(first + static_cast<int>(i)) + " " + padding)
            << "line " << i << " of " << kept.size();
    }
    // What was cut is the oldest part only.
    EXPECT_GE(fs::file_size(log_path()) + padding.size() + 64, InfoLog::kKeptSize);
}

// The log a database had before, from RocksDB's own logger, may be far over the limit.
TEST_F(InfoLogTest, ALogFoundOverTheLimitIsCutToItsNewestLinesAtTheFirstLine) {
    {
        std::ofstream old(log_path(), std::ios::binary);
        for (int i = 0; i < 40'000; ++i) old << "old line " << i << "\n";
    }
    ASSERT_GT(fs::file_size(log_path()), InfoLog::kMaxSize);
    open_and_report({"new"});
    EXPECT_LE(fs::file_size(log_path()), InfoLog::kMaxSize);
    const auto kept = lines();
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(message_of(kept.back()), "new");
    EXPECT_EQ(kept[kept.size() - 2], "old line 39999");
    EXPECT_EQ(kept.front().rfind("old line ", 0), 0u) << kept.front();
}

TEST_F(InfoLogTest, AVeryLongMessageIsCut) {
    open_and_report({std::string(3 * InfoLog::kMaxLine, 'x')});
    const std::string written = text();
    EXPECT_EQ(written.size(), InfoLog::kMaxLine);
    EXPECT_EQ(written.back(), '\n');
}

// A full disk cuts the line short: what was written of it goes again, and the file keeps whole lines.
TEST_F(InfoLogTest, ALineCutShortIsTakenBack) {
    open_and_report({"before"});
    const auto before = fs::file_size(log_path());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before + 10, before + 10};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        open_and_report({"a line longer than the ten bytes that fit"});
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fs::file_size(log_path()), before);
    open_and_report({"after"});
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u) << text();
    EXPECT_EQ(message_of(written[1]), "after");
}

}  // namespace
}  // namespace mediahold::db
