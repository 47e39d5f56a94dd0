// What connections hold in memory, with real connections on real Unix sockets in this process: a
// client that never reads while a workspace's statuses keep coming (posted through the real
// subscriber set, as a workspace posts them), the hard limit on the statuses one connection may
// have queued, one log line for a connection whose writes failed, clients that announce large
// packets and send little of them, and the trim once the work is done. Memory is the heap in use as the allocator
// counts it, not the resident size, so the figures hold in every build.

#include "../actor/test_loop.hpp"
#include "frontend/connection/v1/connection.hpp"
#include "holdkit/logging/capture.hpp"
#include "holdkit/pipes/packet.hpp"
#include "memory/idle_trim.hpp"
#include "registry/subscription.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(HOLD_SANITIZED_BUILD)
// The sanitizer's allocator counts what is in use; its runtime provides this.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace mediahold {
namespace {

namespace hw = helper::workspace;
using actor::testing::run_until;
using connection::v1::Connection;
using holdkit::log::CaptureSink;
using holdkit::log::Level;

// Only ctest's own timeout bounds these waits.
constexpr auto kNoLimit = std::chrono::hours(1);

std::size_t heap_in_use() {
#if defined(HOLD_SANITIZED_BUILD)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A connected pair: the server's side becomes a Connection, the client's side stays a descriptor.
struct ClientSocket {
    int fd = -1;
    ~ClientSocket() {
        if (fd >= 0) ::close(fd);
    }
};

Connection::Address connect(asio::io_context& io, ClientSocket& client, SendLimits limits = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client.fd = fds[1];
    return Connection::create(io, holdkit::platform::LocalSocket(io, asio::local::stream_protocol(), fds[0]),
                              std::make_shared<SendBudget>(io.get_executor(), limits));
}

// Bytes the server has not yet read from this client.
int unread_by_server(int client_fd) {
    int queued = 0;
    ::ioctl(client_fd, SIOCOUTQ, &queued);
    return queued;
}

hw::ReferenceStatus removed_status(std::size_t i) {
    char uuid[40];
    std::snprintf(uuid, sizeof(uuid), "00000000-0000-4000-8000-%012zu", i);
    hw::ReferenceStatus status;
    status.uuid = uuid;
    status.state = hw::ReferenceRemoved{};
    return status;
}

// Removed statuses of references 0 to count-1.
std::vector<hw::ReferenceStatus> removed_statuses(std::size_t count) {
    std::vector<hw::ReferenceStatus> statuses;
    for (std::size_t i = 0; i < count; ++i) statuses.push_back(removed_status(i));
    return statuses;
}

// What a client reads for these statuses: one notification packet each, in order.
std::vector<std::uint8_t> notification_stream(const std::vector<hw::ReferenceStatus>& statuses) {
    std::vector<std::uint8_t> bytes;
    for (const auto& status : statuses) {
        hw::Notification notification;
        notification.status = status;
        hw::ServerMessage message;
        message.payload = std::move(notification);
        const auto payload = hw::encode_server_message(message);
        const auto header = holdkit::pipes::encode_packet_length(payload.size());
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

// Reads exactly `into.size()` bytes on a thread of its own; `done` once they are in or the stream
// ended.
class Reading {
public:
    Reading(int fd, std::size_t size) : bytes_(size), thread_([this, fd] { run(fd); }) {}
    ~Reading() { thread_.join(); }
    bool done() const { return done_; }
    // What came, once done().
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void run(int fd) {
        std::size_t filled = 0;
        while (filled < bytes_.size()) {
            const ssize_t n = ::recv(fd, bytes_.data() + filled, bytes_.size() - filled, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        bytes_.resize(filled);
        done_ = true;
    }
    std::vector<std::uint8_t> bytes_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(Backlog, AClientThatNeverReadsCostsAboutTheEncodedSizeAndHoldsNoOneBack) {
    constexpr std::size_t kStatuses = 100000;
    asio::io_context io;
    CaptureSink logs;
    ClientSocket stuck_client, reading_client;
    auto stuck = connect(io, stuck_client);
    auto reading = connect(io, reading_client);
    registry::Subscription subscribers;
    subscribers.subscribe(stuck.recipient<hw::ReferenceStatus>());
    subscribers.subscribe(reading.recipient<hw::ReferenceStatus>());

    const std::vector<hw::ReferenceStatus> statuses = removed_statuses(kStatuses);
    const std::vector<std::uint8_t> expected = notification_stream(statuses);
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Started serving connection") == 2; }, kNoLimit));

    const std::size_t before = heap_in_use();
    {
        Reading reader(reading_client.fd, expected.size());
        for (const auto& status : statuses) subscribers.notify_subscribers(status);
        ASSERT_TRUE(run_until(io, [&] { return reader.done() && stuck.queued() == 0; }, kNoLimit));
        EXPECT_TRUE(reader.bytes() == expected) << "the reading client missed statuses";
    }
    const std::size_t held = heap_in_use() - before;
    // Gathered into blocks; a task, message or buffer per packet would cost many times more.
    EXPECT_LT(held, 2 * expected.size() + (std::size_t{4} << 20))
        << "held " << held << " bytes for " << expected.size() << " encoded bytes";

    // Once it reads, the client gets every status, whole and in order.
    Reading late(stuck_client.fd, expected.size());
    ASSERT_TRUE(run_until(io, [&] { return late.done(); }, kNoLimit));
    EXPECT_TRUE(late.bytes() == expected);
    EXPECT_EQ(logs.count("Error sending notification."), 0u) << logs.dump();
}

TEST(Backlog, PastTheHardLimitTheStuckClientIsClosedWithOneLineAndTheOthersGoOn) {
    constexpr std::size_t kHardLimit = 256 * 1024;
    constexpr std::size_t kStatuses = 20000;  // far more than the limit and the socket's buffers
    asio::io_context io;
    CaptureSink logs;
    ClientSocket stuck_client, reading_client;
    registry::Subscription subscribers;
    {
        SendLimits limits;
        limits.hard_limit = kHardLimit;
        auto stuck = connect(io, stuck_client, limits);
        auto reading = connect(io, reading_client);
        subscribers.subscribe(stuck.recipient<hw::ReferenceStatus>());
        subscribers.subscribe(reading.recipient<hw::ReferenceStatus>());
    }
    const std::vector<hw::ReferenceStatus> statuses = removed_statuses(kStatuses);
    const std::vector<std::uint8_t> expected = notification_stream(statuses);
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Started serving connection") == 2; }, kNoLimit));

    const std::string closing = "Closing connection: its client falls too far behind its statuses.";
    Reading reader(reading_client.fd, expected.size());
    for (const auto& status : statuses) subscribers.notify_subscribers(status);
    ASSERT_TRUE(run_until(io, [&] { return reader.done() && logs.count(closing) == 1; }, kNoLimit)) << logs.dump();
    EXPECT_TRUE(reader.bytes() == expected) << "the reading client missed statuses";
    // The stuck client finds its connection closed after what the socket held.
    Reading rest(stuck_client.fd, expected.size());
    ASSERT_TRUE(run_until(io, [&] { return rest.done(); }, kNoLimit));
    EXPECT_LT(rest.bytes().size(), expected.size());
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Stopped serving connection") == 1; }, kNoLimit))
        << logs.dump();

    std::size_t errors = 0;
    for (const auto& event : logs.events()) errors += event.level == Level::Error;
    EXPECT_EQ(errors, 1u) << logs.dump();
    const auto closed = logs.find(closing, Level::Error);
    ASSERT_TRUE(closed) << logs.dump();
    EXPECT_EQ(closed->field("client_pid"), std::to_string(::getpid()));
    // Not yet written: statuses up to the limit, counted until the block they are gathered in
    // (64 KiB) is written.
    const std::size_t queued = std::stoul(closed->field("queued_bytes").value_or("0"));
    const std::size_t status_packet = notification_stream({removed_status(0)}).size();
    EXPECT_GT(queued + 64 * 1024 + status_packet, kHardLimit);
    EXPECT_LE(queued, kHardLimit);

    // The program goes on: the other client still hears of what happens.
    EXPECT_EQ(subscribers.live_subscribers().size(), 1u);
    const std::vector<hw::ReferenceStatus> later{removed_status(kStatuses)};
    Reading more(reading_client.fd, notification_stream(later).size());
    subscribers.notify_subscribers(later.front());
    ASSERT_TRUE(run_until(io, [&] { return more.done(); }, kNoLimit));
    EXPECT_TRUE(more.bytes() == notification_stream(later));
}

TEST(Backlog, AfterAFailedWriteTheConnectionLogsOneLineNotOnePerPacket) {
    asio::io_context io;
    CaptureSink logs;
    ClientSocket client;
    registry::Subscription subscribers;
    {
        auto connection = connect(io, client);
        subscribers.subscribe(connection.recipient<hw::ReferenceStatus>());
    }
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Started serving connection") == 1; }, kNoLimit));
    // The client hangs up with statuses on their way, and more come after.
    for (std::size_t i = 0; i < 500; ++i) subscribers.notify_subscribers(removed_status(i));
    ::close(client.fd);
    client.fd = -1;
    for (std::size_t i = 500; i < 1000; ++i) subscribers.notify_subscribers(removed_status(i));
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Stopped serving connection") == 1; }, kNoLimit))
        << logs.dump();
    EXPECT_EQ(logs.count("Error sending notification."), 1u) << logs.dump();
    const auto line = logs.find("Error sending notification.", Level::Error);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("err")->rfind("I/O error: ", 0), 0u) << *line->field("err");
}

TEST(Backlog, ConnectionsThatAnnounceALargePacketAndSendLittleHoldLittle) {
    constexpr std::size_t kClients = 300;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4 * kClients && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kClients);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    asio::io_context io;
    CaptureSink logs;
    std::vector<ClientSocket> clients(kClients);
    std::vector<Connection::Address> connections;
    for (auto& client : clients) connections.push_back(connect(io, client));
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Started serving connection") == kClients; }, kNoLimit));

    const std::size_t before = heap_in_use();
    const auto header = holdkit::pipes::encode_packet_length(holdkit::pipes::MAX_PACKET_SIZE);
    for (auto& client : clients) {
        std::vector<std::uint8_t> bytes(header.begin(), header.end());
        bytes.push_back(7);
        ASSERT_EQ(::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_TRUE(run_until(
        io,
        [&] {
            for (const auto& client : clients) {
                if (unread_by_server(client.fd) != 0) return false;
            }
            return true;
        },
        kNoLimit));
    const std::size_t held = heap_in_use() - before;
    // Committing every announced length would hold 300 MiB.
    EXPECT_LT(held, std::size_t{30} << 20) << "held " << held << " bytes";
    EXPECT_EQ(logs.count("Connection closed due to error."), 0u) << logs.dump();
}

TEST(Backlog, MemoryIsTrimmedOnceAfterTheWorkEnds) {
    asio::io_context io;
    CaptureSink logs;
    int trims = 0;
    memory::set_trim_for_tests(io, [&] { ++trims; }, std::chrono::milliseconds(10));
    ClientSocket client;
    registry::Subscription subscribers;
    {
        auto connection = connect(io, client);
        subscribers.subscribe(connection.recipient<hw::ReferenceStatus>());
    }
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Started serving connection") == 1; }, kNoLimit));
    EXPECT_EQ(trims, 0);

    // Statuses written: one trim once the writer has nothing left.
    const std::vector<hw::ReferenceStatus> statuses{removed_status(1), removed_status(2)};
    Reading reader(client.fd, notification_stream(statuses).size());
    for (const auto& status : statuses) subscribers.notify_subscribers(status);
    ASSERT_TRUE(run_until(io, [&] { return reader.done() && trims == 1; }, kNoLimit));
    // Nothing is left armed while the program idles.
    io.restart();
    io.poll();
    EXPECT_EQ(trims, 1);

    // The connection ends: one more.
    ::shutdown(client.fd, SHUT_WR);
    ASSERT_TRUE(run_until(io, [&] { return logs.count("Stopped serving connection") == 1 && trims == 2; }, kNoLimit));
    io.restart();
    io.poll();
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(trims, 2);
}

}  // namespace
}  // namespace mediahold
