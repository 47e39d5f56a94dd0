/*
 * Tests registry::Subscription, the set of status recipients that fans each ReferenceStatus out to
 * connections. Connection spawns an Inbox actor on a local io_context and hands out typed
 * recipients of its mailbox. The tests subscribe, remove and close connections, then run the loop
 * until the inboxes have their statuses. Entries are kept one per mailbox. A closed mailbox stays
 * counted until notify_subscribers or live_subscribers prunes it. Removing a recipient that was
 * never added changes nothing.
 */
#include "registry/subscription.hpp"

#include "../actor/test_loop.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mediahold::registry {
namespace {

using helper::workspace::ReferenceStatus;
using actor::testing::run_idle;
using actor::testing::run_until;

// Stands in for a connection: keeps the statuses it is sent.
struct Inbox {
    // Shared so the test can still read the list after the actor has taken its Inbox.
    std::shared_ptr<std::vector<std::string>> got;
    // Only the uuid is kept: enough to check which statuses arrived and in what order.
    void handle(ReferenceStatus status, actor::Context<Inbox>&) { got->push_back(status.uuid); }
};

struct Connection {
    // Declared before address so that it is initialized first and Inbox{got} receives this same
    // vector.
    std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
    std::optional<actor::Addr<Inbox>> address;
    Connection(asio::io_context& io) : address(actor::spawn(io, Inbox{got})) {}
    // Each call makes a new recipient of the same mailbox; the duplicate-subscribe test relies on
    // this.
    StatusRecipient recipient() const { return address->recipient<ReferenceStatus>(); }
    // Drops the last address: the actor ends once its mailbox is empty.
    void close() { address.reset(); }
};

ReferenceStatus status(std::string uuid) {
    ReferenceStatus s;
    s.uuid = std::move(uuid);
    // The state is arbitrary; these tests compare only uuids.
    s.state = helper::workspace::SnapshotScheduled{};
    return s;
}

TEST(Subscription, NotifyingWithoutSubscribersDoesNothing) {
    Subscription subscription;
    subscription.notify_subscribers(status("a"));
    // Notifying nobody neither fails nor adds entries.
    EXPECT_EQ(subscription.size(), 0u);
    EXPECT_TRUE(subscription.live_subscribers().empty());
}

TEST(Subscription, TheSameConnectionSubscribedTwiceGetsEachStatusOnce) {
    asio::io_context io;
    Connection one(io);
    Subscription subscription;
    subscription.subscribe(one.recipient());
    subscription.subscribe(one.recipient());  // a second recipient of the same mailbox
    // Both recipients reach one mailbox, so they count as one subscriber.
    EXPECT_EQ(subscription.size(), 1u);
    subscription.notify_subscribers(status("a"));
    subscription.notify_subscribers(status("b"));
    ASSERT_TRUE(run_until(io, [&] { return one.got->size() >= 2; }));
    // The extra idle run gives any duplicate delivery time to show up before the exact comparison.
    run_idle(io, std::chrono::milliseconds(50));
    EXPECT_EQ(*one.got, (std::vector<std::string>{"a", "b"}));
}

TEST(Subscription, AClosedConnectionIsDroppedAtTheNextNotification) {
    asio::io_context io;
    Connection one(io);
    Connection two(io);
    Subscription subscription;
    subscription.subscribe(one.recipient());
    subscription.subscribe(two.recipient());
    auto gone = one.got;
    one.close();
    run_idle(io, std::chrono::milliseconds(50));
    EXPECT_EQ(subscription.size(), 2u);  // nothing prunes before a notification

    // Notifying prunes the closed mailbox, and the count drops from 2 to 1.
    subscription.notify_subscribers(status("x"));
    EXPECT_EQ(subscription.size(), 1u);
    ASSERT_TRUE(run_until(io, [&] { return two.got->size() == 1; }));
    // The closed connection received nothing.
    EXPECT_TRUE(gone->empty());
}

TEST(Subscription, UnsubscribeStopsStatusesAndUnknownRecipientsChangeNothing) {
    asio::io_context io;
    Connection one(io);
    Connection two(io);
    Subscription subscription;
    subscription.subscribe(one.recipient());
    subscription.remove_subscriber(two.recipient());  // never subscribed
    EXPECT_EQ(subscription.size(), 1u);
    subscription.subscribe(two.recipient());
    // Removal matches by mailbox: a fresh recipient of one's mailbox removes the entry made by an
    // earlier one.
    subscription.remove_subscriber(one.recipient());
    EXPECT_EQ(subscription.size(), 1u);
    subscription.notify_subscribers(status("y"));
    ASSERT_TRUE(run_until(io, [&] { return two.got->size() == 1; }));
    run_idle(io, std::chrono::milliseconds(50));
    EXPECT_TRUE(one.got->empty());
}

TEST(Subscription, UnsubscribingAGoneConnectionLeavesItsEntryUntilTheNextNotification) {
    asio::io_context io;
    Connection one(io);
    Subscription subscription;
    StatusRecipient kept = one.recipient();
    subscription.subscribe(kept);
    // The connection ends while a recipient of it is still held elsewhere: its actor is gone.
    one.close();
    // Releasing the last held recipient lets the actor end.
    kept = StatusRecipient{};
    run_idle(io, std::chrono::milliseconds(50));
    Connection other(io);
    // Removing an unrelated recipient does not prune the dead entry, so size stays 1.
    subscription.remove_subscriber(other.recipient());
    EXPECT_EQ(subscription.size(), 1u);
    // live_subscribers does prune: the next size is 0.
    EXPECT_TRUE(subscription.live_subscribers().empty());
    EXPECT_EQ(subscription.size(), 0u);
}

}  // namespace
}  // namespace mediahold::registry
