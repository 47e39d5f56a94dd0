/*
 * Collects watch events per path and releases them once that path has been quiet for the debounce
 * interval. add drops duplicates and folds removals. take_due drains the ready entries in the
 * order their paths first arrived, together with any errors, and frees the map's buckets after a
 * burst.
 */
#include "monitor/debouncer.hpp"

#include <algorithm>

namespace mediahold::monitor {

namespace {

bool same_event(const WatchEvent& a, const WatchEvent& b) { return a.kind == b.kind && a.paths == b.paths; }

}  // namespace

void Debouncer::add(WatchEvent event, Clock::time_point now) {
    // An event with no path has no key and is dropped.
    if (event.paths.empty()) return;
    auto [it, fresh] = pending_.try_emplace(event.paths.back().native());
    Pending& entry = it->second;
    // Counts first arrivals, so take_due can restore arrival order from the unordered map.
    if (fresh) entry.order = next_order_++;
    entry.last = now;

    if (event.kind == EventKind::Remove) {
        const bool created_here = std::any_of(entry.events.begin(), entry.events.end(),
                                              [](const WatchEvent& e) { return e.kind == EventKind::Create; });
        if (created_here) {
            // Came and went within the window: nothing to tell.
            pending_.erase(it);
            return;
        }
        entry.events.clear();
        entry.events.push_back(std::move(event));
        return;
    }
    for (const WatchEvent& queued : entry.events) {
        if (same_event(queued, event)) return;
    }
    entry.events.push_back(std::move(event));
}

void Debouncer::add_error(NotifyError error) { errors_.push_back(std::move(error)); }

Debouncer::Due Debouncer::take_due(Clock::time_point now) {
    Due due;
    std::vector<std::pair<std::uint64_t, std::vector<WatchEvent>>> ready;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // For example, with a 500 ms debounce, a path last touched 600 ms ago is ready and one
        // touched 300 ms ago waits.
        if (now - it->second.last >= debounce_) {
            ready.emplace_back(it->second.order, std::move(it->second.events));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, events] : ready) {
        for (WatchEvent& event : events) due.events.push_back(std::move(event));
    }
    due.errors = std::move(errors_);
    // A moved-from vector is only valid but unspecified, so it is cleared before errors are
    // gathered again.
    errors_.clear();
    // A burst of many paths does not keep its buckets once all of them are handed out.
    if (pending_.empty() && pending_.bucket_count() > 64) decltype(pending_)().swap(pending_);
    return due;
}

}  // namespace mediahold::monitor
