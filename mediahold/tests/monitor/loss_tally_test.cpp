// The lines about lost events, for all shows together: the first at once, then one per spacing at
// most, each counting the shows and overflows since the line before; none is lost in a long storm.

#include "monitor/loss_tally.hpp"

#include <gtest/gtest.h>

namespace mediahold::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = LossTally::Clock;

TEST(LossTally, AStormOfLossesGivesOneLinePerSpacingCountingShowsAndOverflows) {
    LossTally tally(20s);
    const Clock::time_point start = Clock::now();

    // The first loss is said at once.
    tally.overflowed();
    const auto first = tally.lost("/a", Lost::KernelQueue, start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/a");
    EXPECT_EQ(first->shows, 1u);
    EXPECT_EQ(first->overflows, 1u);
    EXPECT_FALSE(tally.due());

    // A storm of a minute: 200 shows learn of each of 100 overflows a second.
    std::vector<LossTally::Line> lines;
    for (int tenth = 1; tenth <= 600; ++tenth) {
        const Clock::time_point now = start + tenth * 100ms;
        for (int overflow = 0; overflow < 10; ++overflow) tally.overflowed();
        for (int show = 0; show < 200; ++show) {
            if (auto line = tally.lost("/show" + std::to_string(show), Lost::KernelQueue, now)) {
                lines.push_back(*line);
            }
        }
    }
    // A line every 20 s: at 20, 40 and 60 s, each written by the first show to learn of a loss
    // then; the losses of the others at 60 s wait for the next line.
    ASSERT_EQ(lines.size(), 3u);
    for (const LossTally::Line& line : lines) EXPECT_EQ(line.shows, 200u);
    const auto due = tally.due();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, start + 80s);
    EXPECT_FALSE(tally.flush(*due - 1ms));
    const auto last = tally.flush(*due);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->shows, 199u);

    // Every overflow and every show's loss is counted by exactly one line.
    std::size_t overflows = first->overflows + last->overflows;
    for (const LossTally::Line& line : lines) overflows += line.overflows;
    EXPECT_EQ(overflows, 1u + 6000u);
    EXPECT_FALSE(tally.due());
    EXPECT_FALSE(tally.flush(*due + 1h));
}

TEST(LossTally, ALineNamesTheFirstLossItStandsFor) {
    LossTally tally(20s);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(tally.lost("/a", Lost::KernelQueue, start));

    tally.overflowed();
    EXPECT_FALSE(tally.lost("/b", Lost::Inbox, start + 1s));
    EXPECT_FALSE(tally.lost("/c", Lost::KernelQueue, start + 2s));
    EXPECT_FALSE(tally.lost("/b", Lost::KernelQueue, start + 3s));
    // The next loss after the spacing writes the line, for the losses before it too.
    const auto line = tally.lost("/d", Lost::KernelQueue, start + 25s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->path, "/b");
    EXPECT_EQ(line->cause, Lost::Inbox);
    EXPECT_EQ(line->shows, 3u);
    EXPECT_EQ(line->overflows, 1u);
}

}  // namespace
}  // namespace mediahold::monitor
