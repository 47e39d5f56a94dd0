// The process-wide dispatch: the installed pipeline (once, for good) and the live capture sinks.
#include "holdkit/logging/capture.hpp"
#include "holdkit/logging/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace holdkit::log {
namespace {

// Null until install_pipeline succeeds; after that it is never changed.
std::atomic<const Pipeline*> g_pipeline{nullptr};

struct Captures {
    std::shared_mutex lock;
    std::vector<CaptureSink*> sinks;
    std::atomic<int> count{0};
};
Captures& captures() {
    static Captures* instance = new Captures;  // outlives every static that may log
    return *instance;
}

// Every caller holds the captures lock, so these stores happen one at a time. While any capture
// sink exists, the cap is raised to Trace; otherwise it is the pipeline's maximum, or 0 with no
// pipeline.
void update_max_level() {
    const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    int level = pipeline ? pipeline->max_level() : 0;
    if (captures().count.load(std::memory_order_acquire) > 0) level = static_cast<int>(Level::Trace);
    detail::max_enabled_level.store(level, std::memory_order_release);
}

}  // namespace

namespace detail {

bool install_pipeline(std::unique_ptr<Pipeline>& pipeline) noexcept {
    const Pipeline* expected = nullptr;
    // Only the first caller wins the exchange. A later caller gets false, and its unique_ptr still
    // owns its pipeline.
    if (!g_pipeline.compare_exchange_strong(expected, pipeline.get(), std::memory_order_acq_rel)) return false;
    pipeline.release();  // lives for the rest of the process
    std::unique_lock guard(captures().lock);
    update_max_level();
    return true;
}

bool pipeline_installed() noexcept { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

bool enabled_slow(Level level, std::string_view target) noexcept {
    // A live capture sink enables every event, whatever the pipeline's filter says.
    if (captures().count.load(std::memory_order_acquire) > 0) return true;
    const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    return pipeline && pipeline->enabled(level, target);
}

}  // namespace detail

// The pipeline gets the event only when its filter allows it. Every capture sink gets the event
// regardless.
void emit(Level level, std::string_view target, std::string_view message, std::span<const FieldText> fields) {
    if (const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
        pipeline && pipeline->enabled(level, target)) {
        pipeline->dispatch(level, target, message, fields);
    }
    auto& c = captures();
    if (c.count.load(std::memory_order_acquire) > 0) {
        // Sinks record under the shared lock, and a sink's destructor takes the unique lock, so a
        // sink is not removed while it is recording.
        std::shared_lock guard(c.lock);
        for (CaptureSink* sink : c.sinks) sink->record(level, target, message, fields);
    }
}

CaptureSink::CaptureSink() {
    auto& c = captures();
    std::unique_lock guard(c.lock);
    c.sinks.push_back(this);
    // The count lets emit and enabled_slow skip the lock entirely when no sink exists.
    c.count.fetch_add(1, std::memory_order_acq_rel);
    update_max_level();
}

CaptureSink::~CaptureSink() {
    auto& c = captures();
    std::unique_lock guard(c.lock);
    c.sinks.erase(std::remove(c.sinks.begin(), c.sinks.end(), this), c.sinks.end());
    c.count.fetch_sub(1, std::memory_order_acq_rel);
    update_max_level();
}

}  // namespace holdkit::log
