#include "blocking/pool.hpp"

#include "../actor/test_loop.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace mediahold::blocking {
namespace {

TEST(BlockingPool, RunsOffTheLoopAndResumesOnIt) {
    asio::io_context io;
    const auto loop_thread = std::this_thread::get_id();
    auto result = actor::testing::run_task(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ran = co_await run([&] { return std::this_thread::get_id() != loop_thread; });
        co_return std::pair{ran && *ran, std::this_thread::get_id() == loop_thread};
    }());
    EXPECT_TRUE(result.first);   // the function ran on a pool thread
    EXPECT_TRUE(result.second);  // and the caller resumed on the loop's
}

TEST(BlockingPool, AFunctionThatCannotCompleteReportsBackgroundTaskFailed) {
    asio::io_context io;
    auto result = actor::testing::run_task(io, []() -> asio::awaitable<holdkit::Result<int, holdkit::IoError>> {
        co_return co_await run([]() -> int { throw std::runtime_error("boom"); });
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "background task failed");
}

}  // namespace
}  // namespace mediahold::blocking
