#include "blocking/pool.hpp"

#include "../actor/test_loop.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace mediahold::blocking {
namespace {

// One loop for the suite, destroyed only after the pool's threads are joined, as in the program: a
// pool thread still holds work on the loop for a moment after the caller has resumed.
class BlockingPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loop.emplace(); }
    static void TearDownTestSuite() {
        shutdown();
        loop.reset();
    }
    static inline std::optional<asio::io_context> loop;
    asio::io_context& io = *loop;
};

TEST_F(BlockingPool, RunsOffTheLoopAndResumesOnIt) {
    const auto loop_thread = std::this_thread::get_id();
    auto result = actor::testing::run_task(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ran = co_await run([&] { return std::this_thread::get_id() != loop_thread; });
        co_return std::pair{ran && *ran, std::this_thread::get_id() == loop_thread};
    }());
    EXPECT_TRUE(result.first);   // the function ran on a pool thread
    EXPECT_TRUE(result.second);  // and the caller resumed on the loop's
}

TEST_F(BlockingPool, AFunctionThatCannotCompleteReportsBackgroundTaskFailed) {
    auto result = actor::testing::run_task(io, []() -> asio::awaitable<holdkit::Result<int, holdkit::IoError>> {
        co_return co_await run([]() -> int { throw std::runtime_error("boom"); });
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "background task failed");
}

}  // namespace
}  // namespace mediahold::blocking
