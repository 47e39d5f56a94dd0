/*
 * A reader coroutine pulls packets off the socket and tells them to the actor. The actor decodes
 * each one, runs the first-request or later-request handler, and queues the encoded reply with the
 * shared Writer; a spawned task then awaits that write. PendingPackets counts packets from read to
 * written reply, so the reader pauses at kMaxPendingPackets and reports its end only once the
 * count is zero. Status notifications bypass the count and go straight to the Writer.
 */
#include "connection/v1/connection.hpp"

#include "connection/v1/handlers.hpp"
#include "connection/v1/packet_reader.hpp"
#include "holdkit/logging/event.hpp"
#include "memory/idle_trim.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

namespace mediahold::connection::v1 {

namespace hw = helper::workspace;
using holdkit::log::display;
using holdkit::log::value;

namespace {
constexpr std::string_view kTarget = "mediahold::connection::v1::connection";
}  // namespace

// Packets read whose reply is not yet written (or that turned out to need none), shared by the
// reader, the actor and its reply tasks on the loop thread.
class PendingPackets {
public:
    // The timer is parked at the far future so it never fires by itself; waiters wake only through
    // the cancel in answered().
    explicit PendingPackets(const asio::any_io_executor& executor) : wake_(executor) {
        wake_.expires_at(asio::steady_timer::time_point::max());
    }

    // Returns once fewer than kMaxPendingPackets wait.
    asio::awaitable<void> wait_for_room() { return wait_below(kMaxPendingPackets); }
    // Returns once every packet read is answered.
    asio::awaitable<void> wait_until_answered() { return wait_below(1); }
    void added() { ++count_; }
    // The count never drops below zero. The cancel wakes every waiter, and each one re-checks its
    // own limit in wait_below's loop.
    void answered() {
        if (count_ > 0) --count_;
        wake_.cancel();
    }

private:
    // It loops because a cancel wakes all waiters. With 16 pending, one answer lets wait_for_room
    // return (15 < 16), while wait_until_answered sleeps again until the count is 0. as_tuple
    // keeps the cancelled wait from throwing.
    asio::awaitable<void> wait_below(std::size_t limit) {
        while (count_ >= limit) co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    std::size_t count_ = 0;
    asio::steady_timer wake_;
};

namespace {

asio::awaitable<void> read_packets(std::shared_ptr<holdkit::platform::LocalSocket> socket,
                                   std::shared_ptr<PendingPackets> pending, actor::WeakAddr<Connection> self) {
    HOLD_DEBUG(kTarget, "Started handling connection v1");
    PacketReader<holdkit::platform::LocalSocket> reader(std::move(socket));
    // Held while the reader runs: a connection whose client may still send does not stop.
    auto connection = self.upgrade();
    if (!connection) co_return;
    for (;;) {
        co_await pending->wait_for_room();
        auto packet = co_await reader.next();
        if (!packet) {
            // After the outcome of every request read, so that a failed reply is logged first.
            co_await pending->wait_until_answered();
            ReaderEnded ended{std::move(packet).error()};
            connection->tell(std::move(ended));
            co_return;
        }
        const std::size_t byte_count = packet->size();
        HOLD_TRACE(kTarget, "Connection v1 received bytes", value("byte_count", byte_count));
        // Counted before the tell, so this packet's added() always comes before the answered()
        // that releases it.
        pending->added();
        IncomingPacket incoming{std::move(*packet)};
        connection->tell(std::move(incoming));
    }
}

void log_request_error(const ConnectionError& error) {
    HOLD_ERROR(kTarget, "Error processing request.", display("err", error.display()));
}

// The reply's write failed: logged unless the connection already reported its writer's failure.
void log_reply_lost(Writer& writer, holdkit::IoError error) {
    if (writer.claim_failure_report()) log_request_error(ConnectionError{connection_error::Io{std::move(error)}});
}

// It runs as its own task so the actor can take further messages while the reply is written. The
// packet's slot is released here whether the write succeeded or failed.
asio::awaitable<void> finish_reply(std::shared_ptr<Writer> writer, Writer::Ticket ticket,
                                   std::shared_ptr<PendingPackets> pending, bool refused_first_request) {
    auto written = co_await writer->written(ticket);
    if (!written) {
        log_reply_lost(*writer, std::move(written).error());
    } else if (refused_first_request) {
        HOLD_INFO(kTarget, "Connecttion initialization attempt failed, error sent to client");
    }
    pending->answered();
}

// The client's process, which names the connection in the log; 0 when the socket cannot tell.
long client_pid(holdkit::platform::LocalSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    return credentials.pid;
}

// The overflow report captures the pid by value, so it is still there for the log after the socket
// has gone to the reader.
Writer::Reports writer_reports(long pid) {
    Writer::Reports reports;
    reports.notifications_lost = [](const holdkit::IoError& error) {
        HOLD_ERROR(kTarget, "Error sending notification.",
                   display("err", ConnectionError{connection_error::Io{error}}.display()));
    };
    reports.overflowed = [pid](std::size_t queued) {
        HOLD_ERROR(kTarget, "Closing connection: its client does not read what is sent to it.",
                   value("client_pid", pid), value("queued_bytes", queued));
    };
    return reports;
}

}  // namespace

Connection::Connection(std::shared_ptr<holdkit::platform::LocalSocket> socket, std::shared_ptr<Writer> writer)
    : socket_(std::move(socket)),
      pending_(std::make_shared<PendingPackets>(socket_->get_executor())),
      writer_(std::move(writer)) {}

// The socket is shared: the Writer keeps it for writing, and the Connection keeps it only until
// started() hands it to the reader.
Connection::Address Connection::create(asio::io_context& io, holdkit::platform::LocalSocket socket,
                                       std::size_t max_queued) {
    auto shared = std::make_shared<holdkit::platform::LocalSocket>(std::move(socket));
    auto writer = Writer::start(shared, writer_reports(client_pid(*shared)), max_queued);
    return actor::spawn(io, Connection(std::move(shared), std::move(writer)));
}

void Connection::started(actor::Context<Connection>& ctx) {
    HOLD_INFO(kTarget, "Started serving connection");
    // After this move the actor holds no socket handle of its own; only the reader and the Writer
    // do.
    ctx.spawn(read_packets(std::move(socket_), pending_, ctx.weak_address()));
}

void Connection::stopped(actor::Context<Connection>& ctx) {
    HOLD_INFO(kTarget, "Stopped serving connection");
    memory::note_work_ended(ctx.io().get_executor());
}

asio::awaitable<void> Connection::handle(IncomingPacket packet, actor::Context<Connection>& ctx) {
    Incoming incoming = decode_request(packet.payload);
    StatusSelf self = ctx.weak_recipient<hw::ReferenceStatus>();
    // With no workspace yet, the request goes to handle_first_request; every later one goes to
    // handle_request with the stored address.
    const bool first = !workspace_;
    asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> handling =
        first ? handle_first_request(ctx.io(), std::move(incoming), std::move(self))
              : handle_request(ctx.io(), std::move(incoming), *workspace_, std::move(self));
    auto outcome = co_await std::move(handling);
    // A failed handling sends no reply, so the packet's slot is released here. Otherwise
    // send_reply or finish_reply releases it.
    if (!outcome) {
        log_request_error(outcome.error());
        pending_->answered();
        co_return;
    }
    // A first request that yields no workspace was refused. Its reply still goes out and is logged
    // as a failed initialization once written. workspace_ stays empty, so the next request is
    // again treated as a first one.
    const bool refused = first && !outcome->new_workspace;
    if (outcome->new_workspace) workspace_ = std::move(*outcome->new_workspace);
    send_reply(outcome->reply, refused, ctx);
}

void Connection::send_reply(const hw::ServerMessage& reply, bool refused_first_request,
                            actor::Context<Connection>& ctx) {
    auto ticket = writer_->queue_reply(hw::encode_server_message(reply));
    // When queuing fails at once, the loss is logged and the slot released here, and no reply task
    // is spawned.
    if (!ticket) {
        log_reply_lost(*writer_, std::move(ticket).error());
        pending_->answered();
        return;
    }
    ctx.spawn(finish_reply(writer_, *ticket, pending_, refused_first_request));
}

// Only logs: by now the reader has returned, after every packet it counted was answered.
void Connection::handle(ReaderEnded ended, actor::Context<Connection>&) {
    HOLD_INFO(kTarget, "Connection closed due to error.", display("err", ended.error.display()));
    HOLD_DEBUG(kTarget, "Finished handling connection v1");
}

// Notifications are not counted in PendingPackets and get no ticket; nothing here waits for them
// to be written.
void Connection::handle(hw::ReferenceStatus status, actor::Context<Connection>&) {
    hw::Notification notification;
    notification.status = std::move(status);
    hw::ServerMessage message;
    message.payload = std::move(notification);
    writer_->post_notification(hw::encode_server_message(message));
}

}  // namespace mediahold::connection::v1
