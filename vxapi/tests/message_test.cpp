/*
 * Tests the library's message function. It must format printf-style arguments, keep text literal
 * when none are given or when it comes as a std::string, and let a handler replace itself in the
 * middle of a call. The fixture installs a capturing handler in SetUp and clears it in TearDown,
 * so each test starts with an empty list.
 */
#include "vxapi/library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Holds the messages the fixture's handler records, in the order they arrived.
struct Captured {
    std::vector<std::pair<vx::vxMessageType, std::string>> messages;
};

class MessageTest : public ::testing::Test {
protected:
    // The handler captures this, so it must be cleared before the fixture is destroyed; TearDown
    // does that.
    void SetUp() override {
        vx::vxSetMessageHandler([this](vx::vxMessageType type, std::string_view text) {
            captured.messages.emplace_back(type, std::string(text));
        });
    }
    void TearDown() override { vx::vxSetMessageHandler({}); }
    Captured captured;
};

TEST_F(MessageTest, FormatsPrintfStyleArguments) {
    vx::vxMessage(vx::vxMessageType::Info, "effect_list size: %i", 3);
    vx::vxMessage(vx::vxMessageType::Info, "%s=%.1f", "x", 0.5);
    ASSERT_EQ(captured.messages.size(), 2u);
    EXPECT_EQ(captured.messages[0].first, vx::vxMessageType::Info);
    EXPECT_EQ(captured.messages[0].second, "effect_list size: 3");
    EXPECT_EQ(captured.messages[1].second, "x=0.5");
}

TEST_F(MessageTest, PlainTextIsNeverTreatedAsFormat) {
    // A % in a path must not be read as a conversion, including %n.
    vx::vxMessage(vx::vxMessageType::Error, "Failed to open media file: /tmp/100%s%n.mp4, Error: -3");
    const std::string owned = "a %d b";
    // A std::string argument is also passed through unformatted.
    vx::vxMessage(vx::vxMessageType::Error, owned);
    ASSERT_EQ(captured.messages.size(), 2u);
    EXPECT_EQ(captured.messages[0].first, vx::vxMessageType::Error);
    EXPECT_EQ(captured.messages[0].second, "Failed to open media file: /tmp/100%s%n.mp4, Error: -3");
    EXPECT_EQ(captured.messages[1].second, "a %d b");
}

TEST_F(MessageTest, HandlerMayReplaceItselfWhileRunning) {
    // The handler removes itself while it runs and still finishes its own work.
    std::vector<std::string> seen;
    // This handler replaces the fixture's handler and then removes itself while running, yet it
    // still records its own message.
    vx::vxSetMessageHandler([&seen](vx::vxMessageType, std::string_view text) {
        vx::vxSetMessageHandler({});
        seen.emplace_back(text);
    });
    ::testing::internal::CaptureStderr();
    vx::vxMessage(vx::vxMessageType::Info, "once");
    // With no handler installed, the message goes to standard error, with the prefix that the
    // expected text shows.
    vx::vxMessage(vx::vxMessageType::Info, "to standard error");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, std::vector<std::string>{"once"});
    EXPECT_EQ(errors, "vxapi[2]: to standard error\n");
    // The fixture's handler saw nothing, because this test's handler replaced it before either
    // message was sent.
    EXPECT_TRUE(captured.messages.empty());
}

}  // namespace
