#include "frontend/connection/v1/connection.hpp"

#include "blocking/pool.hpp"
#include "frontend/connection/v1/handlers.hpp"
#include "frontend/connection/v1/packet_reader.hpp"
#include "holdkit/logging/event.hpp"
#include "memory/idle_trim.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

namespace mediahold::connection::v1 {

namespace hw = helper::workspace;
using holdkit::log::display;
using holdkit::log::value;

namespace {
constexpr std::string_view kTarget = "mediahold::connection::v1::connection";
}  // namespace

// Whether the request handed to the actor is handled and how many replies wait to be written,
// shared by the reader, the actor and its reply tasks on the loop thread.
class PendingRequests {
public:
    explicit PendingRequests(const asio::any_io_executor& executor) : wake_(executor) {
        wake_.expires_at(asio::steady_timer::time_point::max());
    }

    void handed_over() { in_hand_ = true; }
    void handled() {
        in_hand_ = false;
        wake_.cancel();
    }
    void reply_queued() { ++replies_; }
    void reply_done() {
        --replies_;
        wake_.cancel();
    }

    asio::awaitable<void> wait_until_handled() {
        while (in_hand_) co_await wait();
    }
    // Returns once every request read is handled and its reply written or lost.
    asio::awaitable<void> wait_until_answered() {
        while (in_hand_ || replies_ > 0) co_await wait();
    }

private:
    asio::awaitable<void> wait() {
        co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    bool in_hand_ = false;
    std::size_t replies_ = 0;
    asio::steady_timer wake_;
};

IncomingRequest::IncomingRequest(Incoming incoming, std::shared_ptr<PendingRequests> pending)
    : incoming(std::move(incoming)), pending(std::move(pending)) {}

// Whether the client has hung up, seen without reading: once it closed its end the socket reports
// a hang-up, though requests it sent before may still wait to be read. A watch tells of the
// hang-up when it comes, for a list that waits for its turn meanwhile.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
public:
    explicit HangUpWatch(std::shared_ptr<holdkit::platform::LocalSocket> socket) : socket_(std::move(socket)) {}

    bool hung_up() const {
        pollfd polled{socket_->native_handle(), POLLRDHUP, 0};
        return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    // Calls `woken` once the client hangs up or the socket closes; the last one given is called.
    void watch(std::function<void()> woken) {
        woken_ = std::move(woken);
        if (watching_) return;
        watching_ = true;
        // Only a hang-up or an error ends this wait on a local socket.
        socket_->async_wait(asio::socket_base::wait_error, [weak = weak_from_this()](std::error_code) {
            auto self = weak.lock();
            if (!self) return;
            self->watching_ = false;
            if (self->woken_) std::exchange(self->woken_, nullptr)();
        });
    }

private:
    std::shared_ptr<holdkit::platform::LocalSocket> socket_;
    std::function<void()> woken_;
    bool watching_ = false;
};

IncomingRequest::~IncomingRequest() {
    if (pending) pending->handled();
}

namespace {

using LocalSocket = holdkit::platform::LocalSocket;

// The client's next request; or the reading error, or the Writer's once it closed the connection,
// or a broken pipe once the client hung up: what the client asked for is then dropped.
asio::awaitable<holdkit::Result<IncomingRequest, holdkit::IoError>> next_request(
    PacketReader<LocalSocket>& reader, Writer& writer, const HangUpWatch& hang_up,
    const std::shared_ptr<PendingRequests>& pending) {
    using holdkit::Err;
    if (writer.closed()) co_return Err{*writer.failure()};
    auto packet = co_await reader.next();
    if (writer.closed()) co_return Err{*writer.failure()};
    if (!packet) co_return Err{std::move(packet).error()};
    if (hang_up.hung_up()) co_return Err{holdkit::IoError::from_os(EPIPE)};
    const std::size_t byte_count = packet->size();
    HOLD_TRACE(kTarget, "Connection v1 received bytes", value("byte_count", byte_count));
    pending->handed_over();
    co_return IncomingRequest(decode_request(*packet), pending);
}

asio::awaitable<void> read_requests(std::shared_ptr<LocalSocket> socket, std::shared_ptr<Writer> writer,
                                    std::shared_ptr<HangUpWatch> hang_up, std::shared_ptr<PendingRequests> pending,
                                    actor::WeakAddr<Connection> self) {
    HOLD_DEBUG(kTarget, "Started handling connection v1");
    PacketReader<LocalSocket> reader(std::move(socket));
    // Held while the reader runs: a connection whose client may still send does not stop.
    auto connection = self.upgrade();
    if (!connection) co_return;
    for (;;) {
        // One request at a time, and none while more than the bound waits for the client.
        co_await pending->wait_until_handled();
        co_await writer->wait_for_room();
        auto request = co_await next_request(reader, *writer, *hang_up, pending);
        if (!request) {
            // After the outcome of every request read, so that a failed reply is logged first.
            co_await pending->wait_until_answered();
            ReaderEnded ended{std::move(request).error()};
            connection->tell(std::move(ended));
            co_return;
        }
        connection->tell(std::move(*request));
    }
}

void log_request_error(const ConnectionError& error) {
    HOLD_ERROR(kTarget, "Error processing request.", display("err", error.display()));
}

// A list of no more references than this is made without a turn of the shared total: even of the
// longest paths it is a few hundred kilobytes, like a burst of other replies.
constexpr std::size_t kListedFreely = 64;

// A list of more references than this is encoded on the blocking pool: tens of megabytes would
// hold up the loop, and every other client with it, for the better part of a second.
constexpr std::size_t kListedOnTheLoop = 1000;

std::size_t listed_references(const hw::ServerMessage& message) {
    const auto* envelope = message.payload ? std::get_if<hw::ReplyEnvelope>(&*message.payload) : nullptr;
    const auto* reply = envelope && envelope->result ? std::get_if<hw::Reply>(&*envelope->result) : nullptr;
    if (!reply || !reply->kind) return 0;
    if (const auto* start = std::get_if<hw::StartReply>(&*reply->kind)) return start->references.size();
    if (const auto* change = std::get_if<hw::ChangeShowDirectoryReply>(&*reply->kind)) return change->references.size();
    return 0;
}

// The reply's bytes; a large list is encoded, and let go of, on the blocking pool.
asio::awaitable<holdkit::Result<std::vector<std::uint8_t>, holdkit::IoError>> encode_reply(hw::ServerMessage reply) {
    if (listed_references(reply) <= kListedOnTheLoop) co_return hw::encode_server_message(reply);
    auto encode = [message = std::move(reply)]() mutable {
        auto bytes = hw::encode_server_message(message);
        message = {};
        return bytes;
    };
    co_return co_await blocking::run(std::move(encode));
}

// The reply's write failed: logged unless the connection already reported its writer's failure.
void log_reply_lost(Writer& writer, holdkit::IoError error) {
    if (writer.claim_failure_report()) log_request_error(ConnectionError{connection_error::Io{std::move(error)}});
}

asio::awaitable<void> finish_reply(std::shared_ptr<Writer> writer, Writer::Ticket ticket,
                                   std::shared_ptr<PendingRequests> pending, bool refused_first_request) {
    auto written = co_await writer->written(ticket);
    if (!written) {
        log_reply_lost(*writer, std::move(written).error());
    } else if (refused_first_request) {
        HOLD_INFO(kTarget, "Connecttion initialization attempt failed, error sent to client");
    }
    pending->reply_done();
}

// The client's process, which names the connection in the log; 0 when the socket cannot tell.
long client_pid(holdkit::platform::LocalSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    return credentials.pid;
}

Writer::Reports writer_reports(long pid) {
    Writer::Reports reports;
    reports.notifications_lost = [](const holdkit::IoError& error) {
        HOLD_ERROR(kTarget, "Error sending notification.",
                   display("err", ConnectionError{connection_error::Io{error}}.display()));
    };
    reports.closed = [pid](Writer::Closing why, std::size_t queued) {
        if (why == Writer::Closing::Stalled) {
            HOLD_ERROR(kTarget, "Closing connection: its client does not read what is sent to it.",
                       value("client_pid", pid), value("queued_bytes", queued));
        } else {
            HOLD_ERROR(kTarget, "Closing connection: its client falls too far behind its statuses.",
                       value("client_pid", pid), value("queued_bytes", queued));
        }
    };
    return reports;
}

}  // namespace

Connection::Connection(std::shared_ptr<holdkit::platform::LocalSocket> socket, std::shared_ptr<Writer> writer)
    : socket_(std::move(socket)),
      pending_(std::make_shared<PendingRequests>(socket_->get_executor())),
      writer_(std::move(writer)),
      hang_up_(std::make_shared<HangUpWatch>(socket_)) {}

Connection::Address Connection::create(asio::io_context& io, holdkit::platform::LocalSocket socket,
                                       std::shared_ptr<SendBudget> budget) {
    auto shared = std::make_shared<holdkit::platform::LocalSocket>(std::move(socket));
    auto writer = Writer::start(shared, std::move(budget), writer_reports(client_pid(*shared)));
    return actor::spawn(io, Connection(std::move(shared), std::move(writer)));
}

void Connection::started(actor::Context<Connection>& ctx) {
    HOLD_INFO(kTarget, "Started serving connection");
    ctx.spawn(read_requests(socket_, writer_, hang_up_, pending_, ctx.weak_address()));
}

void Connection::stopped(actor::Context<Connection>& ctx) {
    HOLD_INFO(kTarget, "Stopped serving connection");
    memory::note_work_ended(ctx.io().get_executor());
}

asio::awaitable<void> Connection::handle(IncomingRequest request, actor::Context<Connection>& ctx) {
    // Its client was closed for falling behind: what it asked for is dropped.
    if (writer_->closed()) co_return;
    StatusSelf self = ctx.weak_recipient<hw::ReferenceStatus>();
    const bool first = !workspace_;
    TurnForList turn = [this](const workspace::Workspace::Address& workspace) { return turn_for_list(workspace); };
    asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> handling =
        first ? handle_first_request(ctx.io(), std::move(request.incoming), std::move(self), std::move(turn))
              : handle_request(ctx.io(), std::move(request.incoming), *workspace_, std::move(self), std::move(turn));
    auto outcome = co_await std::move(handling);
    // Held until the list is queued, or this request ends without it.
    std::optional<SendBudget::Turn> list_turn = std::exchange(list_turn_, std::nullopt);
    if (!outcome) {
        log_request_error(outcome.error());
        co_return;
    }
    if (outcome->client_gone) co_return;
    const bool refused = first && !outcome->new_workspace;
    if (outcome->new_workspace) workspace_ = std::move(*outcome->new_workspace);
    auto encoded = co_await encode_reply(std::move(outcome->reply));
    if (!encoded) {
        log_request_error(ConnectionError{connection_error::Io{std::move(encoded).error()}});
        co_return;
    }
    send_reply(std::move(*encoded), refused, ctx);
}

void Connection::send_reply(std::vector<std::uint8_t> reply, bool refused_first_request,
                            actor::Context<Connection>& ctx) {
    auto ticket = writer_->queue_reply(std::move(reply));
    if (!ticket) {
        log_reply_lost(*writer_, std::move(ticket).error());
        return;
    }
    pending_->reply_queued();
    ctx.spawn(finish_reply(writer_, *ticket, pending_, refused_first_request));
}

bool Connection::client_gone() const { return writer_->failure().has_value() || hang_up_->hung_up(); }

asio::awaitable<bool> Connection::turn_for_list(const workspace::Workspace::Address& workspace) {
    if (client_gone()) co_return false;
    workspace::CountReferences count_request;
    auto count = co_await workspace::ask_workspace(workspace, count_request);
    // A failed count is left for the listing to report.
    if (!count || *count <= kListedFreely) co_return !client_gone();
    // A client that hangs up while its list waits leaves the line at once.
    std::weak_ptr<Writer> writer = writer_;
    hang_up_->watch([writer] {
        if (auto alive = writer.lock()) alive->budget().wake_waiters();
    });
    list_turn_ = co_await writer_->budget().take_turn([this] { return client_gone(); });
    co_return list_turn_.has_value();
}

void Connection::handle(ReaderEnded ended, actor::Context<Connection>&) {
    HOLD_INFO(kTarget, "Connection closed due to error.", display("err", ended.error.display()));
    HOLD_DEBUG(kTarget, "Finished handling connection v1");
}

void Connection::handle(hw::ReferenceStatus status, actor::Context<Connection>&) {
    hw::Notification notification;
    notification.status = std::move(status);
    hw::ServerMessage message;
    message.payload = std::move(notification);
    writer_->post_notification(hw::encode_server_message(message));
}

}  // namespace mediahold::connection::v1
