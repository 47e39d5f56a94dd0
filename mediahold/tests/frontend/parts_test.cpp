// The front end's parts inside the test process: the accept loop's handling of failures on a real
// listener, the remembered stop, the packet reader, and the texts of every error (the writer's tests
// are in writer_test.cpp).

#include "../actor/test_loop.hpp"
#include "app/error.hpp"
#include "frontend/connection/v1/errors.hpp"
#include "frontend/connection/v1/handlers.hpp"
#include "packet_reading.hpp"
#include "holdkit/logging/capture.hpp"
#include "holdkit/testing/temp_dir.hpp"
#include "frontend/server.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mediahold {
namespace {

namespace fs = std::filesystem;
using actor::testing::run_task;
using actor::testing::run_until;

// Builds the bytes of one packet as the plain framing writes it: the length header from
// encode_packet_length, then the payload unchanged, so framed({}) is a header alone with no
// payload bytes after it.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
    const auto header = holdkit::pipes::encode_packet_length(payload.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A server on a socket in a private runtime folder.
class ServerTest : public ::testing::Test {
protected:
    // The runtime folder is made owner-only and set in XDG_RUNTIME_DIR before the listener is
    // created, because create_pipe_listener and local_socket_name resolve the same name
    // "zq_mm_test" against it and must agree on the socket path.
    void SetUp() override {
        const fs::path run = dir.path() / "run";
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        // The earlier value is kept so TearDown can put it back, or unset the variable if there
        // was none.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved = old;
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        auto server = Server::create_pipe_listener(io, "zq_mm_test");
        ASSERT_TRUE(server) << app::AppError::from(server.error()).debug();
        path = holdkit::local_socket_name("zq_mm_test").value();
        address = Server::start(io, std::move(*server));
        // The stop waiter is asked for right after start, before any test can make the server
        // fail, so a later wait() still hears of an end that came first.
        WaitForStop request;
        auto answer = run_task(io, address.ask(request));
        ASSERT_TRUE(answer);
        waiter.emplace(std::move(*answer));
        // Tests touch the listener only after the accept loop has logged that it listens; before
        // that a client could arrive with no loop to take it.
        ASSERT_TRUE(run_until(io, [&] { return logs.count("!!!!!Started listening!!!!!") == 1; }));
    }
    void TearDown() override {
        if (saved) {
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    // Makes a blocking connection to the server's socket; a failed connect is only recorded, and
    // the descriptor is returned anyway.
    int connect_client() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sa is zero-filled and at most size-1 bytes are copied, so sun_path stays NUL-terminated
        // even for a long path.
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
        return fd;
    }
    // The listening descriptor of this process bound to our socket path.
    int listener_fd() const {
        // Only descriptors 0 to 4095 are scanned; a match must be a Unix socket, be listening
        // (SO_ACCEPTCONN) and be bound to path, otherwise -1 is returned.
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

    // The temporary folder that holds the runtime folder and the socket for this test.
    holdkit::testing::TempDir dir;
    std::optional<std::string> saved;
    // Captures the server's log events, which the tests count and inspect to follow the server's
    // progress.
    holdkit::log::CaptureSink logs;
    asio::io_context io;
    fs::path path;
    Server::Address address;
    // Empty until SetUp's ask is answered, since a StopWaiter exists only once the server hands
    // one back.
    std::optional<StopWaiter> waiter;
};

TEST_F(ServerTest, OutOfDescriptorsIsRetriedAfterAPause) {
    // Everything the accept path and its pause touch runs once before descriptors run out: UBSan's
    // vptr check needs two free descriptors the first time it meets a type. One client, then a
    // cancellable wait on a timer like the pause's.
    const int first = connect_client();
    // The first client drives the accept path once while descriptors are still free.
    ASSERT_TRUE(run_until(io, [&] { return logs.count("InitConnection") == 1; }));
    asio::cancellation_signal cancel;
    asio::steady_timer timer(io);
    bool waited = false;
    timer.async_wait(asio::bind_cancellation_slot(cancel.slot(), [&](std::error_code) { waited = true; }));
    ASSERT_TRUE(run_until(io, [&] { return waited; }));

    // The client socket is made before the limit is lowered, since after that socket() itself
    // would fail.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    // No descriptor is free from here on: the next accept fails with EMFILE.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // dup(0) returned the lowest free descriptor, so every lower one is in use; with 0..9 open it
    // returns 10, and a soft limit of 10 leaves no descriptor the server's accept could get.
    rlimit tight = saved_limit;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    // The connect succeeds without the server accepting: the kernel queues it on the listener's
    // backlog.
    const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    const bool retried = run_until(io, [&] { return logs.count("Server received error. Retrying.") >= 1; });
    // The limit is restored before any ASSERT, so a failing check cannot leave the rest of the
    // process without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(retried) << logs.dump();
    const auto event = logs.find("Server received error. Retrying.");
    EXPECT_EQ(event->level, holdkit::log::Level::Error);
    EXPECT_EQ(event->target, "mediahold::server");
    EXPECT_EQ(event->field("err"), "Too many open files (os error 24)");

    // With descriptors free again the waiting client is accepted after the pause, and greeted.
    ASSERT_TRUE(run_until(io, [&] { return logs.count("InitConnection") == 2; })) << logs.dump();
    // The version offer: the five bytes 'mmver' and the version 1.0.0; the server logs the
    // accepted connection only once it arrives.
    const std::uint8_t offer[8] = {'m', 'm', 'v', 'e', 'r', 1, 0, 0};
    ASSERT_EQ(::send(client, offer, sizeof(offer), MSG_NOSIGNAL), 8);
    ASSERT_TRUE(run_until(io, [&] { return logs.count("New connection accepted.") == 1; })) << logs.dump();
    EXPECT_EQ(logs.count("Server received error. Stopping."), 0u);
    // The server's mailbox is still open, so the transient error did not stop it.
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
    // dup2 puts one end of a socket pair under the listener's descriptor, so the loop's accept
    // runs on a socket that does not listen and fails with EINVAL.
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
    // The first wait reports the remembered accept error with its OS code, and the second one is
    // still a failure.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().os_code(), EINVAL);
    outcome = run_task(io, waiter->wait());
    EXPECT_FALSE(outcome);
    for (int open : {kept, pair[0], pair[1], client}) ::close(open);
}

// The buffered reader must yield the same packets and the same final error as the plain framing
// for every input and every read size.
TEST(PacketReader, ReadsWhatThePlainFramingReadsInAnyChunking) {
    auto packet = [](std::vector<std::uint8_t> payload) { return framed(payload); };
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // A payload of exactly MAX_PACKET_SIZE bytes, the largest a reader takes, followed by a small
    // packet that must still be read.
    std::vector<std::uint8_t> largest = packet(std::vector<std::uint8_t>(holdkit::pipes::MAX_PACKET_SIZE, 7));
    // In the over-limit header the bytes 01 00 10 read least-significant first give 0x100001 =
    // 1048577, one byte over the 1048576 limit.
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
        // The plain reading must end in a real error; "hung" would mean run_awaitable gave no
        // result.
        EXPECT_NE(expected.error, "hung");
        // A chunk of 1 or 3 bytes splits headers and payloads across reads, 65536 and kUnlimited
        // deliver larger runs at once.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{65536}, holdkit::testing::kUnlimited}) {
            EXPECT_EQ(frontend::testing::read_through_connection(inputs[i], chunk), expected)
                << "input " << i << ", chunk " << chunk;
        }
    }
}

TEST(AcceptErrors, TransientOnesAreTold) {
    // These codes make the accept loop pause and retry rather than stop.
    for (int code : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        EXPECT_TRUE(is_transient_accept_error(holdkit::IoError::from_os(code))) << code;
    }
    for (int code : {EINVAL, EBADF, ENOTSOCK, EOPNOTSUPP, EPERM}) {
        EXPECT_FALSE(is_transient_accept_error(holdkit::IoError::from_os(code))) << code;
    }
    // An error built with custom has no OS code and is not counted as transient.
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

    // Pairs of the text produced and the text expected: display() for connection and handler
    // errors, debug() for the app error.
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
    // The simple, braced and urn forms are all accepted, upper case included, and each comes back
    // lower-case and hyphenated.
    const auto parsed = connection::v1::parse_uuids(
        {"6F9619FF8B864D01B42D00C04FC964FF", "{6f9619ff-8b86-4d01-b42d-00c04fc964fe}",
         "urn:uuid:6f9619ff-8b86-4d01-b42d-00c04fc964fd"});
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0].to_string(), "6f9619ff-8b86-4d01-b42d-00c04fc964ff");
    EXPECT_EQ((*parsed)[2].to_string(), "6f9619ff-8b86-4d01-b42d-00c04fc964fd");

    // Parsing stops at the first bad entry: the error is that of "6f9619ff-8b86" (two groups), not
    // of "zz" after it.
    const auto failed = connection::v1::parse_uuids({"6f9619ff-8b86-4d01-b42d-00c04fc964ff", "6f9619ff-8b86", "zz"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("Uuid error: invalid group count: expected 5, found 2", 0), 0u)
        << failed.error().display();
    // An empty list parses to an empty result, not an error.
    EXPECT_TRUE(connection::v1::parse_uuids({}).has_value());
}

}  // namespace
}  // namespace mediahold
