/*
 * Helpers shared by the logging tests: reading a whole file or stream into a string, splitting
 * text into lines, a clock that tests move by hand, and a function that builds a UTC time point
 * from calendar fields. ManualClock keeps its time in a shared atomic, so the Clock it hands out
 * follows later set() calls even after being copied into other code.
 */
#pragma once
// Shared bits of the logging tests: temporary folders, whole-file reads, a settable clock.

#include "holdkit/testing/temp_dir.hpp"
#include "holdkit/logging/line.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace logging_test {

using holdkit::testing::TempDir;

// Binary mode keeps bytes exactly as written. A file that cannot be opened reads as an empty
// string and does not raise an error.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is flushed and rewound first, so this reads everything written so far from the start,
// not from the current position.
inline std::string read_stream(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) out.append(buffer, n);
    return out;
}

// Lines are split on '\n' and the newline is dropped. A final newline adds no empty line, so
// "a\nb\n" gives two lines, while an empty line in the middle is kept.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A clock the test moves by hand.
class ManualClock {
public:
    // Time is stored as a raw count in an atomic, so set() and readers of the clock can run on
    // different threads.
    explicit ManualClock(holdkit::log::TimePoint start)
        : now_(std::make_shared<std::atomic<holdkit::log::TimePoint::rep>>(start.time_since_epoch().count())) {}
    void set(holdkit::log::TimePoint t) { now_->store(t.time_since_epoch().count()); }
    // The lambda holds its own copy of the shared pointer, so the clock keeps working after this
    // ManualClock is destroyed.
    holdkit::log::Clock clock() const {
        return [now = now_] { return holdkit::log::TimePoint(holdkit::log::TimePoint::duration(now->load())); };
    }

private:
    std::shared_ptr<std::atomic<holdkit::log::TimePoint::rep>> now_;
};

// Whole milliseconds are the finest unit, so utc(2025, 3, 7, 23, 59, 59, 999) is the last
// millisecond of that UTC day.
inline holdkit::log::TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
    using namespace std::chrono;
    return holdkit::log::TimePoint(
        duration_cast<system_clock::duration>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch() + hours{hh} +
                                              minutes{mm} + seconds{ss} + milliseconds{ms}));
}

}  // namespace logging_test
