#pragma once
// Drives an io_context in bounded steps so that a hang fails the test instead of stalling it.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace mediahold::actor::testing {

// Only a hang should reach it: ctest's own timeout comes first on any machine.
inline constexpr std::chrono::minutes kLimit{10};

// Runs the loop until `done()` holds; false when the time limit passed first.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the loop until it has nothing left to do (bounded).
inline void run_idle(asio::io_context& io, std::chrono::steady_clock::duration limit = std::chrono::seconds(2)) {
    io.restart();
    io.run_for(limit);
}

// Runs `task` on the loop to its end and returns its value; throws when it fails or hangs.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    auto keep = [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(t));
    };
    asio::co_spawn(io, keep(std::move(task), value), [&](std::exception_ptr e) {
        finished = true;
        error = e;
    });
    if (!run_until(io, [&] { return finished; })) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void run_task(asio::io_context& io, asio::awaitable<void> task) {
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        finished = true;
        error = e;
    });
    if (!run_until(io, [&] { return finished; })) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mediahold::actor::testing
