#pragma once
// Connection: serves one client after a successful handshake. A reader task takes the client's
// packets off the socket and posts them to the actor, which answers them one at a time in arrival
// order; while a request is answered no other message is taken, so a status notification that
// arrives meanwhile is written after that request's reply. All writing goes through the Writer.
//
// A request is handled until its reply is queued with the Writer; the connection then goes on
// taking notifications while the reply is written, so a client that stops reading cannot hold them
// up in the mailbox. The reader stops reading while kMaxPendingPackets packets wait to be answered
// or for their reply to be written, so a client that floods is pushed back by the kernel instead
// of growing the mailbox.

#include "actor/actor.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "proto/helper_workspace.hpp"
#include "workspace/workspace.hpp"
#include "writer.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace mediahold::connection::v1 {

inline constexpr std::size_t kMaxPendingPackets = 16;

// One packet's payload, read from the client.
struct IncomingPacket {
    holdkit::pipes::Payload payload;
};
// The reader stopped: the client closed the socket, or a read or the framing failed.
struct ReaderEnded {
    holdkit::IoError error;
};

class PendingPackets;

class Connection {
public:
    using Address = actor::Addr<Connection>;

    // Starts the Writer on the socket's write side, with room for `max_queued` bytes, and the
    // Connection with its reader on the read side.
    static Address create(asio::io_context& io, holdkit::platform::LocalSocket socket,
                          std::size_t max_queued = kMaxQueuedBytes);

    void started(actor::Context<Connection>& ctx);
    void stopped(actor::Context<Connection>& ctx);

    asio::awaitable<void> handle(IncomingPacket packet, actor::Context<Connection>& ctx);
    void handle(ReaderEnded ended, actor::Context<Connection>& ctx);
    void handle(helper::workspace::ReferenceStatus status, actor::Context<Connection>& ctx);

private:
    Connection(std::shared_ptr<holdkit::platform::LocalSocket> socket, std::shared_ptr<Writer> writer);
    // Queues the reply; what becomes of it is logged once it is written or lost.
    void send_reply(const helper::workspace::ServerMessage& reply, bool refused_first_request,
                    actor::Context<Connection>& ctx);

    std::shared_ptr<holdkit::platform::LocalSocket> socket_;  // handed to the reader at start
    std::shared_ptr<PendingPackets> pending_;
    std::shared_ptr<Writer> writer_;
    std::optional<workspace::Workspace::Address> workspace_;  // set once a Start succeeded
};

}  // namespace mediahold::connection::v1
