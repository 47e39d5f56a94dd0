#pragma once
// Connection: serves one client after a successful handshake. A reader task takes the client's
// packets off the socket, decodes each and posts it to the actor, which answers it; while a request
// is answered no other message is taken, so a status notification that arrives meanwhile is written
// after that request's reply. All writing goes through the Writer.
//
// A request is handled until its reply is queued with the Writer; the connection then goes on
// taking notifications while the reply is written, so a client that stops reading cannot hold them
// up in the mailbox. The reader hands over one request at a time, the next once the one before is
// handled and no more than the bound waits to be written: a client that asks without reading is
// pushed back by the kernel instead of growing the program. A long list is made only in its turn of
// the shared budget (send_budget.hpp); it waits alone, after its workspace is open.
// Once the client has hung up, or the Writer has closed the connection for a client that fell
// behind, what that client asked for and is not yet handled is dropped, a waiting list included.

#include "actor/actor.hpp"
#include "frontend/connection/v1/handlers.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "proto/helper_workspace.hpp"
#include "frontend/send_budget.hpp"
#include "workspace/workspace.hpp"
#include "frontend/writer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mediahold::connection::v1 {

class PendingRequests;
class HangUpWatch;

// One request read from the client, decoded, or why its packet is none. Once it is gone the
// request counts as handled, and the reader may hand over the next.
struct IncomingRequest {
    Incoming incoming;
    std::shared_ptr<PendingRequests> pending;

    IncomingRequest(Incoming incoming, std::shared_ptr<PendingRequests> pending);
    IncomingRequest(IncomingRequest&&) = default;
    IncomingRequest& operator=(IncomingRequest&&) = delete;
    ~IncomingRequest();
};
// The reader stopped: the client closed the socket or hung up, a read or the framing failed, or the
// Writer closed the connection.
struct ReaderEnded {
    holdkit::IoError error;
};

class Connection {
public:
    using Address = actor::Addr<Connection>;

    // Starts the Writer on the socket's write side, counted against `budget`, and the Connection
    // with its reader on the read side.
    static Address create(asio::io_context& io, holdkit::platform::LocalSocket socket,
                          std::shared_ptr<SendBudget> budget);

    void started(actor::Context<Connection>& ctx);
    void stopped(actor::Context<Connection>& ctx);

    asio::awaitable<void> handle(IncomingRequest request, actor::Context<Connection>& ctx);
    void handle(ReaderEnded ended, actor::Context<Connection>& ctx);
    void handle(helper::workspace::ReferenceStatus status, actor::Context<Connection>& ctx);

private:
    Connection(std::shared_ptr<holdkit::platform::LocalSocket> socket, std::shared_ptr<Writer> writer);
    // Queues the encoded reply; what becomes of it is logged once it is written or lost.
    void send_reply(std::vector<std::uint8_t> reply, bool refused_first_request, actor::Context<Connection>& ctx);
    // Waits for the turn to make the list of a workspace when it is long, held in list_turn_ until
    // the list is queued; false when the client has gone.
    asio::awaitable<bool> turn_for_list(const workspace::Workspace::Address& workspace);
    bool client_gone() const;

    std::shared_ptr<holdkit::platform::LocalSocket> socket_;  // the reader's from the start on
    std::shared_ptr<PendingRequests> pending_;
    std::shared_ptr<Writer> writer_;
    std::shared_ptr<HangUpWatch> hang_up_;
    std::optional<SendBudget::Turn> list_turn_;
    std::optional<workspace::Workspace::Address> workspace_;  // set once a Start succeeded
};

}  // namespace mediahold::connection::v1
