/*
 * Exercises the file side of logging. RollingFile names each file by the UTC day of the line
 * written and switches files at midnight. LineQueue holds lines up to a fixed capacity and drops
 * extra ones. The writer guard drains the queue into the file when it is destroyed. A ManualClock
 * sets every time stamp, starting one millisecond before a UTC midnight, so day changes happen
 * exactly when a test moves the clock. Errors after opening go to a diagnostics stream, which the
 * tests read back as text.
 */
#include "holdkit/logging/file_writer.hpp"
#include "holdkit/logging/pipeline.hpp"
#include "holdkit/logging/rolling_file.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {
using namespace logging_test;
namespace hl = holdkit::log;

// Owns an anonymous temporary file that serves as a diagnostics or message stream, and closes it
// on destruction.
struct Tmpfile {
    std::FILE* stream = std::tmpfile();
    ~Tmpfile() { std::fclose(stream); }
    std::string text() const { return read_stream(stream); }
};

// An in-memory stream, for outputs that take many lines.
struct Memstream {
    char* data = nullptr;
    size_t size = 0;
    // open_memstream updates data and size only on flush or close, so text() flushes before
    // copying. The buffer is freed after fclose because the stream uses it until then.
    std::FILE* stream = ::open_memstream(&data, &size);
    ~Memstream() {
        std::fclose(stream);
        std::free(data);
    }
    std::string text() {
        std::fflush(stream);
        return std::string(data, size);
    }
};

class RollingFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path logs = dir.path() / "Halcyforge" / "Quorvane" / "Logs";
    ManualClock clock{utc(2025, 3, 7, 23, 59, 59, 999)};
    Tmpfile diagnostics;

    hl::TimePoint now() const { return clock.clock()(); }
    // Opens the rolling file in the test's folder at the current manual time, with diagnostics
    // going to the temporary file.
    hl::RollingFile open() {
        auto file = hl::RollingFile::open(logs, "media-manager.txt", now(), diagnostics.stream);
        EXPECT_TRUE(file) << holdkit::debug::to_string(file.error());
        return std::move(*file);
    }
    std::string day(const char* date) const { return read_file(logs / (std::string("media-manager.txt.") + date)); }
    // Flushing after each append puts the line on disk, so day() sees it at once.
    void write(hl::RollingFile& file, std::string_view line) {
        file.append(line, now());
        ASSERT_TRUE(file.flush());
    }
};

// The first file carries the opening day's date. A line stamped at midnight goes to a new file
// named for the next day, and nothing is written to diagnostics.
TEST_F(RollingFileTest, CreatesTheFolderAndChangesFileAtMidnightUtc) {
    auto file = open();
    EXPECT_EQ(file.current_path(), logs / "media-manager.txt.2025-03-07");
    write(file, "last of the day\n");
    clock.set(utc(2025, 3, 8));
    write(file, "first of the next\n");
    EXPECT_EQ(day("2025-03-07"), "last of the day\n");
    EXPECT_EQ(day("2025-03-08"), "first of the next\n");
    EXPECT_EQ(diagnostics.text(), "");
}

// After days with no writes, the first line opens the file for its own day, not for the day after
// the open, and that day's midnight switches files again.
TEST_F(RollingFileTest, AfterAGapTheFileIsNamedByTodayAndChangesTonight) {
    auto file = open();
    clock.set(utc(2025, 3, 12, 10));
    write(file, "after the gap\n");
    clock.set(utc(2025, 3, 12, 23, 59, 59, 999));
    write(file, "same day\n");
    clock.set(utc(2025, 3, 13));
    write(file, "next day\n");
    EXPECT_EQ(day("2025-03-12"), "after the gap\nsame day\n");
    EXPECT_EQ(day("2025-03-13"), "next day\n");
    EXPECT_FALSE(std::filesystem::exists(logs / "media-manager.txt.2025-03-08"));
}

// Each line's own time stamp picks its file, even when both lines wait in the buffer and reach
// disk in one flush.
TEST_F(RollingFileTest, LinesBeforeTheBoundaryStayInTheOldFileWhenFlushedTogether) {
    auto file = open();
    file.append("one\n", now());
    clock.set(utc(2025, 3, 8, 0, 0, 0, 1));
    file.append("two\n", now());
    ASSERT_TRUE(file.flush());
    EXPECT_EQ(day("2025-03-07"), "one\n");
    EXPECT_EQ(day("2025-03-08"), "two\n");
}

// A directory at the new day's name makes the open fail with EISDIR. The failure is reported once,
// and lines keep going to the previous file for the rest of that day. The next midnight tries
// again and succeeds.
TEST_F(RollingFileTest, NewDayFileThatCannotBeCreatedKeepsTheOldOneUntilTheNextBoundary) {
    auto file = open();
    write(file, "day one\n");
    // Tests run as root, so a directory in the file's place is what stops the open.
    std::filesystem::create_directories(logs / "media-manager.txt.2025-03-08");
    clock.set(utc(2025, 3, 8));
    write(file, "day two, early\n");
    clock.set(utc(2025, 3, 8, 23, 59, 59, 999));
    write(file, "day two, late\n");
    EXPECT_EQ(diagnostics.text(), "Couldn't create writer for logs: Is a directory (os error 21)\n");
    EXPECT_EQ(day("2025-03-07"), "day one\nday two, early\nday two, late\n");
    clock.set(utc(2025, 3, 9, 0, 0, 1));
    write(file, "day three\n");
    EXPECT_EQ(day("2025-03-09"), "day three\n");
    EXPECT_EQ(diagnostics.text(), "Couldn't create writer for logs: Is a directory (os error 21)\n");
}

// If the folder is deleted, the switch to the next day creates it again.
TEST_F(RollingFileTest, RecreatesARemovedFolderAtTheNextDay) {
    auto file = open();
    std::filesystem::remove_all(logs);
    clock.set(utc(2025, 3, 8, 6));
    write(file, "into a new folder\n");
    EXPECT_EQ(day("2025-03-08"), "into a new folder\n");
}

// Reopening on the same day appends to the existing file instead of truncating it.
TEST_F(RollingFileTest, AppendsToAnExistingFile) {
    {
        auto first = open();
        write(first, "from before\n");
    }
    auto second = open();
    write(second, "and now\n");
    EXPECT_EQ(day("2025-03-07"), "from before\nand now\n");
}

// Failures while opening are returned with the failing step as context and are not written to
// diagnostics.
TEST_F(RollingFileTest, InitialFailuresNameTheStep) {
    std::filesystem::create_directories(logs.parent_path());
    { std::ofstream blocker(logs); }  // a file where the folder should be
    auto no_folder = hl::RollingFile::open(logs, "x.txt", now(), diagnostics.stream);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().context, "failed to create log directory");
    // rfind with position 0 works as a starts-with test, so only the prefix up to the OS code is
    // compared.
    EXPECT_EQ(holdkit::debug::to_string(no_folder.error()).rfind("LogFileError { context: \"failed to create log "
                                                                 "directory\", source: Os { code: ",
                                                                 0),
              0u);

    // Removing the blocking file lets the folder be made. A directory at the day file's name then
    // fails with EISDIR, code 21.
    std::filesystem::remove(logs);
    std::filesystem::create_directories(logs / "x.txt.2025-03-07");
    auto no_file = hl::RollingFile::open(logs, "x.txt", now(), diagnostics.stream);
    ASSERT_FALSE(no_file);
    EXPECT_EQ(holdkit::debug::to_string(no_file.error()),
              "LogFileError { context: \"failed to create initial log file\", source: Os { code: 21, kind: "
              "IsADirectory, message: \"Is a directory\" } }");
    EXPECT_EQ(diagnostics.text(), "");
}

// With capacity 3, pushes 0 to 2 succeed, while 3 and 4 are refused and counted, so dropped() is
// 2. take moves all three lines out in order and returns false because no stop is pending, which
// frees room for the next push.
TEST(LineQueue, DropsNewLinesWhenFullAndKeepsOrder) {
    hl::LineQueue queue(3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(queue.try_push(std::to_string(i), hl::TimePoint{}), i < 3);
    EXPECT_EQ(queue.dropped(), 2u);
    hl::LineBatch batch;
    EXPECT_FALSE(queue.take(batch));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.line(0), "0");
    EXPECT_EQ(batch.line(1), "1");
    EXPECT_EQ(batch.line(2), "2");
    EXPECT_TRUE(queue.try_push("3", hl::TimePoint{}));
    EXPECT_EQ(hl::LineQueue(hl::LineQueue::kCapacity).capacity(), 128000u);
}

// Once a stop is placed, later pushes are refused, and take returns true along with the lines
// queued before the stop.
TEST(LineQueue, LinesAfterTheStopRequestAreDropped) {
    hl::LineQueue queue(4);
    EXPECT_TRUE(queue.try_push("before", hl::TimePoint{}));
    EXPECT_EQ(queue.request_stop(std::chrono::milliseconds(100)), hl::LineQueue::StopRequest::Placed);
    EXPECT_FALSE(queue.try_push("after", hl::TimePoint{}));
    hl::LineBatch batch;
    EXPECT_TRUE(queue.take(batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.line(0), "before");
}

class WriterTest : public RollingFileTest {};

// Destroying the guard writes all 20000 queued lines to the file, and afterwards the queue refuses
// new lines.
TEST_F(WriterTest, DroppingTheGuardWritesEverythingQueued) {
    auto queue = std::make_shared<hl::LineQueue>();
    std::string expected;
    {
        auto guard = hl::start_file_writer(queue, open(), diagnostics.stream);
        ASSERT_TRUE(guard);
        for (int i = 0; i < 20000; ++i) {
            std::string line = "line " + std::to_string(i) + "\n";
            expected += line;
            ASSERT_TRUE(queue->try_push(line, now()));
        }
    }
    EXPECT_EQ(day("2025-03-07"), expected);
    EXPECT_FALSE(queue->try_push("late\n", hl::TimePoint{}));
    EXPECT_EQ(diagnostics.text(), "");
}

// A stand-in writer that takes nothing from the queue until released.
struct StuckWriter {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    // The thread confirms the stop either at once or only after release is fulfilled; the shared
    // future lets it wait without owning the promise.
    std::thread start(std::shared_ptr<hl::LineQueue> queue, bool confirm_at_once) {
        return std::thread([queue, done = release->get_future().share(), confirm_at_once] {
            if (!confirm_at_once) done.wait();
            queue->confirm_stopped();
        });
    }
};

// Both slots are full, so the stop request finds no room, and the guard writes the shutdown
// failure message. The writer is released only after the guard is gone, so the guard returns
// without waiting for this thread.
TEST_F(WriterTest, StopRequestThatFindsNoRoomIsReportedWithoutWaitingFurther) {
    Tmpfile messages;
    auto queue = std::make_shared<hl::LineQueue>(2);
    StuckWriter writer;
    ASSERT_TRUE(queue->try_push("a", hl::TimePoint{}));
    ASSERT_TRUE(queue->try_push("b", hl::TimePoint{}));
    { hl::LoggingGuard guard(queue, writer.start(queue, false), messages.stream); }
    EXPECT_EQ(messages.text(), "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
    writer.release->set_value();
}

// Here the stop request fits but the writer never confirms it, and the guard gives up without
// writing any message.
TEST_F(WriterTest, UnconfirmedStopGivesUpQuietly) {
    Tmpfile messages;
    auto queue = std::make_shared<hl::LineQueue>(2);
    StuckWriter writer;
    { hl::LoggingGuard guard(queue, writer.start(queue, false), messages.stream); }
    EXPECT_EQ(messages.text(), "");
    writer.release->set_value();
}

// The writer confirms its stop before the guard exists, as wait_stopped shows, so the guard then
// writes no message.
TEST_F(WriterTest, WriterAlreadyGoneWritesNothing) {
    Tmpfile messages;
    auto queue = std::make_shared<hl::LineQueue>(2);
    StuckWriter writer;
    std::thread thread = writer.start(queue, true);
    ASSERT_TRUE(queue->wait_stopped(std::chrono::seconds(30)));
    { hl::LoggingGuard guard(queue, std::move(thread), messages.stream); }
    EXPECT_EQ(messages.text(), "");
}

// Four threads each dispatch 2000 warnings through one Pipeline with colour on. The console and
// the file must each hold 8000 whole lines, with the same escape-coded text, and in each thread's
// lines the n field must count up from zero.
TEST_F(WriterTest, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
    Memstream console;
    auto queue = std::make_shared<hl::LineQueue>();
    {
        auto guard = hl::start_file_writer(queue, open(), diagnostics.stream);
        ASSERT_TRUE(guard);
        const hl::Pipeline pipeline(hl::Filter::default_filter(), true, clock.clock(), console.stream, queue);
        std::vector<std::thread> threads;
        for (long t = 0; t < 4; ++t) {
            threads.emplace_back([&pipeline, t] {
                for (long n = 0; n < 2000; ++n) {
                    const hl::FieldText fields[] = {hl::ValueField<long>{"t", t}.text(), hl::ValueField<long>{"n", n}.text()};
                    pipeline.dispatch(hl::Level::Warn, "mediahold::db::actor", "Busy.", fields);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    for (const std::string& text : {console.text(), day("2025-03-07")}) {
        const auto lines = split_lines(text);
        ASSERT_EQ(lines.size(), 8000u);
        long next[4] = {0, 0, 0, 0};
        // The thread field is its name wrapped in terminal escape codes, so the character right
        // after this prefix is the thread's single digit.
        const std::string thread_field = "\x1b[3mt\x1b[0m\x1b[2m=\x1b[0m";
        for (const auto& line : lines) {
            const auto at = line.find(thread_field);
            ASSERT_NE(at, std::string::npos) << line;
            const long t = line[at + thread_field.size()] - '0';
            ASSERT_TRUE(t >= 0 && t < 4) << line;
            EXPECT_EQ(line, "\x1b[2m2025-03-07T23:59:59.999000Z\x1b[0m \x1b[33m WARN\x1b[0m "
                            "\x1b[2mmediahold::db::actor\x1b[0m\x1b[2m:\x1b[0m Busy. " +
                                thread_field + std::to_string(t) + " \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m" +
                                std::to_string(next[t]++));
        }
    }
}

// Each dispatched line carries its own time, so the line sent after the clock passes midnight
// lands in the next day's file. With colour off there are no escape codes, and INFO sits
// right-aligned in a five-character level column.
TEST_F(WriterTest, EachLineGoesIntoTheFileOfItsOwnDay) {
    Memstream console;
    auto queue = std::make_shared<hl::LineQueue>();
    {
        auto guard = hl::start_file_writer(queue, open(), diagnostics.stream);
        ASSERT_TRUE(guard);
        const hl::Pipeline pipeline(hl::Filter::default_filter(), false, clock.clock(), console.stream, queue);
        pipeline.dispatch(hl::Level::Info, "mediahold::server", "Before midnight.", {});
        clock.set(utc(2025, 3, 8));
        pipeline.dispatch(hl::Level::Info, "mediahold::server", "After midnight.", {});
    }
    EXPECT_EQ(day("2025-03-07"), "2025-03-07T23:59:59.999000Z  INFO mediahold::server: Before midnight.\n");
    EXPECT_EQ(day("2025-03-08"), "2025-03-08T00:00:00.000000Z  INFO mediahold::server: After midnight.\n");
}

// The day's file name is a link to /dev/full, so writes fail with ENOSPC, and the writer reports
// the failed flush of its final batch on diagnostics.
TEST_F(WriterTest, FailedFinalWriteIsReported) {
    std::filesystem::create_directories(logs);
    std::filesystem::create_symlink("/dev/full", logs / "media-manager.txt.2025-03-07");
    auto queue = std::make_shared<hl::LineQueue>();
    ASSERT_TRUE(queue->try_push("lost\n", now()));
    // Stop requested before the writer starts, so its one batch is the last.
    ASSERT_EQ(queue->request_stop(std::chrono::milliseconds(100)), hl::LineQueue::StopRequest::Placed);
    { auto guard = hl::start_file_writer(queue, open(), diagnostics.stream); }
    EXPECT_EQ(diagnostics.text(), "Failed to flush. Error: No space left on device (os error 28)\n");
}

// No writer runs while 128010 lines are dispatched, so the queue keeps the first 128000 and drops
// 10. The console still gets every line, ending at n=128009, while the file ends at n=127999.
TEST_F(WriterTest, FullQueueDropsFileLinesButNotStandardErrorLines) {
    Memstream console;
    auto queue = std::make_shared<hl::LineQueue>();
    const hl::Pipeline pipeline(hl::Filter::default_filter(), false, clock.clock(), console.stream, queue);
    const long total = static_cast<long>(hl::LineQueue::kCapacity) + 10;
    // No writer runs yet, so nothing leaves the queue.
    for (long n = 0; n < total; ++n) {
        const hl::FieldText fields[] = {hl::ValueField<long>{"n", n}.text()};
        pipeline.dispatch(hl::Level::Info, "stillwright", "Line.", fields);
    }
    EXPECT_EQ(queue->dropped(), 10u);
    { auto guard = hl::start_file_writer(queue, open(), diagnostics.stream); }
    const auto console_lines = split_lines(console.text());
    const auto file_lines = split_lines(day("2025-03-07"));
    ASSERT_EQ(console_lines.size(), static_cast<size_t>(total));
    ASSERT_EQ(file_lines.size(), hl::LineQueue::kCapacity);
    EXPECT_EQ(file_lines.back(), "2025-03-07T23:59:59.999000Z  INFO stillwright: Line. n=127999");
    EXPECT_EQ(console_lines.back(), "2025-03-07T23:59:59.999000Z  INFO stillwright: Line. n=128009");
}

}  // namespace
