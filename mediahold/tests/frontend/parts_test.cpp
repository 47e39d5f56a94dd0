// The front end's parts inside the test process: the writer on a real socket pair, the accept loop's
// handling of failures on a real listener, the remembered stop, and the texts of every error.

#include "../actor/test_loop.hpp"
#include "app/error.hpp"
#include "connection/v1/errors.hpp"
#include "connection/v1/handlers.hpp"
#include "packet_reading.hpp"
#include "holdkit/logging/capture.hpp"
#include "holdkit/testing/temp_dir.hpp"
#include "server.hpp"
#include "writer.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mediahold {
namespace {

namespace fs = std::filesystem;
using actor::testing::run_task;
using actor::testing::run_until;
using holdkit::platform::LocalSocket;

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
    std::vector<std::uint8_t> drain() const {
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) return bytes;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
    }
    std::shared_ptr<LocalSocket> socket;
    int peer = -1;
};

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
    const auto header = holdkit::pipes::encode_packet_length(payload.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Reads until `size` bytes came or the stream ended, waiting for them.
std::vector<std::uint8_t> receive(int fd, std::size_t size) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    while (bytes.size() < size) {
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), size - bytes.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Queues a reply and waits for it.
Writer::Written write(asio::io_context& io, const std::shared_ptr<Writer>& writer, std::vector<std::uint8_t> bytes) {
    auto ticket = writer->queue_reply(bytes);
    if (!ticket) return holdkit::Err{std::move(ticket).error()};
    return run_task(io, writer->written(*ticket));
}

TEST(Writer, PacketsFollowEachOtherWithNothingBetween) {
    asio::io_context io;
    SocketPair pair(io);
    auto writer = Writer::start(pair.socket, {});
    const std::vector<std::uint8_t> first{1, 2, 3}, second{4, 5};
    EXPECT_TRUE(write(io, writer, first));
    EXPECT_TRUE(write(io, writer, {}));
    EXPECT_TRUE(write(io, writer, second));

    std::vector<std::uint8_t> expected = framed(first);
    for (const auto& part : {framed({}), framed(second)}) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(pair.drain(), expected);
}

TEST(Writer, WritesPayloadsAboveTheReadersLimitInFull) {
    asio::io_context io;
    SocketPair pair(io);
    auto writer = Writer::start(pair.socket, {});
    std::vector<std::uint8_t> big(2 * holdkit::pipes::MAX_PACKET_SIZE);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);

    std::vector<std::uint8_t> received;
    std::thread reader([&] { received = receive(pair.peer, big.size() + 8); });
    const auto result = write(io, writer, big);
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(received, framed(big));
}

TEST(Writer, AfterAFailedWriteEveryLaterPacketFailsWithTheSameError) {
    asio::io_context io;
    SocketPair pair(io);
    auto writer = Writer::start(pair.socket, {});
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
}

// Packets queued in one go while the loop does not run: `count` replies or notifications of `size`
// payload bytes.
struct Queued {
    bool reply = false;
    std::size_t size = 0;
    std::size_t count = 1;
};

// Queues packets in rounds and lets the writer run after each, as a connection does while its client
// reads nothing yet, then either reads everything or never reads and keeps posting statuses.
class BoundedWriting {
public:
    static constexpr std::size_t kBound = 64 * 1024;
    static constexpr std::size_t kLarge = 16 * kBound;  // far more than the socket holds
    static constexpr std::size_t kStatus = 100;
    static constexpr std::size_t kStatusPacket = kStatus + holdkit::pipes::PACKET_HEADER_SIZE;

    explicit BoundedWriting(asio::io_context& io) : io_(io), pair_(io) {
        // Whatever the system's default, the socket holds only a small part of a large reply.
        const int held = static_cast<int>(kBound);
        ::setsockopt(pair_.socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &held, sizeof(held));
        Writer::Reports reports;
        reports.overflowed = [this](std::size_t queued) { overflows_.push_back(queued); };
        writer_ = Writer::start(pair_.socket, std::move(reports), kBound);
    }

    // False when a packet was refused.
    bool queue_rounds(const std::vector<std::vector<Queued>>& rounds) {
        for (const auto& round : rounds) {
            for (const Queued& queued : round) {
                for (std::size_t i = 0; i < queued.count; ++i) {
                    if (!queue(queued.reply, queued.size)) return false;
                }
            }
            // The writer hands the first packets to the socket, which holds only part of a large one.
            if (!run_until(io_, [&] { return peer_has_bytes(); })) return false;
        }
        return true;
    }

    bool queue(bool reply, std::size_t size) {
        std::vector<std::uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(sent_.size() + i * 13);
        if (reply) {
            auto ticket = writer_->queue_reply(payload);
            if (!ticket) return false;
            tickets_.push_back(*ticket);
        } else {
            writer_->post_notification(payload);
            if (!overflows_.empty()) return false;
        }
        const auto packet = framed(payload);
        sent_.insert(sent_.end(), packet.begin(), packet.end());
        return true;
    }

    bool peer_has_bytes() const {
        pollfd readable{pair_.peer, POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }
    int peer_unread() const {
        int unread = 0;
        ::ioctl(pair_.peer, SIOCINQ, &unread);
        return unread;
    }

    Writer& writer() { return *writer_; }
    SocketPair& pair() { return pair_; }
    const std::vector<std::uint8_t>& sent() const { return sent_; }
    const std::vector<Writer::Ticket>& tickets() const { return tickets_; }
    const std::vector<std::size_t>& overflows() const { return overflows_; }

private:
    asio::io_context& io_;
    SocketPair pair_;
    std::shared_ptr<Writer> writer_;
    std::vector<std::uint8_t> sent_;  // what the client reads when nothing is lost
    std::vector<Writer::Ticket> tickets_;
    std::vector<std::size_t> overflows_;
};

TEST(Writer, RepliesLargerThanTheBoundReachAClientThatReadsAndOneThatDoesNotIsClosedAtTheBound) {
    using W = BoundedWriting;
    constexpr std::size_t kStatusesInHalfTheBound = W::kBound / 2 / W::kStatusPacket;
    const Queued large{true, W::kLarge};
    const Queued statuses{false, W::kStatus, kStatusesInHalfTheBound};
    struct Case {
        const char* arrangement;
        std::vector<std::vector<Queued>> rounds;  // the first is being written when the others come
    };
    const std::vector<Case> cases{
        {"statuses behind a reply being written", {{large}, {statuses}}},
        {"a reply behind a status not yet taken, statuses behind both",
         {{Queued{false, W::kStatus}, large, statuses}, {statuses}}},
        {"a second reply and statuses behind one being written", {{large}, {large, statuses}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrangement);
        {
            asio::io_context io;
            W writing(io);
            ASSERT_TRUE(writing.queue_rounds(c.rounds)) << "closed a client that has not stopped reading";
            // Every status above was queued while the large reply ahead of it was still being written.
            ASSERT_EQ(writing.writer().queued_bytes(), writing.sent().size());
            std::vector<std::uint8_t> received;
            std::thread reader([&] { received = receive(writing.pair().peer, writing.sent().size()); });
            const bool drained = run_until(io, [&] { return writing.writer().queued_bytes() == 0; });
            reader.join();
            ASSERT_TRUE(drained);
            EXPECT_TRUE(received == writing.sent()) << received.size() << " of " << writing.sent().size() << " bytes";
            for (const auto& ticket : writing.tickets()) EXPECT_TRUE(run_task(io, writing.writer().written(ticket)));
            EXPECT_TRUE(writing.overflows().empty());
        }
        {
            asio::io_context io;
            W writing(io);
            ASSERT_TRUE(writing.queue_rounds(c.rounds));
            std::size_t behind = 0;  // status bytes queued behind the write
            for (std::size_t i = 1; i < c.rounds.size(); ++i) {
                for (const Queued& queued : c.rounds[i]) {
                    if (!queued.reply) behind += queued.count * W::kStatusPacket;
                }
            }
            std::size_t posted = 0;
            while (posted < 2 * W::kBound && writing.queue(false, W::kStatus)) posted += W::kStatusPacket;
            behind += posted;
            // Closed once the statuses behind the write reached the bound, give or take one; the
            // replies did not count.
            ASSERT_EQ(writing.overflows().size(), 1u);
            EXPECT_GT(behind + W::kStatusPacket, W::kBound);
            EXPECT_LE(behind, W::kBound + W::kStatusPacket);
            // Reported: the bytes not yet written, some of which the socket may hold.
            const std::size_t reported = writing.overflows().front();
            EXPECT_LE(reported, writing.sent().size());
            EXPECT_GE(reported, writing.sent().size() - static_cast<std::size_t>(writing.peer_unread()));
            const auto refused = writing.writer().queue_reply(std::vector<std::uint8_t>{1});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().os_code(), ENOBUFS);
            // The client finds its connection closed after what the socket held.
            EXPECT_LT(receive(writing.pair().peer, writing.sent().size()).size(), writing.sent().size());
        }
    }
}

// A server on a socket in a private runtime folder.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path run = dir.path() / "run";
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved = old;
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        auto server = Server::create_pipe_listener(io, "zq_mm_test");
        ASSERT_TRUE(server) << server.error().debug();
        path = holdkit::local_socket_name("zq_mm_test").value();
        address = Server::start(io, std::move(*server));
        WaitForStop request;
        auto answer = run_task(io, address.ask(request));
        ASSERT_TRUE(answer);
        waiter.emplace(std::move(*answer));
        ASSERT_TRUE(run_until(io, [&] { return logs.count("!!!!!Started listening!!!!!") == 1; }));
    }
    void TearDown() override {
        if (saved) {
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    int connect_client() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
        return fd;
    }
    // The listening descriptor of this process bound to our socket path.
    int listener_fd() const {
        for (int fd = 0; fd < 4096; ++fd) {
            sockaddr_un sa{};
            socklen_t length = sizeof(sa);
            int listening = 0;
            socklen_t flag_length = sizeof(listening);
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sun_family != AF_UNIX) continue;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) continue;
            if (path == sa.sun_path) return fd;
        }
        return -1;
    }

    holdkit::testing::TempDir dir;
    std::optional<std::string> saved;
    holdkit::log::CaptureSink logs;
    asio::io_context io;
    fs::path path;
    Server::Address address;
    std::optional<StopWaiter> waiter;
};

TEST_F(ServerTest, OutOfDescriptorsIsRetriedAfterAPause) {
    // Everything the accept path and its pause touch runs once before descriptors run out: UBSan's
    // vptr check needs two free descriptors the first time it meets a type. One client, then a
    // cancellable wait on a timer like the pause's.
    const int first = connect_client();
    ASSERT_TRUE(run_until(io, [&] { return logs.count("InitConnection") == 1; }));
    asio::cancellation_signal cancel;
    asio::steady_timer timer(io);
    bool waited = false;
    timer.async_wait(asio::bind_cancellation_slot(cancel.slot(), [&](std::error_code) { waited = true; }));
    ASSERT_TRUE(run_until(io, [&] { return waited; }));

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    // No descriptor is free from here on: the next accept fails with EMFILE.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_limit;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    const bool retried = run_until(io, [&] { return logs.count("Server received error. Retrying.") >= 1; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(retried) << logs.dump();
    const auto event = logs.find("Server received error. Retrying.");
    EXPECT_EQ(event->level, holdkit::log::Level::Error);
    EXPECT_EQ(event->target, "mediahold::server");
    EXPECT_EQ(event->field("err"), "Too many open files (os error 24)");

    // With descriptors free again the waiting client is accepted after the pause, and greeted.
    ASSERT_TRUE(run_until(io, [&] { return logs.count("InitConnection") == 2; })) << logs.dump();
    const std::uint8_t offer[8] = {'m', 'm', 'v', 'e', 'r', 1, 0, 0};
    ASSERT_EQ(::send(client, offer, sizeof(offer), MSG_NOSIGNAL), 8);
    ASSERT_TRUE(run_until(io, [&] { return logs.count("New connection accepted.") == 1; })) << logs.dump();
    EXPECT_EQ(logs.count("Server received error. Stopping."), 0u);
    EXPECT_TRUE(address.connected());
    ::close(client);
    ::close(first);
}

TEST_F(ServerTest, AnyOtherAcceptErrorStopsTheServerAndIsRemembered) {
    const int fd = listener_fd();
    ASSERT_GE(fd, 0);
    // Keep the listening socket open elsewhere, so the loop's wait stays registered, and put a
    // socket that does not listen under its descriptor: a client's arrival wakes the loop, and
    // accept fails with EINVAL.
    const int kept = ::dup(fd);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_GE(::dup2(pair[0], fd), 0);
    const int client = connect_client();
    ASSERT_TRUE(run_until(io, [&] { return logs.count("!@!!!finished!!@1") == 1; })) << logs.dump();
    const auto event = logs.find("Server received error. Stopping.");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, holdkit::log::Level::Error);
    EXPECT_EQ(event->field("err"), "Invalid argument (os error 22)");
    // The mailbox closes once the handler that logged the line has ended.
    EXPECT_TRUE(run_until(io, [&] { return !address.connected(); }));

    // The waiter asked before the end hears of it although it starts waiting only now.
    auto outcome = run_task(io, waiter->wait());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().os_code(), EINVAL);
    outcome = run_task(io, waiter->wait());
    EXPECT_FALSE(outcome);
    for (int open : {kept, pair[0], pair[1], client}) ::close(open);
}

TEST(PacketReader, ReadsWhatThePlainFramingReadsInAnyChunking) {
    auto packet = [](std::vector<std::uint8_t> payload) { return framed(payload); };
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    std::vector<std::uint8_t> largest = packet(std::vector<std::uint8_t>(holdkit::pipes::MAX_PACKET_SIZE, 7));
    const std::vector<std::vector<std::uint8_t>> inputs{
        {},
        join({packet({1, 2, 3}), packet({}), packet({4})}),
        join({packet({1}), {0x01, 0x00, 0x10, 0, 0, 0, 0, 0}}),  // then one byte over the limit
        join({packet({1}), {5, 0, 0}}),                           // a cut header
        join({packet({1}), {5, 0, 0, 0, 0, 0, 0, 0, 9, 9}}),      // a cut payload
        join({largest, packet({2})}),
        std::vector<std::uint8_t>(8, 0xFF),
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto expected = frontend::testing::read_plainly(inputs[i]);
        EXPECT_NE(expected.error, "hung");
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{65536}, holdkit::testing::kUnlimited}) {
            EXPECT_EQ(frontend::testing::read_through_connection(inputs[i], chunk), expected)
                << "input " << i << ", chunk " << chunk;
        }
    }
}

TEST(AcceptErrors, TransientOnesAreTold) {
    for (int code : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        EXPECT_TRUE(is_transient_accept_error(holdkit::IoError::from_os(code))) << code;
    }
    for (int code : {EINVAL, EBADF, ENOTSOCK, EOPNOTSUPP, EPERM}) {
        EXPECT_FALSE(is_transient_accept_error(holdkit::IoError::from_os(code))) << code;
    }
    EXPECT_FALSE(is_transient_accept_error(holdkit::IoError::custom(holdkit::IoErrorKind::Other, "x")));
}

TEST(ErrorTexts, EveryVariant) {
    using holdkit::IoError;
    using holdkit::version::Version;
    using holdkit::version::VersionCommand;
    using holdkit::version::VersionError;
    namespace ce = connection::v1::connection_error;
    namespace he = connection::v1::handler_error;
    const auto closed = actor::MailboxError::closed();

    const std::vector<std::pair<std::string, std::string>> texts{
        {InitConnectionError{InitConnectionError::Version{VersionError::Io{holdkit::pipes::payload_eof_error()}}}
             .display(),
         "Version error: IO error: early eof"},
        {InitConnectionError{InitConnectionError::InvalidCommand{VersionCommand::VerNack, Version{1, 0, 0}}}.display(),
         "Invalid command VerNack (mmvna: [109, 109, 118, 110, 97]), expected VER ('mmver') command Version { 1.0.0 }"},
        {InitConnectionError{InitConnectionError::InvalidVersion{Version{1, 1, 0}, kServerVersion}}.display(),
         "Invalid version Version { 1.1.0 }, latest available Version { 1.0.0 }"},
        {connection::v1::ConnectionError{ce::PayloadEmpty{}}.display(), "Payload is empty"},
        {connection::v1::ConnectionError{ce::HeaderEmpty{}}.display(), "Header is empty"},
        {connection::v1::ConnectionError{ce::Actor{closed}}.display(), "Actor communication error: Mailbox has closed"},
        {connection::v1::ConnectionError{ce::Io{IoError::from_os(EPIPE)}}.display(),
         "I/O error: Broken pipe (os error 32)"},
        {connection::v1::HandlerError{he::EmptyRequest{}}.display(), "Request is empty"},
        {connection::v1::HandlerError{he::Actor{actor::MailboxError::timeout()}}.display(),
         "Actor communication error: Message delivery timed out"},
        {connection::v1::HandlerError{he::Workspace{workspace::workspace_error::Communication{closed}}}.display(),
         "Workspace error: Actor communication error: Mailbox has closed"},
        {connection::v1::HandlerError{he::InvalidRequest{"Transformation is required"}}.display(),
         "Invalid request: Transformation is required"},
        {app::AppError{app::app_error::Mailbox{closed}}.debug(), "Mailbox(MailboxError(Mailbox has closed))"},
        {app::AppError{app::app_error::IO{IoError::from_os(EADDRINUSE)}}.debug(),
         "IO(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })"},
        {app::AppError{app::app_error::Pipe{holdkit::SocketNameError::IOError{
                           IoError::custom(holdkit::IoErrorKind::InvalidInput, "socket path contains a NUL byte")}}}
             .debug(),
         "Pipe(IOError(Custom { kind: InvalidInput, error: \"socket path contains a NUL byte\" }))"},
        {app::AppError{app::app_error::Logger{holdkit::log::LoggingSetupError::InvalidConfiguration{}}}.debug(),
         "Logger(InvalidConfiguration)"},
    };
    for (const auto& [actual, expected] : texts) EXPECT_EQ(actual, expected);
}

TEST(Uuids, ParsedInOrderUntilTheFirstBadOne) {
    const auto parsed = connection::v1::parse_uuids(
        {"6F9619FF8B864D01B42D00C04FC964FF", "{6f9619ff-8b86-4d01-b42d-00c04fc964fe}",
         "urn:uuid:6f9619ff-8b86-4d01-b42d-00c04fc964fd"});
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0].to_string(), "6f9619ff-8b86-4d01-b42d-00c04fc964ff");
    EXPECT_EQ((*parsed)[2].to_string(), "6f9619ff-8b86-4d01-b42d-00c04fc964fd");

    const auto failed = connection::v1::parse_uuids({"6f9619ff-8b86-4d01-b42d-00c04fc964ff", "6f9619ff-8b86", "zz"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("Uuid error: invalid group count: expected 5, found 2", 0), 0u)
        << failed.error().display();
    EXPECT_TRUE(connection::v1::parse_uuids({}).has_value());
}

}  // namespace
}  // namespace mediahold
