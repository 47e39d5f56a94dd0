// A database on a file system that fills up: writes, and the flush of a settle, fail with the
// database error (never abort the program), reads go on, and once space is free again writes succeed
// with nothing acknowledged lost; a first creation cut short is no database; a run of refused writes
// leaves no files behind. Each scenario runs in a child process (full_disk_child.cpp) that gets a
// small file system of its own.

#include "full_disk_steps.hpp"

#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace mediahold::db {
namespace {

namespace fs = std::filesystem;
using namespace full_disk;

// Runs one scenario of the child and checks that it went through every step.
void expect_child_done(const char* scenario) {
    holdkit::testing::TempDir dir;
    const fs::path folder = dir.path() / "small";
    fs::create_directories(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(FULL_DISK_CHILD_PATH, FULL_DISK_CHILD_PATH, scenario, folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died by signal " << WTERMSIG(status) << " ("
                                      << ::strsignal(WTERMSIG(status)) << ")";
    ASSERT_TRUE(WIFEXITED(status));
    const int step = WEXITSTATUS(status);
    if (step == NoFilesystemMounted) GTEST_SKIP() << "no small file system could be mounted";
    if (step == DoneUnderFileSizeLimit) {
        // Said aloud: the run proved less than a full file system would.
        std::cout << "[   NOTE   ] no small file system could be mounted; a file-size limit stood in\n";
        ::testing::Test::RecordProperty("filesystem", "file-size limit");
        return;
    }
    EXPECT_EQ(step, DoneOnSmallFilesystem);
}

TEST(FullDiskTest, WritesFailUntilSpaceIsFreeThenGoOnWithNothingLost) { expect_child_done("writes"); }

TEST(FullDiskTest, AFlushThatFindsNoRoomHoldsWritesBackUntilSpaceIsFreeWithNothingLost) {
    expect_child_done("settle");
}

// The table file fits, the MANIFEST edit does not: RocksDB's diagnostics of that failure find no
// room either, and once wrote again through their failed file writer, which aborted the program.
TEST(FullDiskTest, AFlushWhoseTableFitsAndWhoseEditDoesNotHoldsWritesBackWithNothingLost) {
    expect_child_done("manifest");
}

TEST(FullDiskTest, AFirstCreationCutShortByAFullDiskGoesAheadOnceThereIsRoom) { expect_child_done("creation"); }

// Room for a flush but not for the compaction after it: every reopen opens and the write that called
// for it stops. Reopens are spaced out, and each leaves a LOG line at most and only the empty
// write-ahead log it started; what they leave opens even with its MANIFEST torn.
TEST(FullDiskTest, RefusedWritesBetweenSpacedReopensLeaveNothingBehindWithNothingLost) {
    expect_child_done("refused");
}

}  // namespace
}  // namespace mediahold::db
