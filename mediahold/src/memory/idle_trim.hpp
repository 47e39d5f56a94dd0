#pragma once
// Gives memory back to the system once the program has gone quiet. The allocator keeps the pages
// that large work freed (a big listing, a burst of statuses, many closed connections) for reuse, so
// without a trim the program stays at its peak size while it idles.
//
// Work that may free much memory calls note_work_ended(); the trim runs once nothing was noted for
// kIdleTrimDelay. While the program is busy the timer only checks the time of the last note, and
// an idle program has no timer at all.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <functional>

namespace mediahold::memory {

inline constexpr std::chrono::milliseconds kIdleTrimDelay{2000};

void note_work_ended(const asio::any_io_executor& executor);

// Call before any thread starts. Left to itself the allocator raises its trim threshold to twice
// the largest block it has given back (a database write buffer's 8 MB blocks), and a thread's heap
// then keeps that much free memory at its top for good: the idle trim does not shrink such heaps.
// Fixed, each heap gives its freed top back as the free happens.
void fix_trim_threshold();

// What a trim does and how long the quiet spell before it lasts, on one loop (tests).
void set_trim_for_tests(asio::execution_context& context, std::function<void()> trim,
                        std::chrono::milliseconds delay);

}  // namespace mediahold::memory
