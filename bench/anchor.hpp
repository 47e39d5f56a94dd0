#pragma once
// Every figure is printed beside its anchor from the same run, with the ratio: the operation and
// its anchor are timed in alternating batches, so a busy machine slows both alike.

#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace hold_bench {

using Clock = std::chrono::steady_clock;

// Seconds that `f()` takes.
template <class F>
double seconds_of(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The counters beside the figure: time per call of the operation and of its anchor, and the ratio.
inline void report_against(benchmark::State& state, double op_total, double anchor_total, double calls_per_iteration) {
    const double calls = static_cast<double>(state.iterations()) * calls_per_iteration;
    state.counters["us_per_call"] = op_total / calls * 1e6;
    state.counters["anchor_us"] = anchor_total / calls * 1e6;
    state.counters["ratio"] = anchor_total > 0 ? op_total / anchor_total : 0;
}

// One iteration: `batch` calls of op (the manual time), then `batch` calls of anchor; each call
// stands for `calls_each` operations in the per-call figures. Register with UseManualTime().
template <class Op, class Anchor>
void time_against(benchmark::State& state, int batch, Op&& op, Anchor&& anchor, int calls_each = 1) {
    for (int i = 0; i < batch; ++i) {  // warm-up
        op();
        anchor();
    }
    double op_total = 0;
    double anchor_total = 0;
    for (auto _ : state) {
        const double took = seconds_of([&] {
            for (int i = 0; i < batch; ++i) op();
        });
        anchor_total += seconds_of([&] {
            for (int i = 0; i < batch; ++i) anchor();
        });
        op_total += took;
        state.SetIterationTime(took);
    }
    report_against(state, op_total, anchor_total, static_cast<double>(batch) * calls_each);
}

// Two threads passing one counter back and forth through a pair of eventfds.
class PingPong {
public:
    PingPong() : there_(::eventfd(0, EFD_CLOEXEC)), back_(::eventfd(0, EFD_CLOEXEC)) {
        if (there_ < 0 || back_ < 0) throw std::runtime_error("eventfd failed");
        peer_ = std::thread([this] {
            while (true) {
                const std::uint64_t n = take(there_);
                if (n == kStop) return;
                give(back_, n + 1);
            }
        });
    }
    ~PingPong() {
        give(there_, kStop);
        peer_.join();
        ::close(there_);
        ::close(back_);
    }
    std::uint64_t round_trip(std::uint64_t n) {
        give(there_, n);
        return take(back_);
    }

private:
    static constexpr std::uint64_t kStop = 1ull << 60;
    static void give(int fd, std::uint64_t n) {
        if (::write(fd, &n, sizeof n) != sizeof n) throw std::runtime_error("eventfd write failed");
    }
    static std::uint64_t take(int fd) {
        std::uint64_t n = 0;
        if (::read(fd, &n, sizeof n) != sizeof n) throw std::runtime_error("eventfd read failed");
        return n;
    }
    int there_;
    int back_;
    std::thread peer_;
};

}  // namespace hold_bench
