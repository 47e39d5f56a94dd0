#pragma once
// A test sink: while a CaptureSink lives, it records every event of every level and target, from
// every thread, with its fields as printed. Works with or without setup_logging.
//
//   holdkit::log::CaptureSink logs;
//   run_the_code();
//   auto hit = logs.find("Opening db at path.");
//   ASSERT_TRUE(hit);
//   EXPECT_EQ(hit->field("path"), "/tmp/x");

#include "holdkit/logging/event.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holdkit::log {

struct CapturedField {
    std::string name;
    std::string value;  // as the log line prints it
    friend bool operator==(const CapturedField&, const CapturedField&) = default;
};

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;

    // The printed value of the first field with this name.
    std::optional<std::string> field(std::string_view name) const;
    // "INFO mediahold::server: Server started path=/x", for failure messages.
    std::string text() const;
};

class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<CapturedEvent> events() const;
    // The first event with this message (and level, when given).
    std::optional<CapturedEvent> find(std::string_view message, std::optional<Level> level = std::nullopt) const;
    std::size_t count(std::string_view message) const;
    void clear();
    // Every captured event's text, one per line.
    std::string dump() const;

    // Called by the dispatcher.
    void record(Level level, std::string_view target, std::string_view message, std::span<const FieldText> fields);

private:
    mutable std::mutex lock_;
    std::vector<CapturedEvent> events_;
};

}  // namespace holdkit::log
