/*
 * Keeps weak handles to status recipients without duplicates; live_subscribers() drops entries
 * that no longer upgrade or whose connection is closed, and notify_subscribers() broadcasts
 * through that pruned list, so the list is pruned on every broadcast.
 */
#include "registry/subscription.hpp"

#include <algorithm>

namespace mediahold::registry {

void Subscription::subscribe(const StatusRecipient& recipient) {
    auto weak = recipient.downgrade();
    // Equality of the weak handles decides what counts as a duplicate, so subscribing twice
    // changes nothing.
    if (std::find(entries_.begin(), entries_.end(), weak) != entries_.end()) return;
    entries_.push_back(std::move(weak));
}

void Subscription::remove_subscriber(const StatusRecipient& recipient) {
    const auto weak = recipient.downgrade();
    // Entries are unique among live recipients, so at most one matches.
    auto it = std::find(entries_.begin(), entries_.end(), weak);
    if (it != entries_.end()) entries_.erase(it);
}

std::vector<StatusRecipient> Subscription::live_subscribers() {
    std::vector<StatusRecipient> live;
    live.reserve(entries_.size());
    std::erase_if(entries_, [&live](const actor::WeakRecipient<helper::workspace::ReferenceStatus>& entry) {
        auto strong = entry.upgrade();
        // A handle that still upgrades but reports no connection is dropped as well.
        if (!strong || !strong->connected()) return true;
        live.push_back(std::move(*strong));
        return false;
    });
    return live;
}

void Subscription::notify_subscribers(const helper::workspace::ReferenceStatus& status) {
    for (const StatusRecipient& subscriber : live_subscribers()) {
        // A connection that closed meanwhile simply misses the status.
        (void)subscriber.tell(status);
    }
}

}  // namespace mediahold::registry
