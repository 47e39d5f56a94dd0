/*
 * Formats log lines: a UTC timestamp with microseconds, a padded level, the target, the message
 * and name=value fields, optionally wrapped in terminal colour escapes. The date helpers turn a
 * time point into a civil date by counting whole days since 1970. next_utc_midnight and utc_date
 * give the day boundary and the date text for a time point. All numbers go through put_digits, so
 * no locale or printf formatting is involved.
 */
#include "holdkit/logging/line.hpp"

#include "holdkit/logging/filter.hpp"

#include <cstdint>

namespace holdkit::log {
namespace {

using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t z) {
    // The shift makes the count start at 0000-03-01, so each 400-year era holds exactly 146097
    // days and the leap day falls at the end of the internal year. Tracing z = 0: era 4, doe
    // 135080, yoe 369, doy 306, mp 10, which gives month 1, day 1. The year 1969 becomes 1970
    // because the month is January.
    z += 719468;
    // Subtracting 146096 first makes the division round down for dates before 0000-03-01.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0 to 9 map to March through December, and 10 and 11 map to
    // January and February.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

void put_digits(std::string& out, std::int64_t value, int width) {
    char buffer[24];
    int n = 0;
    // Negative values are written as zero. Digits are produced last-first, then copied out in
    // reverse.
    std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    // The do-while writes at least one digit and pads with leading zeros up to width. For example,
    // 7 with width 2 gives "07", and 12345 with width 4 keeps all five digits.
    do {
        buffer[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < width);
    while (n > 0) out += buffer[--n];
}

void write_date(std::string& out, const CivilDate& date) {
    put_digits(out, date.year, 4);
    out += '-';
    put_digits(out, date.month, 2);
    out += '-';
    put_digits(out, date.day, 2);
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Every name is five characters wide, so the target column lines up.
constexpr std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

constexpr std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "\x1b[35m";
}

}  // namespace

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

void write_timestamp(std::string& out, TimePoint time) {
    // Flooring rather than truncating keeps times before 1970 in the right day, with a
    // non-negative time of day.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch());
    const auto days = std::chrono::floor<Days>(micros);
    // For 90061.5 seconds after the epoch, days is 1 and in_day is 3661500000 microseconds. This
    // is written as 1970-01-02T01:01:01.500000Z.
    std::int64_t in_day = (micros - days).count();
    write_date(out, civil_from_days(days.count()));
    out += 'T';
    const std::int64_t micro = in_day % 1000000;
    in_day /= 1000000;
    put_digits(out, in_day / 3600, 2);
    out += ':';
    put_digits(out, in_day / 60 % 60, 2);
    out += ':';
    put_digits(out, in_day % 60, 2);
    out += '.';
    put_digits(out, micro, 6);
    out += 'Z';
}

std::string utc_date(TimePoint time) {
    std::string out;
    write_date(out, civil_from_days(std::chrono::floor<Days>(time.time_since_epoch()).count()));
    return out;
}

TimePoint next_utc_midnight(TimePoint time) {
    const auto days = std::chrono::floor<Days>(time.time_since_epoch());
    // Floors to the start of the current UTC day and adds one day, so a time exactly at midnight
    // yields the following midnight.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(days + Days(1)));
}

void write_line(std::string& out, TimePoint time, Level level, std::string_view target, std::string_view message,
                std::span<const FieldText> fields, bool colour) {
    // Both forms write the same text in the same order; the coloured form only wraps parts in
    // escape codes.
    if (colour) {
        out += kDim;
        write_timestamp(out, time);
        out += kReset;
        out += ' ';
        out += level_colour(level);
        out += level_text(level);
        out += kReset;
        out += ' ';
        out += kDim;
        out += target;
        out += kReset;
        out += kDim;
        out += ':';
        out += kReset;
        out += ' ';
        out += message;
        for (const auto& field : fields) {
            out += ' ';
            out += kItalic;
            out += field.name;
            out += kReset;
            out += kDim;
            out += '=';
            out += kReset;
            out += field.value;
        }
    } else {
        write_timestamp(out, time);
        out += ' ';
        out += level_text(level);
        out += ' ';
        out += target;
        out += ": ";
        out += message;
        for (const auto& field : fields) {
            out += ' ';
            out += field.name;
            out += '=';
            out += field.value;
        }
    }
    out += '\n';
}

bool no_color_requested(const char* raw) {
    // Any non-empty value counts, as long as it is valid UTF-8.
    return raw != nullptr && raw[0] != '\0' && is_valid_utf8(raw);
}

}  // namespace holdkit::log
