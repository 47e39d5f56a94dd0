// The client protocol against the running media manager (scripted media generator): handshake,
// first-request rules, malformed packets and the size limit, replies and notifications in order,
// pipelined requests, a client that floods or leaves mid-request, and changing show directory.

#include "harness.hpp"
#include "proto/testing/messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;

constexpr const char* kUuidA = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
constexpr const char* kUuidB = "7a1b2c3d-0000-4000-8000-000000000002";

class Protocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.wait_ready()) << program.log(); }

    std::unique_ptr<Client> connect() {
        auto client = std::make_unique<Client>(env.socket_path());
        EXPECT_TRUE(client->handshake());
        return client;
    }
    std::unique_ptr<Client> started(const fs::path& show) {
        auto client = connect();
        EXPECT_TRUE(client->start(show.string()));
        return client;
    }
    fs::path clip(const fs::path& show, const std::string& name) const {
        fs::path path = show / "Media" / "Assets" / name;
        std::ofstream(path) << "scripted";
        return path;
    }

    UserEnv env;
    Program program{env, scripted_program()};
};

hw::AddMediaReference add(const std::string& uuid, const fs::path& url) {
    hw::AddMediaReference request;
    request.uuid = uuid;
    request.url = url.string();
    return request;
}
hw::Ping ping(int id) { return hw::Ping{id}; }

std::string header_id(const hw::ReplyEnvelope& reply) { return reply.header ? reply.header->id : "<none>"; }

struct HandshakeCase {
    std::vector<std::uint8_t> offer;
    std::optional<std::vector<std::uint8_t>> answer;
    std::string event;  // the text of the event the server logs
};

TEST_F(Protocol, HandshakeTable) {
    const std::vector<HandshakeCase> cases{
        {{'m', 'm', 'v', 'e', 'r', 1, 1, 0}, {{'m', 'm', 'v', 'n', 'a', 1, 0, 0}},
         "err=Invalid version Version { 1.1.0 }, latest available Version { 1.0.0 }"},
        {{'m', 'm', 'v', 'e', 'r', 2, 0, 0}, {{'m', 'm', 'v', 'n', 'a', 1, 0, 0}},
         "err=Invalid version Version { 2.0.0 }, latest available Version { 1.0.0 }"},
        {{'m', 'm', 'v', 'e', 'r', 0, 9, 9}, {{'m', 'm', 'v', 'n', 'a', 1, 0, 0}},
         "err=Invalid version Version { 0.9.9 }, latest available Version { 1.0.0 }"},
        {{'m', 'm', 'v', 'a', 'c', 1, 0, 0}, std::nullopt,
         "err=Invalid command VerAck (mmvac: [109, 109, 118, 97, 99]), expected VER ('mmver') command Version { 1.0.0 }"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, "err=Version error: Invalid command: [0, 0, 0, 0, 0]"},
        {{'m', 'm', 'v', 'e'}, std::nullopt, "err=Version error: IO error: early eof"},
        {{'m', 'm', 'v', 'e', 'r', 1, 0}, std::nullopt, "err=Version error: IO error: unexpected end of file"},
    };
    // A client that connects and says nothing holds up no one.
    Client silent(env.socket_path());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        Client client(env.socket_path());
        client.send_bytes(c.offer);
        if (c.offer.size() < 8) ::shutdown(client.fd(), SHUT_WR);
        if (c.answer) {
            EXPECT_EQ(client.read_bytes(8), c.answer);
        }
        EXPECT_TRUE(client.wait_closed());
        EXPECT_TRUE(program.wait_for_log("ERROR mediahold::server: Error exchanging versions on connection "
                                         "initialization. " + c.event)) << program.log();
    }

    // Any patch of 1.0 is accepted, answered with 1.0.0.
    Client client(env.socket_path());
    client.send_offer(1, 0, 7);
    const std::vector<std::uint8_t> accepted{'m', 'm', 'v', 'a', 'c', 1, 0, 0};
    EXPECT_EQ(client.read_bytes(8), accepted);
    EXPECT_TRUE(program.wait_for_log("INFO mediahold::server: New connection accepted. version=Version { 1.0.0 }"));
    EXPECT_TRUE(client.start(env.make_show("show").string()));
}

TEST_F(Protocol, FirstRequestRules) {
    const fs::path show = env.make_show("show");
    auto client = connect();

    client->send_request("p1", ping(1));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(header_id(*reply), "p1");
    EXPECT_EQ(error_text(*reply), "Invalid request: First request must be SelectShowDirectory");
    EXPECT_EQ(std::get<hw::ErrorReply>(*reply->result).code, 500);
    EXPECT_TRUE(program.wait_for_log("INFO mediahold::connection::v1::connection: Connecttion initialization "
                                     "attempt failed, error sent to client"));

    // An envelope with a header but no request.
    hw::RequestEnvelope empty;
    empty.header = hw::Header{"e1"};
    hw::ClientMessage message;
    message.payload = empty;
    client->send_packet(proto::testing::encode_client_message(message));
    reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(header_id(*reply), "e1");
    EXPECT_EQ(error_text(*reply), "Request is empty");

    // Still not initialised: Start is taken now, but not a second time.
    ASSERT_TRUE(client->start(show.string()));
    hw::Start again;
    again.show_directory = show.string();
    client->send_request("s2", again);
    reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_text(*reply), "Invalid request: Start can't be called second time");

    client->send_request("", ping(-7));
    reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(header_id(*reply), "");
    ASSERT_EQ(reply_kind(*reply), 6);
    EXPECT_EQ(std::get<hw::Pong>(*std::get<hw::Reply>(*reply->result).kind).id, -7);

    // A show directory that cannot be opened leaves the connection uninitialised.
    auto other = connect();
    EXPECT_FALSE(other->start((env.root() / "no-such-show").string()));
    other->send_request("p", ping(2));
    reply = other->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_text(*reply), "Invalid request: First request must be SelectShowDirectory");
}

TEST_F(Protocol, MalformedPacketsAreLoggedAndTheConnectionGoesOn) {
    auto client = started(env.make_show("show"));
    struct Case {
        std::vector<std::uint8_t> payload;
        std::string error;
    };
    const std::vector<Case> cases{
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "err=Protobuf decode error: "},
        {{}, "err=Payload is empty"},
        {{0x0A, 0x00}, "err=Header is empty"},
        // The largest packet a reader takes: read in full, then refused by the decoder.
        {std::vector<std::uint8_t>(holdkit::pipes::MAX_PACKET_SIZE, 0), "err=Protobuf decode error: "},
    };
    std::size_t logged = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].error);
        client->send_packet(cases[i].payload);
        client->send_request("after" + std::to_string(i), ping(static_cast<int>(i)));
        // No reply for the bad packet: the next thing written is the Pong.
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(header_id(*reply), "after" + std::to_string(i));
        EXPECT_TRUE(program.wait_for_log("ERROR mediahold::connection::v1::connection: Error processing request. " +
                                             cases[i].error,
                                         cases[i].error == cases[0].error ? ++logged : 1));
    }

    // One byte over the limit ends the reading.
    client->send_bytes({0x01, 0x00, 0x10, 0, 0, 0, 0, 0});
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(program.wait_for_log("INFO mediahold::connection::v1::connection: Connection closed due to error. "
                                     "err=Size is suspiciously big: 1048577. Limit is 1048576 bytes"));
    EXPECT_TRUE(program.wait_for_log("Stopped serving connection"));
}

TEST_F(Protocol, UuidAndTransformationErrors) {
    const fs::path show = env.make_show("show");
    auto client = started(show);
    const fs::path media = clip(show, "clip.mp4");

    struct Case {
        hw::RequestEnvelope::Request request;
        std::string error;
    };
    hw::ApplyTransformation bad_apply;
    bad_apply.uuid = "not-a-uuid";
    hw::ApplyTransformation bare_apply;
    bare_apply.uuid = kUuidA;
    hw::RemoveMediaReferences remove;
    remove.uuid = {kUuidA, "6f9619ff-8b86-4d01-b42d-00c04fc964fz"};
    remove.purge_asset = true;
    hw::DuplicateMediaReference duplicate;
    duplicate.source_uuid = kUuidA;
    duplicate.dest_uuid = "{6f9619ff-8b86-4d01-b42d}";
    const std::vector<Case> cases{
        {add("", media), "Uuid error: invalid length: expected length 32 for simple format, found 0"},
        {bad_apply, "Uuid error: "},
        {bare_apply, "Invalid request: Transformation is required"},
        {remove, "Uuid error: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                 "[0-9a-fA-F-], found `z` at 36"},
        {duplicate, "Uuid error: invalid group count: expected 5, found 4"},
    };

    // Upper case is accepted.
    std::string upper = kUuidA;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    client->send_request("add", add(upper, media));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_kind(*reply), 2) << error_text(*reply);
    ASSERT_TRUE(client->wait_status(kUuidA, is_ready));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        client->send_request(std::to_string(i), cases[i].request);
        reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(header_id(*reply), std::to_string(i));
        EXPECT_EQ(error_text(*reply).substr(0, cases[i].error.size()), cases[i].error);
    }
    // The remove with a bad second uuid removed nothing.
    auto other = connect();
    auto listed = other->start(show.string());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().uuid, kUuidA);
}

TEST_F(Protocol, RepliesComeBeforeTheNotificationsTheirRequestCaused) {
    const fs::path show = env.make_show("show");
    auto client = started(show);
    const fs::path media = clip(show, "clip.mp4");

    client->send_request("a", add(kUuidA, media));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_kind(*reply), 2);
    auto ready = client->wait_status(kUuidA, is_ready);
    ASSERT_TRUE(ready);
    const auto& info = std::get<hw::SnapshotReady>(*ready->state);
    ASSERT_TRUE(info.media_info);
    EXPECT_EQ(info.media_info->width, 640u);
    ASSERT_TRUE(info.snapshot);
    EXPECT_TRUE(fs::exists(info.snapshot->path));

    // A second reference to the same media: its status is posted before the reply is sent, and
    // still comes after the reply.
    client->send_request("b", add(kUuidB, media));
    // (The folder watch may still report the new file and post statuses of the first reference.)
    std::optional<hw::ServerMessage> message;
    for (;;) {
        message = client->read_message();
        ASSERT_TRUE(message && message->payload);
        const auto* notification = std::get_if<hw::Notification>(&*message->payload);
        if (!notification || !notification->status || notification->status->uuid == kUuidB) break;
    }
    ASSERT_TRUE(std::holds_alternative<hw::ReplyEnvelope>(*message->payload));
    EXPECT_EQ(header_id(std::get<hw::ReplyEnvelope>(*message->payload)), "b");
    // The status was queued before the reply went out, so it comes before the answer to any request
    // sent after the reply.
    client->send_request("p", ping(1));
    bool announced = false;
    for (;;) {
        message = client->read_message();
        ASSERT_TRUE(message && message->payload);
        if (const auto* reply = std::get_if<hw::ReplyEnvelope>(&*message->payload)) {
            EXPECT_EQ(header_id(*reply), "p");
            break;
        }
        const auto& status = std::get<hw::Notification>(*message->payload).status;
        if (status && status->uuid == kUuidB && is_ready(*status)) announced = true;
    }
    EXPECT_TRUE(announced);
}

TEST_F(Protocol, PipelinedRequestsAreHandledInArrivalOrder) {
    const fs::path show = env.make_show("show");
    auto client = started(show);
    hw::RemoveMediaReferences remove;
    remove.uuid = {kUuidA};

    std::vector<std::uint8_t> bytes;
    auto append = [&](const std::string& id, hw::RequestEnvelope::Request request) {
        auto packet = Client::packet(proto::testing::encode_request(id, std::move(request)));
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    };
    append("1", add(kUuidA, clip(show, "a.mp4")));
    append("2", add(kUuidB, clip(show, "b.mp4")));
    append("3", remove);
    append("4", ping(4));
    client->send_bytes(bytes);

    for (const char* id : {"1", "2", "3", "4"}) {
        auto reply = client->read_reply();
        ASSERT_TRUE(reply) << program.log();
        EXPECT_EQ(header_id(*reply), id);
        EXPECT_EQ(error_text(*reply), "");
    }
    auto other = connect();
    auto listed = other->start(show.string());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().uuid, kUuidB);
}

// Bytes of ours that the server has not read yet.
int unread_by_server(int fd) {
    int queued = 0;
    EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &queued), 0) << std::strerror(errno);
    return queued;
}

TEST_F(Protocol, AFloodingClientIsPushedBackAndLeavingMidRequestIsLogged) {
    auto client = started(env.make_show("show"));
    // Its round trips make the server turn its loop while we watch the flooding socket.
    auto witness = started(env.root() / "show");
    ASSERT_EQ(::fcntl(client->fd(), F_SETFL, O_NONBLOCK), 0);
    const auto packet = Client::packet(proto::testing::encode_request("flood", ping(1)));

    // Send without reading any reply. Once the replies fill the socket the server's writer waits,
    // its reader stops at the pending bound, and the kernel stops taking our packets. Until then
    // the server can take no more than the two sockets' buffers and the requests it holds; a
    // server that read on regardless would take anything.
    int send_buffer = 0;
    socklen_t option_size = sizeof(send_buffer);
    ASSERT_EQ(::getsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, &option_size), 0);
    const std::size_t most = 4 * static_cast<std::size_t>(send_buffer) + 64 * packet.size() + (std::size_t{1} << 20);
    std::size_t sent = 0, sent_bytes = 0;
    int round_trips = 0;
    for (std::size_t offset = 0;;) {
        const ssize_t n = ::send(client->fd(), packet.data() + offset, packet.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            sent_bytes += static_cast<std::size_t>(n);
            if (offset == packet.size()) {
                offset = 0;
                ++sent;
            }
            ASSERT_LE(sent_bytes, most) << "the server never pushed back";
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        // Our socket is full. The server has stopped reading it once what it left unread stays as
        // it is while the server answers another client.
        const int unread = unread_by_server(client->fd());
        witness->send_request("w", ping(++round_trips));
        auto pong = witness->read_reply();
        ASSERT_TRUE(pong && reply_kind(*pong) == 6);
        if (unread_by_server(client->fd()) == unread) break;
    }
    ASSERT_GT(sent, 0u);

    // Leave while requests are still waiting to be answered: they are dropped, not answered into a
    // closed socket, and the end is logged.
    client->close();
    ASSERT_TRUE(program.wait_for_log("Stopped serving connection")) << program.log();
    const std::string log = program.log();
    const auto closed = find_line(log, "Connection closed due to error. err=");
    ASSERT_TRUE(closed) << log;
    EXPECT_TRUE(find_line(log, "Stopped serving connection", *closed)) << log;

    // The server goes on serving others.
    auto other = started(env.root() / "show");
    other->send_request("p", ping(9));
    auto reply = other->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_kind(*reply), 6);
}

TEST_F(Protocol, ChangeShowDirectory) {
    const fs::path first = env.make_show("first");
    const fs::path second = env.make_show("second");
    auto mover = started(first);
    auto neighbour = started(first);
    int next = 0;

    // Whether `mover` hears of a new reference that `neighbour` adds to the first show: a status
    // posted to it comes before the reply to a Ping sent after the status reached `neighbour`.
    auto mover_hears_first = [&]() {
        const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(++next);
        neighbour->send_request("n", add(uuid, clip(first, "clip" + std::to_string(next) + ".mp4")));
        EXPECT_EQ(reply_kind(*neighbour->read_reply()), 2);
        EXPECT_TRUE(neighbour->wait_status(uuid, is_ready));
        mover->send_request("p", ping(next));
        auto reply = mover->read_reply();
        EXPECT_TRUE(reply && reply_kind(*reply) == 6);
        bool heard = false;
        for (const auto& status : mover->notifications) heard = heard || status.uuid == uuid;
        mover->notifications.clear();
        return heard;
    };
    auto change = [&](const fs::path& path) {
        hw::ChangeShowDirectory request;
        request.path = path.string();
        mover->send_request("c", request);
        return mover->read_reply();
    };

    ASSERT_TRUE(mover_hears_first());

    // A folder that cannot be a workspace: an error, and the current workspace stays.
    auto reply = change(env.root() / "missing");
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_text(*reply).rfind("Workspace error: ", 0), 0u) << error_text(*reply);
    EXPECT_TRUE(mover_hears_first());

    // The same folder: a fresh list, still one subscription.
    reply = change(first);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply_kind(*reply), 1) << error_text(*reply);
    EXPECT_EQ(std::get<hw::ChangeShowDirectoryReply>(*std::get<hw::Reply>(*reply->result).kind).references.size(), 2u);
    EXPECT_TRUE(mover_hears_first());

    // Another folder: its list, its statuses, and none of the old one's.
    reply = change(second);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply_kind(*reply), 1) << error_text(*reply);
    EXPECT_TRUE(std::get<hw::ChangeShowDirectoryReply>(*std::get<hw::Reply>(*reply->result).kind).references.empty());
    EXPECT_FALSE(mover_hears_first());
    mover->send_request("a", add(kUuidA, clip(second, "mine.mp4")));
    EXPECT_EQ(reply_kind(*mover->read_reply()), 2);
    EXPECT_TRUE(mover->wait_status(kUuidA, is_ready));
}

}  // namespace
}  // namespace mediahold::frontend::testing
