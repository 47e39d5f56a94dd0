#pragma once
// The subscribers of a workspace: connection recipients of ReferenceStatus, held weakly so that a
// closed connection drops out at the next broadcast.

#include "actor/actor.hpp"
#include "proto/helper_workspace.hpp"

#include <vector>

namespace mediahold::registry {

using StatusRecipient = actor::Recipient<helper::workspace::ReferenceStatus>;

struct SubscriptionChange {
    enum class Kind { Subscribe, Unsubscribe };
    Kind kind = Kind::Subscribe;
    StatusRecipient recipient;
};

class Subscription {
public:
    // A recipient already present (the same mailbox) is not added twice.
    void subscribe(const StatusRecipient& recipient);
    void remove_subscriber(const StatusRecipient& recipient);
    // The live subscribers; entries whose connection is gone are dropped.
    std::vector<StatusRecipient> live_subscribers();
    // Posts a copy of the status to every live subscriber without waiting.
    void notify_subscribers(const helper::workspace::ReferenceStatus& status);
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<actor::WeakRecipient<helper::workspace::ReferenceStatus>> entries_;
};

}  // namespace mediahold::registry
