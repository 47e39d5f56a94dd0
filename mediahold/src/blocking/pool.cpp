/*
 * Keeps one process-wide thread pool, made on first use behind a mutex. pool() hands out shared
 * owners of it until shutdown() marks the state shut, after which pool() returns null.
 */
#include "blocking/pool.hpp"

#include <mutex>

namespace mediahold::blocking {

namespace {

constexpr std::size_t kThreads = 2;

struct PoolState {
    std::mutex lock;
    std::shared_ptr<asio::thread_pool> threads;
    bool shut = false;
};

PoolState& state() {
    static PoolState s;
    return s;
}

}  // namespace

std::shared_ptr<asio::thread_pool> pool() {
    PoolState& s = state();
    std::lock_guard guard(s.lock);
    if (s.shut) return nullptr;
    if (!s.threads) s.threads = std::make_shared<asio::thread_pool>(kThreads);
    return s.threads;
}

void shutdown() {
    std::shared_ptr<asio::thread_pool> threads;
    {
        PoolState& s = state();
        std::lock_guard guard(s.lock);
        s.shut = true;
        // Moving the pointer out under the lock lets the join run without the lock held, so a
        // concurrent pool() call gets null at once.
        threads = std::move(s.threads);
    }
    if (!threads) return;
    // Queued work (a deletion, a folder) still runs; its completion lands in the stopped loop.
    threads->join();
}

holdkit::IoError task_failed() {
    return holdkit::IoError::custom(holdkit::IoErrorKind::Other, "background task failed");
}

}  // namespace mediahold::blocking
