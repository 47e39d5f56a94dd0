#include "memory/idle_trim.hpp"

#include <asio/steady_timer.hpp>

#include <malloc.h>

#include <optional>

namespace mediahold::memory {

namespace {

using Clock = std::chrono::steady_clock;

void trim_allocator() {
    // Every arena, including the pages inside the heap that free chunks span.
    ::malloc_trim(0);
}

// One per event loop, gone with it.
class IdleTrim : public asio::execution_context::service {
public:
    using key_type = IdleTrim;
    static inline asio::execution_context::id id;

    explicit IdleTrim(asio::execution_context& context) : service(context) {}

    void note_work_ended(const asio::any_io_executor& executor) {
        last_work_ = Clock::now();
        if (armed_) return;
        if (!timer_) timer_.emplace(executor);
        arm(last_work_ + delay_);
    }

    void configure(std::function<void()> trim, std::chrono::milliseconds delay) {
        trim_ = std::move(trim);
        delay_ = delay;
    }

private:
    // Services are shut down before any is destroyed: the timer goes while its own service exists.
    void shutdown() override { timer_.reset(); }

    void arm(Clock::time_point at) {
        armed_ = true;
        timer_->expires_at(at);
        timer_->async_wait([this](const std::error_code& error) {
            armed_ = false;
            if (error) return;
            // Work noted since the timer was set pushes the trim back.
            const Clock::time_point due = last_work_ + delay_;
            if (Clock::now() < due) return arm(due);
            trim_();
        });
    }

    std::function<void()> trim_ = trim_allocator;
    std::chrono::milliseconds delay_ = kIdleTrimDelay;
    std::optional<asio::steady_timer> timer_;
    Clock::time_point last_work_{};
    bool armed_ = false;
};

}  // namespace

void fix_trim_threshold() {
    // The allocator's own starting value, kept from moving.
    constexpr int kTrimThreshold = 128 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void note_work_ended(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    asio::use_service<IdleTrim>(context).note_work_ended(executor);
}

void set_trim_for_tests(asio::execution_context& context, std::function<void()> trim,
                        std::chrono::milliseconds delay) {
    asio::use_service<IdleTrim>(context).configure(std::move(trim), delay);
}

}  // namespace mediahold::memory
