#pragma once
// Holds an actor's thread inside a handler until the test (or a dropped frame) opens it.

#include "test_loop.hpp"

#include <condition_variable>
#include <mutex>

namespace mediahold::actor::testing {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    // Called by the handler: notes its arrival, then waits (bounded) for the gate to open.
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, kLimit, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool has_entered() {
        std::lock_guard lock(mutex);
        return entered;
    }
    bool was_opened() {
        std::lock_guard lock(mutex);
        return open;
    }
};

}  // namespace mediahold::actor::testing
