// The writer on a real socket pair inside the test process, and the budget its connections share:
// packets whole and in order, replies of any size to a client that reads, the closing of a client
// that stops taking bytes or falls behind its statuses, and the turns of lists.

#include "../actor/test_loop.hpp"
#include "holdkit/pipes/packet.hpp"
#include "frontend/send_budget.hpp"
#include "frontend/writer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <thread>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mediahold {
namespace {

using actor::testing::run_idle;
using actor::testing::run_task;
using actor::testing::run_until;
using holdkit::platform::LocalSocket;
using Bytes = std::vector<std::uint8_t>;

// One end as the writer's asio socket, the other a plain descriptor for the test.
struct SocketPair {
    explicit SocketPair(asio::io_context& io) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        socket = std::make_shared<LocalSocket>(io, asio::local::stream_protocol(), fds[0]);
        peer = fds[1];
    }
    ~SocketPair() {
        if (peer >= 0) ::close(peer);
    }
    // Everything the peer can read without waiting.
    Bytes drain() const {
        Bytes bytes;
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) return bytes;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
    }
    bool peer_has_bytes() const {
        pollfd readable{peer, POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }
    std::shared_ptr<LocalSocket> socket;
    int peer = -1;
};

Bytes framed(const Bytes& payload) {
    const auto header = holdkit::pipes::encode_packet_length(payload.size());
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// `size` bytes that differ from packet to packet.
Bytes payload_of(std::size_t size, std::size_t seed) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(seed + i * 13);
    return payload;
}

// Reads until `size` bytes came or the stream ended, waiting for them, `step` bytes at a time with
// `pause` after each.
Bytes receive(int fd, std::size_t size, std::size_t step = 65536,
              std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    Bytes bytes;
    Bytes chunk(step);
    while (bytes.size() < size) {
        const ssize_t n = ::recv(fd, chunk.data(), std::min(step, size - bytes.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return bytes;
}

std::shared_ptr<SendBudget> budget_of(asio::io_context& io, SendLimits limits = {}) {
    return std::make_shared<SendBudget>(io.get_executor(), limits);
}

// Queues a reply and waits for it.
Writer::Written write(asio::io_context& io, const std::shared_ptr<Writer>& writer, Bytes bytes) {
    auto ticket = writer->queue_reply(std::move(bytes));
    if (!ticket) return holdkit::Err{std::move(ticket).error()};
    return run_task(io, writer->written(*ticket));
}

TEST(Writer, PacketsFollowEachOtherWithNothingBetween) {
    asio::io_context io;
    SocketPair pair(io);
    auto writer = Writer::start(pair.socket, budget_of(io));
    const Bytes first{1, 2, 3}, second{4, 5};
    EXPECT_TRUE(write(io, writer, first));
    EXPECT_TRUE(write(io, writer, {}));
    EXPECT_TRUE(write(io, writer, second));

    Bytes expected = framed(first);
    for (const auto& part : {framed({}), framed(second)}) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(pair.drain(), expected);
}

TEST(Writer, WritesPayloadsAboveTheReadersLimitInFull) {
    asio::io_context io;
    SocketPair pair(io);
    auto writer = Writer::start(pair.socket, budget_of(io));
    const Bytes big = payload_of(2 * holdkit::pipes::MAX_PACKET_SIZE, 7);

    Bytes received;
    std::thread reader([&] { received = receive(pair.peer, big.size() + 8); });
    const auto result = write(io, writer, big);
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(received, framed(big));
}

TEST(Writer, AfterAFailedWriteEveryLaterPacketFailsWithTheSameError) {
    asio::io_context io;
    SocketPair pair(io);
    auto writer = Writer::start(pair.socket, budget_of(io));
    ::close(pair.peer);
    pair.peer = -1;
    const auto failed = write(io, writer, {1, 2, 3});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), EPIPE);

    // Put a working stream under the writer's descriptor: a writer that tried again would now
    // succeed, so only one that refuses at once fails here.
    int fresh[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
    ASSERT_GE(::dup2(fresh[0], pair.socket->native_handle()), 0);
    ::close(fresh[0]);
    for (int i = 0; i < 2; ++i) {
        const auto later = write(io, writer, {4, 5});
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), failed.error());
    }
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(fresh[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fresh[1]);
    EXPECT_FALSE(writer->closed());
}

// Packets queued in one go: `count` replies or notifications of `size` payload bytes.
struct Queued {
    bool reply = false;
    std::size_t size = 0;
    std::size_t count = 1;
};

constexpr std::size_t kBound = 64 * 1024;
constexpr std::size_t kLarge = 16 * kBound;  // far more than the bound and the socket hold
constexpr std::size_t kStatus = 100;
constexpr std::size_t kStatusPacket = kStatus + holdkit::pipes::PACKET_HEADER_SIZE;

// A writer under small limits, and what its client reads when nothing is lost.
class Writing {
public:
    Writing(asio::io_context& io, SendLimits limits) : io_(io), pair_(io), budget_(budget_of(io, limits)) {
        Writer::Reports reports;
        reports.closed = [this](Writer::Closing why, std::size_t queued) { closings_.push_back({why, queued}); };
        writer_ = Writer::start(pair_.socket, budget_, std::move(reports));
    }

    // Queues the packets, letting the writer run after each round; false when one was refused.
    bool queue_rounds(const std::vector<std::vector<Queued>>& rounds) {
        for (const auto& round : rounds) {
            for (const Queued& queued : round) {
                for (std::size_t i = 0; i < queued.count; ++i) {
                    if (!queue(queued.reply, queued.size)) return false;
                }
            }
            if (!run_until(io_, [&] { return pair_.peer_has_bytes(); })) return false;
        }
        return true;
    }
    bool queue(bool reply, std::size_t size) {
        Bytes payload = payload_of(size, sent_.size());
        const Bytes packet = framed(payload);
        if (reply) {
            auto ticket = writer_->queue_reply(std::move(payload));
            if (!ticket) return false;
            tickets_.push_back(*ticket);
        } else {
            writer_->post_notification(std::move(payload));
            if (writer_->failure()) return false;
        }
        sent_.insert(sent_.end(), packet.begin(), packet.end());
        return true;
    }
    // Set once a wait_for_room() started now has returned.
    std::shared_ptr<bool> wait_for_room() {
        auto returned = std::make_shared<bool>(false);
        asio::co_spawn(
            io_, [](std::shared_ptr<Writer> writer, std::shared_ptr<bool> done) -> asio::awaitable<void> {
                co_await writer->wait_for_room();
                *done = true;
            }(writer_, returned),
            asio::detached);
        return returned;
    }

    Writer& writer() { return *writer_; }
    SendBudget& budget() { return *budget_; }
    SocketPair& pair() { return pair_; }
    const Bytes& sent() const { return sent_; }
    const std::vector<Writer::Ticket>& tickets() const { return tickets_; }
    struct Closing {
        Writer::Closing why;
        std::size_t queued;
    };
    const std::vector<Closing>& closings() const { return closings_; }

private:
    asio::io_context& io_;
    SocketPair pair_;
    std::shared_ptr<SendBudget> budget_;
    std::shared_ptr<Writer> writer_;
    Bytes sent_;
    std::vector<Writer::Ticket> tickets_;
    std::vector<Closing> closings_;
};

// Replies larger than every limit and statuses around them, in the orders a connection queues them:
// the first round is being written when the others come.
struct Arrangement {
    const char* name;
    std::vector<std::vector<Queued>> rounds;
};
std::vector<Arrangement> arrangements() {
    const Queued large{true, kLarge};
    const Queued statuses{false, kStatus, kBound / 2 / kStatusPacket};
    return {
        {"statuses behind a reply being written", {{large}, {statuses}}},
        {"a reply behind a status, statuses behind both", {{Queued{false, kStatus}, large, statuses}, {statuses}}},
        {"a second reply and statuses behind one being written", {{large}, {large, statuses}}},
    };
}

// Small limits, and a stall time no test waits out when its client reads.
SendLimits small_limits() {
    SendLimits limits;
    limits.bound = kBound;
    limits.hard_limit = kBound;
    limits.total = 4 * kLarge;
    limits.stall_time = std::chrono::hours(1);
    return limits;
}

TEST(Writer, AClientThatReadsGetsRepliesLargerThanEveryLimitWhileTheBudgetCountsWhatWaits) {
    for (const Arrangement& arrangement : arrangements()) {
        SCOPED_TRACE(arrangement.name);
        asio::io_context io;
        Writing writing(io, small_limits());
        ASSERT_TRUE(writing.queue_rounds(arrangement.rounds)) << "refused a packet of a client that reads";
        // Every byte not yet written is counted, the write in progress included; a request waits.
        EXPECT_EQ(writing.budget().charged(), writing.writer().queued_bytes());
        EXPECT_GT(writing.writer().queued_bytes(), 2 * kLarge / 3);
        const auto room = writing.wait_for_room();
        run_idle(io, std::chrono::milliseconds(20));
        EXPECT_FALSE(*room);

        Bytes received;
        std::thread reader([&] { received = receive(writing.pair().peer, writing.sent().size()); });
        const bool drained = run_until(io, [&] { return writing.writer().queued_bytes() == 0; });
        reader.join();
        ASSERT_TRUE(drained);
        EXPECT_TRUE(received == writing.sent()) << received.size() << " of " << writing.sent().size() << " bytes";
        for (const auto& ticket : writing.tickets()) EXPECT_TRUE(run_task(io, writing.writer().written(ticket)));
        EXPECT_EQ(writing.budget().charged(), 0u);
        EXPECT_TRUE(run_until(io, [&] { return *room; }));
        EXPECT_TRUE(writing.closings().empty());
    }
}

TEST(Writer, StatusesPastTheHardLimitCloseAClientThatDoesNotReadThemRepliesNever) {
    for (const Arrangement& arrangement : arrangements()) {
        SCOPED_TRACE(arrangement.name);
        asio::io_context io;
        Writing writing(io, small_limits());
        ASSERT_TRUE(writing.queue_rounds(arrangement.rounds));
        // Status bytes not yet written: those behind the first reply, which the socket holds part of.
        std::size_t statuses = 0;
        bool behind_reply = false;
        for (const auto& round : arrangement.rounds) {
            for (const Queued& queued : round) {
                behind_reply = behind_reply || queued.reply;
                if (behind_reply && !queued.reply) statuses += queued.count * kStatusPacket;
            }
        }
        while (statuses < 2 * kBound && writing.queue(false, kStatus)) statuses += kStatusPacket;
        // Closed by the status that would have passed the limit; the replies did not count.
        ASSERT_EQ(writing.closings().size(), 1u);
        EXPECT_EQ(writing.closings().front().why, Writer::Closing::FellBehind);
        EXPECT_GT(statuses + kStatusPacket, kBound);
        EXPECT_LE(statuses, kBound + kStatusPacket);
        // Reported: the bytes not yet written then, some of which the socket may hold.
        const std::size_t reported = writing.closings().front().queued;
        EXPECT_LE(reported, writing.sent().size());
        int unread = 0;
        ::ioctl(writing.pair().peer, SIOCINQ, &unread);
        EXPECT_GE(reported, writing.sent().size() - static_cast<std::size_t>(unread));
        EXPECT_TRUE(writing.writer().closed());
        EXPECT_EQ(writing.budget().charged(), 0u);
        const auto refused = writing.writer().queue_reply(Bytes{1});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().os_code(), ENOBUFS);
        // The client finds its connection closed after what the socket held.
        EXPECT_LT(receive(writing.pair().peer, writing.sent().size()).size(), writing.sent().size());
    }
}

TEST(Writer, AClientThatTakesNothingPastTheBoundIsClosedOnceTheStallTimeIsOverOneWithinItNever) {
    asio::io_context io;
    SendLimits limits = small_limits();
    limits.hard_limit = 4 * kLarge;
    limits.stall_time = std::chrono::milliseconds(100);
    Writing over(io, limits), within(io, limits);
    ASSERT_TRUE(over.queue_rounds({{Queued{true, kLarge}}}));
    // Statuses one at a time, each written if the socket takes it, until half the bound waits.
    while (within.writer().queued_bytes() < kBound / 2) {
        ASSERT_TRUE(within.queue(false, kStatus));
        io.restart();
        io.poll();
    }

    ASSERT_TRUE(run_until(io, [&] { return !over.closings().empty(); }));
    EXPECT_EQ(over.closings().front().why, Writer::Closing::Stalled);
    EXPECT_EQ(over.writer().failure()->os_code(), ETIMEDOUT);
    auto lost = over.writer().written(over.tickets().front());
    EXPECT_EQ(run_task(io, std::move(lost)).error().os_code(), ETIMEDOUT);
    EXPECT_EQ(over.budget().charged(), 0u);
    // The one within the bound waits for its client as long as it takes.
    run_idle(io, 3 * limits.stall_time);
    EXPECT_TRUE(within.closings().empty());
    EXPECT_FALSE(within.writer().failure());
}

TEST(Writer, AClientThatReadsSlowerThanTheSocketRefillsIsNotTakenForStalled) {
    // The client reads a few kilobytes at a time with pauses, well within the stall time: the socket
    // stays so full that the writer's own writes go through less often than the stall time, so only
    // what the kernel frees shows that the client reads.
    asio::io_context io;
    SendLimits limits = small_limits();
    limits.stall_time = std::chrono::milliseconds(500);
    Writing writing(io, limits);
    constexpr std::size_t kReply = 512 * 1024;
    ASSERT_TRUE(writing.queue_rounds({{Queued{true, kReply}}}));
    Bytes received;
    std::thread reader([&] {
        received = receive(writing.pair().peer, writing.sent().size(), 4096, std::chrono::milliseconds(20));
    });
    const bool drained = run_until(io, [&] { return writing.writer().queued_bytes() == 0 || writing.writer().failure(); });
    reader.join();
    ASSERT_TRUE(drained);
    EXPECT_TRUE(writing.closings().empty());
    EXPECT_TRUE(received == writing.sent()) << received.size() << " of " << writing.sent().size() << " bytes";
}

TEST(SendBudget, ListsTakeTurnsInOrderOnceNoneIsMadeAndLessThanTheTotalWaits) {
    asio::io_context io;
    SendLimits limits;
    limits.total = 1000;
    auto budget = budget_of(io, limits);
    budget->charge(1000);

    std::vector<std::optional<SendBudget::Turn>> turns(3);
    std::array<bool, 3> ended{};
    bool third_gives_up = false;
    auto wait = [&](std::size_t i) {
        asio::co_spawn(
            io,
            [](std::shared_ptr<SendBudget> budget, std::optional<SendBudget::Turn>& turn, bool& ended,
               const bool& give_up) -> asio::awaitable<void> {
                turn = co_await budget->take_turn([&give_up] { return give_up; });
                ended = true;
            }(budget, turns[i], ended[i], third_gives_up),
            asio::detached);
    };
    for (std::size_t i = 0; i < 3; ++i) wait(i);
    run_idle(io, std::chrono::milliseconds(20));
    EXPECT_EQ(ended, (std::array<bool, 3>{})) << "a turn while the total waits to be sent";

    budget->release(1);
    ASSERT_TRUE(run_until(io, [&] { return ended[0]; }));
    EXPECT_TRUE(turns[0].has_value());
    run_idle(io, std::chrono::milliseconds(20));
    EXPECT_FALSE(ended[1]) << "a second list while the first is made";

    turns[0].reset();
    ASSERT_TRUE(run_until(io, [&] { return ended[1]; }));
    EXPECT_TRUE(turns[1].has_value());
    EXPECT_FALSE(ended[2]);

    // The last one's connection closes while it waits.
    third_gives_up = true;
    budget->wake_waiters();
    ASSERT_TRUE(run_until(io, [&] { return ended[2]; }));
    EXPECT_FALSE(turns[2].has_value());
    turns[1].reset();
    budget->release(999);
    EXPECT_EQ(budget->charged(), 0u);
}

}  // namespace
}  // namespace mediahold
