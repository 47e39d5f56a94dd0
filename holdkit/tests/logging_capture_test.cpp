/*
 * Checks that a CaptureSink records log events from the HOLD_* macros while it exists, from any
 * thread and from forwarded library records, keeping the level, target, message and each field's
 * text. A display field keeps the value's text as it is, while a value field quotes a string.
 * Field texts are built only while a sink is listening.
 */
#include "holdkit/logging/bridge.hpp"
#include "holdkit/logging/capture.hpp"
#include "holdkit/logging/event.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {
using holdkit::log::CaptureSink;
using holdkit::log::Level;
namespace hl = holdkit::log;

// Counts how often its display text is made.
struct Counting {
    int* formatted;
};
// Builds this type's display text and counts each call through the shared pointer, so the test
// sees exactly when formatting happens.
void display_write(std::string& out, const Counting& c) {
    ++*c.formatted;
    out += "counted";
}

TEST(LoggingCapture, RecordsEveryLevelWithFieldsAsPrinted) {
    CaptureSink logs;
    const std::string path = "/tmp/x";
    HOLD_TRACE("mediahold::db::gateway", "Opening db at path.", hl::display("path", path));
    HOLD_INFO("mediahold::server", "Counted.", hl::value("name", path), hl::value("count", 3u));
    ASSERT_EQ(logs.events().size(), 2u) << logs.dump();
    auto open = logs.find("Opening db at path.");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->level, Level::Trace);
    EXPECT_EQ(open->target, "mediahold::db::gateway");
    EXPECT_EQ(open->field("path"), "/tmp/x");
    auto counted = logs.find("Counted.", Level::Info);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->field("name"), "\"/tmp/x\"");
    EXPECT_EQ(counted->field("count"), "3");
    EXPECT_EQ(counted->field("missing"), std::nullopt);
    // The text form joins level, target, message and each name=value field with single spaces.
    EXPECT_EQ(counted->text(), "INFO mediahold::server: Counted. name=\"/tmp/x\" count=3");
    EXPECT_FALSE(logs.find("Counted.", Level::Warn));
}

TEST(LoggingCapture, SeesOtherThreadsAndLibraryRecords) {
    CaptureSink logs;
    std::thread([] { HOLD_WARN("mediahold::monitor::watcher", "From a thread."); }).join();
    hl::forward_library_record(Level::Debug, "ffmpeg", "Opening 'x.mp4' for reading");
    EXPECT_EQ(logs.count("From a thread."), 1u);
    auto record = logs.find("Opening 'x.mp4' for reading");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->target, "ffmpeg");
    EXPECT_EQ(record->level, Level::Debug);
    EXPECT_TRUE(record->fields.empty());
}

TEST(LoggingCapture, FieldsAreNotFormattedWithoutAListener) {
    int formatted = 0;
    Counting probe{&formatted};
    auto log_once = [&] { HOLD_INFO("t", "m", hl::display("v", probe)); };
    // With no sink listening, the field text is never built, so the counter stays at zero; it
    // rises once only while the sink exists.
    log_once();
    EXPECT_EQ(formatted, 0);
    {
        CaptureSink logs;
        log_once();
        EXPECT_EQ(formatted, 1);
        logs.clear();
        EXPECT_TRUE(logs.events().empty());
    }
    log_once();
    EXPECT_EQ(formatted, 1);
}

}  // namespace
