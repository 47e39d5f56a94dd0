#pragma once
// A small pool of threads for blocking file-system calls of the event loop's actors (creating a
// folder, deleting a file). A call awaits its function's result and resumes on the loop.
//
//     auto done = co_await blocking::run([p] { return remove_file(p); });   // Result<T, IoError>
//
// The program's main calls blocking::shutdown() after stopping the loop and before destroying it:
// it joins the pool's threads, so none of them posts into a dead loop.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace mediahold::blocking {

// The process's pool, started on first use; null after shutdown().
std::shared_ptr<asio::thread_pool> pool();
// Joins the pool's threads; later calls of run() fail at once.
void shutdown();
// The error of a function that could not run to its end (it threw, or the pool is gone).
holdkit::IoError task_failed();

// Runs `fn` on the pool and resumes the caller on its own executor with fn's value, or with
// task_failed() when fn could not complete.
template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<holdkit::Result<T, holdkit::IoError>> run(F fn) {
    std::shared_ptr<asio::thread_pool> threads = pool();
    if (!threads) co_return holdkit::Err{task_failed()};
    auto work = [](F f) -> asio::awaitable<T> { co_return f(); };
    // Named before the co_await: g++ 12 destroys temporaries inside a co_await expression twice.
    asio::awaitable<T> task = work(std::move(fn));
    auto executor = threads->get_executor();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
            co_return holdkit::Result<void, holdkit::IoError>{};
        } else {
            T value = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
            co_return value;
        }
    } catch (const std::exception&) {
        co_return holdkit::Err{task_failed()};
    }
}

}  // namespace mediahold::blocking
