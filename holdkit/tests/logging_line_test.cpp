/*
 * Checks the text layout of a single log line and the UTC time helpers behind it. write_line
 * appends the timestamp, the level right-aligned in five columns, the target, a colon, the message
 * and each field as name=value, and ends with a newline. With colour on, each part is wrapped in
 * ANSI escape sequences with a reset after it. The field wrappers turn values into FieldText pairs
 * in a display form, a debug form or a value form that quotes strings. no_color_requested decides
 * from the NO_COLOR value whether colour is turned off.
 */
#include "holdkit/io_error.hpp"
#include "holdkit/logging/line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {
using namespace std::chrono;
using holdkit::log::FieldText;
using holdkit::log::Level;
using holdkit::log::TimePoint;

// 2025-03-07 14:05:09.042117 UTC plus some nanoseconds that must not show.
TimePoint fixed_time() {
    // The extra 42117999 ns is 42 ms, 117 µs and 999 ns. The layout keeps microseconds and
    // truncates the rest, so it shows .042117 and not .042118.
    return TimePoint(duration_cast<system_clock::duration>(sys_days{year{2025} / 3 / 7}.time_since_epoch() +
                                                           hours{14} + minutes{5} + seconds{9} +
                                                           nanoseconds{42117999}));
}

std::string line(Level level, std::string_view target, std::string_view message,
                 std::vector<FieldText> fields, bool colour) {
    std::string out;
    // write_line appends to out and does not clear it first, so a fresh string gives exactly one
    // line.
    holdkit::log::write_line(out, fixed_time(), level, target, message, fields, colour);
    return out;
}

TEST(LoggingLine, PlainLayout) {
    // Four-letter level names are padded on the left to five columns, which is why INFO and WARN
    // have two spaces before them.
    EXPECT_EQ(line(Level::Info, "mediahold::server", "Server started", {}, false),
              "2025-03-07T14:05:09.042117Z  INFO mediahold::server: Server started\n");
    EXPECT_EQ(line(Level::Warn, "w", "m", {}, false), "2025-03-07T14:05:09.042117Z  WARN w: m\n");
    EXPECT_EQ(line(Level::Error, "e", "m", {}, false), "2025-03-07T14:05:09.042117Z ERROR e: m\n");
    EXPECT_EQ(line(Level::Debug, "d", "m", {}, false), "2025-03-07T14:05:09.042117Z DEBUG d: m\n");
    EXPECT_EQ(line(Level::Trace, "t", "m", {}, false), "2025-03-07T14:05:09.042117Z TRACE t: m\n");
}

TEST(LoggingLine, FieldsInTheirFormsAndOrder) {
    const std::string path = "/tmp/a \"b\"";
    const auto error = holdkit::IoError::from_os(2);
    const unsigned count = 3;
    const double ratio = 1.0;
    const bool flag = true;
    // The same path is written three ways. The display field writes it unchanged. The debug field
    // uses the error's debug form. The value field quotes the string and escapes the quotes inside
    // it. In value form a double 1.0 prints as "1.0" and a bool as "true".
    const holdkit::log::DisplayField<std::string> shown{"path", path};
    const holdkit::log::DebugField<holdkit::IoError> debugged{"err", error};
    const holdkit::log::ValueField<std::string> quoted{"name", path};
    const holdkit::log::ValueField<unsigned> number{"count", count};
    const holdkit::log::ValueField<double> fraction{"ratio", ratio};
    const holdkit::log::ValueField<bool> boolean{"flag", flag};
    // Fields come out in the order they are passed, each preceded by one space.
    EXPECT_EQ(line(Level::Info, "mediahold::db::gateway", "Opening db at path.",
                   {shown.text(), debugged.text(), quoted.text(), number.text(), fraction.text(), boolean.text()},
                   false),
              "2025-03-07T14:05:09.042117Z  INFO mediahold::db::gateway: Opening db at path. path=/tmp/a \"b\" "
              "err=Os { code: 2, kind: NotFound, message: \"No such file or directory\" } "
              "name=\"/tmp/a \\\"b\\\"\" count=3 ratio=1.0 flag=true\n");
}

TEST(LoggingLine, ColourLayout) {
    // In colour, the timestamp, target, colon and "=" are dim (2m), field names are italic (3m)
    // and values are left plain. Values are written exactly as given, so the quotes around x come
    // from the FieldText itself.
    EXPECT_EQ(line(Level::Info, "mediahold::server", "Server started", {{"a", "1"}, {"b", "\"x\""}}, true),
              "\x1b[2m2025-03-07T14:05:09.042117Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mmediahold::server\x1b[0m\x1b[2m:\x1b[0m Server started "
              "\x1b[3ma\x1b[0m\x1b[2m=\x1b[0m1 \x1b[3mb\x1b[0m\x1b[2m=\x1b[0m\"x\"\n");
    // Each level has its own foreground colour, and the padding space of INFO and WARN sits inside
    // the coloured span.
    const std::pair<Level, const char*> colours[] = {{Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
                                                     {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
                                                     {Level::Error, "\x1b[31mERROR"}};
    for (const auto& [level, coloured] : colours) {
        // coloured + 5 skips the five-byte escape prefix, so a failure message names only the
        // level.
        EXPECT_NE(line(level, "t", "m", {}, true).find(std::string(" ") + coloured + "\x1b[0m "), std::string::npos)
            << coloured + 5;
    }
}

TEST(LoggingLine, TimeStampsAndDates) {
    auto at = [](sys_days day, system_clock::duration in_day) { return TimePoint(day.time_since_epoch() + in_day); };
    // The cases cover the epoch, the last microsecond of a leap day and a year past 2099. One
    // millisecond is padded to six digits and reads .001000.
    const std::pair<TimePoint, const char*> stamps[] = {
        {at(sys_days{year{1970} / 1 / 1}, {}), "1970-01-01T00:00:00.000000Z"},
        {at(sys_days{year{2024} / 2 / 29}, hours{23} + minutes{59} + seconds{59} + microseconds{999999}),
         "2024-02-29T23:59:59.999999Z"},
        {at(sys_days{year{2100} / 12 / 31}, milliseconds{1}), "2100-12-31T00:00:00.001000Z"},
    };
    for (const auto& [time, text] : stamps) {
        std::string out;
        holdkit::log::write_timestamp(out, time);
        EXPECT_EQ(out, text);
    }
    EXPECT_EQ(holdkit::log::utc_date(at(sys_days{year{2025} / 3 / 7}, hours{23} + minutes{59} + seconds{59} +
                                                                          milliseconds{999})),
              "2025-03-07");
    // A time that is exactly midnight moves on to the following midnight and not to itself:
    // 2025-03-08 00:00 gives 2025-03-09 00:00.
    EXPECT_EQ(holdkit::log::next_utc_midnight(at(sys_days{year{2025} / 3 / 7}, hours{5})),
              at(sys_days{year{2025} / 3 / 8}, {}));
    EXPECT_EQ(holdkit::log::next_utc_midnight(at(sys_days{year{2025} / 3 / 8}, {})),
              at(sys_days{year{2025} / 3 / 9}, {}));
}

TEST(LoggingLine, NoColorRules) {
    // Only an unset, empty or non-UTF-8 value leaves colour on. Any other text turns it off, even
    // "0".
    EXPECT_FALSE(holdkit::log::no_color_requested(nullptr));
    EXPECT_FALSE(holdkit::log::no_color_requested(""));
    EXPECT_FALSE(holdkit::log::no_color_requested("\xff"));
    EXPECT_TRUE(holdkit::log::no_color_requested("1"));
    EXPECT_TRUE(holdkit::log::no_color_requested("0"));
}

}  // namespace
