#include "connection/v1/connection.hpp"

#include "connection/v1/handlers.hpp"
#include "connection/v1/packet_reader.hpp"
#include "holdkit/logging/event.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace mediahold::connection::v1 {

namespace hw = helper::workspace;
using holdkit::log::display;
using holdkit::log::value;

namespace {
constexpr std::string_view kTarget = "mediahold::connection::v1::connection";
}  // namespace

// Packets read but not yet answered, shared by the reader and the actor on the loop thread.
class PendingPackets {
public:
    explicit PendingPackets(const asio::any_io_executor& executor) : wake_(executor) {}

    // Returns once fewer than kMaxPendingPackets wait.
    asio::awaitable<void> wait_for_room() {
        while (count_ >= kMaxPendingPackets) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }
    void added() { ++count_; }
    void taken() {
        if (count_ > 0) --count_;
        wake_.cancel();
    }

private:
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
            ReaderEnded ended{std::move(packet).error()};
            connection->tell(std::move(ended));
            co_return;
        }
        const std::size_t byte_count = packet->size();
        HOLD_TRACE(kTarget, "Connection v1 received bytes", value("byte_count", byte_count));
        pending->added();
        IncomingPacket incoming{std::move(*packet)};
        connection->tell(std::move(incoming));
    }
}

void log_request_error(const ConnectionError& error) {
    HOLD_ERROR(kTarget, "Error processing request.", display("err", error.display()));
}

asio::awaitable<void> send_notification(asio::awaitable<actor::Answer<OutgoingPacket::Reply>> written) {
    auto answer = co_await std::move(written);
    std::optional<ConnectionError> error;
    if (!answer) {
        error.emplace(connection_error::Actor{answer.error()});
    } else if (!*answer) {
        error.emplace(connection_error::Io{std::move(*answer).error()});
    }
    if (error) HOLD_ERROR(kTarget, "Error sending notification.", display("err", error->display()));
}

}  // namespace

Connection::Connection(std::shared_ptr<holdkit::platform::LocalSocket> socket, PacketRecipient writer)
    : socket_(std::move(socket)),
      pending_(std::make_shared<PendingPackets>(socket_->get_executor())),
      writer_(std::move(writer)) {}

Connection::Address Connection::create(asio::io_context& io, holdkit::platform::LocalSocket socket) {
    auto shared = std::make_shared<holdkit::platform::LocalSocket>(std::move(socket));
    actor::Addr<Writer> writer = Writer::start(io, shared);
    return actor::spawn(io, Connection(std::move(shared), writer.recipient<OutgoingPacket>()));
}

void Connection::started(actor::Context<Connection>& ctx) {
    HOLD_INFO(kTarget, "Started serving connection");
    ctx.spawn(read_packets(std::move(socket_), pending_, ctx.weak_address()));
}

void Connection::stopped(actor::Context<Connection>&) { HOLD_INFO(kTarget, "Stopped serving connection"); }

asio::awaitable<void> Connection::handle(IncomingPacket packet, actor::Context<Connection>& ctx) {
    pending_->taken();
    Incoming incoming = decode_request(packet.payload);
    StatusSelf self = ctx.weak_recipient<hw::ReferenceStatus>();

    if (!workspace_) {
        PacketRecipient writer = writer_;
        auto outcome = co_await handle_first_request(ctx.io(), std::move(incoming), std::move(writer), std::move(self));
        if (!outcome) {
            log_request_error(outcome.error());
        } else if (*outcome) {
            workspace_ = std::move(**outcome);
        } else {
            HOLD_INFO(kTarget, "Connecttion initialization attempt failed, error sent to client");
        }
        co_return;
    }

    workspace::Workspace::Address current = *workspace_;
    auto outcome = co_await handle_request(ctx.io(), std::move(incoming), std::move(current), std::move(self));
    if (!outcome) {
        log_request_error(outcome.error());
        co_return;
    }
    if (outcome->new_workspace) workspace_ = std::move(*outcome->new_workspace);
    auto sent = co_await send_message(writer_, outcome->reply);
    if (!sent) log_request_error(sent.error());
}

void Connection::handle(ReaderEnded ended, actor::Context<Connection>&) {
    HOLD_INFO(kTarget, "Connection closed due to error.", display("err", ended.error.display()));
    HOLD_DEBUG(kTarget, "Finished handling connection v1");
}

void Connection::handle(hw::ReferenceStatus status, actor::Context<Connection>& ctx) {
    hw::Notification notification;
    notification.status = std::move(status);
    hw::ServerMessage message;
    message.payload = std::move(notification);
    OutgoingPacket packet;
    packet.bytes = hw::encode_server_message(message);
    // Queued with the writer now, so notifications go out in the order they were taken.
    ctx.spawn(send_notification(writer_.ask(std::move(packet))));
}

}  // namespace mediahold::connection::v1
