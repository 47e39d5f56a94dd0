/*
 * Accepts clients on a local socket and runs the version handshake for each one.
 * Server::create_pipe_listener binds the listener, and started() moves it into accept_clients,
 * which hands each accepted socket back to the actor as InitConnection. Each InitConnection starts
 * a detached greet task that runs init_connection; a matching offer hands the socket to a v1
 * Connection that shares the server's SendBudget. When the accept loop gives up,
 * handle(ListeningFinished) fires the shared StopSignal and stops the actor, and every StopWaiter
 * then receives that outcome.
 */
#include "frontend/server.hpp"

#include "frontend/connection/v1/connection.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/socket_name.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

namespace mediahold {

using holdkit::Err;
using holdkit::log::debug;
using holdkit::log::display;
using holdkit::platform::LocalListener;
using holdkit::platform::LocalSocket;
namespace version = holdkit::version;

namespace {

constexpr std::string_view kTarget = "mediahold::server";
// Waits complete with their error code in a tuple instead of throwing, so a cancelled or failed
// timer wait simply returns.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

std::string command_text(version::VersionCommand command) {
    std::string out;
    version::display_write(out, command);
    return out;
}

// The connection factory for protocol version 1.0.
void create_v1_connection(asio::io_context& io, LocalSocket socket, std::shared_ptr<SendBudget> budget) {
    (void)connection::v1::Connection::create(io, std::move(socket), std::move(budget));
}

// Takes the socket by reference: it moves into a Connection only after VerAck is written and the
// versions match. The patch number is ignored, so against 1.0.0 an offer of 1.0.7 gets VerAck,
// while 1.1.0 gets VerNack and then an InvalidVersion error.
asio::awaitable<holdkit::Result<void, InitConnectionError>> answer_offer(asio::io_context& io, LocalSocket& socket,
                                                                         version::VersionMessage offer,
                                                                         std::shared_ptr<SendBudget> budget) {
    using Result = holdkit::Result<void, InitConnectionError>;
    // A command other than Ver gets no answer at all; the error alone goes back to the caller.
    if (offer.command != version::VersionCommand::Ver) {
        co_return Err{InitConnectionError{InitConnectionError::InvalidCommand{offer.command, offer.version}}};
    }
    const bool supported = offer.version.major == kServerVersion.major && offer.version.minor == kServerVersion.minor;
    const auto answer = supported ? version::VersionCommand::VerAck : version::VersionCommand::VerNack;
    // The answer is written even when the version is unsupported, so the client learns of the
    // VerNack before the handshake fails.
    auto written = co_await version::write_version_command(socket, answer, kServerVersion);
    if (!written) co_return Err{InitConnectionError{InitConnectionError::Version{std::move(written).error()}}};
    if (!supported) {
        co_return Err{InitConnectionError{InitConnectionError::InvalidVersion{offer.version, kServerVersion}}};
    }
    create_v1_connection(io, std::move(socket), std::move(budget));
    HOLD_INFO(kTarget, "New connection accepted.", display("version", kServerVersion));
    co_return Result{};
}

// The task is detached, so logging here is the only place a handshake failure shows up.
asio::awaitable<void> greet(asio::io_context& io, LocalSocket socket, std::shared_ptr<SendBudget> budget) {
    auto greeted = co_await init_connection(io, std::move(socket), std::move(budget));
    if (!greeted) {
        HOLD_ERROR(kTarget, "Error exchanging versions on connection initialization.",
                   display("err", greeted.error().display()));
    }
}

// Holds only a weak address, so the loop does not keep the server alive; once the server is gone,
// the next accepted client ends the loop with ECANCELED.
asio::awaitable<ListeningFinished> accept_clients(LocalListener listener, actor::WeakAddr<Server> self) {
    HOLD_INFO(kTarget, "!!!!!Started listening!!!!!");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto accepted = co_await listener.accept();
        if (accepted) {
            auto server = self.upgrade();
            if (!server) co_return ListeningFinished{holdkit::IoError::from_os(ECANCELED)};
            InitConnection message{std::move(*accepted)};
            server->tell(std::move(message));
            continue;
        }
        holdkit::IoError error = std::move(accepted).error();
        // Transient errors such as EMFILE would fail again at once, so the loop pauses for
        // kAcceptRetryPause instead of spinning.
        if (is_transient_accept_error(error)) {
            HOLD_ERROR(kTarget, "Server received error. Retrying.", display("err", error.display()));
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(as_tuple_awaitable);
            continue;
        }
        HOLD_ERROR(kTarget, "Server received error. Stopping.", display("err", error.display()));
        co_return ListeningFinished{std::move(error)};
    }
}

}  // namespace

bool is_transient_accept_error(const holdkit::IoError& error) {
    const auto code = error.os_code();
    // An error that carries no OS code is never treated as transient.
    if (!code) return false;
    switch (*code) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

std::string InitConnectionError::display() const {
    if (const auto* e = std::get_if<Version>(&variant())) return "Version error: " + e->error.display();
    if (const auto* e = std::get_if<InvalidCommand>(&variant())) {
        return "Invalid command " + command_text(e->command) + ", expected VER ('mmver') command " +
               e->version.display();
    }
    const auto& e = std::get<InvalidVersion>(variant());
    return "Invalid version " + e.offered.display() + ", latest available " + e.server.display();
}

StopSignal::StopSignal(const asio::any_io_executor& executor) : wake_(executor) {
    // The timer never expires on its own, so a wait ends only when fire() cancels it.
    wake_.expires_at(asio::steady_timer::time_point::max());
}

void StopSignal::fire(Outcome outcome) {
    // The first outcome wins, and later calls are ignored.
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
    wake_.cancel();
}

asio::awaitable<StopSignal::Outcome> StopSignal::wait() {
    while (!outcome_) co_await wake_.async_wait(as_tuple_awaitable);
    co_return *outcome_;
}

holdkit::Result<Server, ListenError> Server::create_pipe_listener(asio::io_context& io, std::string_view base_name,
                                                                 const SendLimits& client_limits) {
    auto path = holdkit::local_socket_name(base_name);
    if (!path) return Err{ListenError{ListenError::Pipe{std::move(path).error()}}};
    auto listener = LocalListener::bind(io.get_executor(), *path);
    if (!listener) return Err{ListenError{ListenError::IO{std::move(listener).error()}}};
    HOLD_INFO(kTarget, "Server running with named pipe.", debug("name", *listener));
    return Server(std::move(*listener), std::make_shared<StopSignal>(io.get_executor()),
                  std::make_shared<SendBudget>(io.get_executor(), client_limits));
}

Server::Address Server::start(asio::io_context& io, Server server) { return actor::spawn(io, std::move(server)); }

void Server::started(actor::Context<Server>& ctx) {
    // started() must run only once: afterwards listener_ is empty and dereferencing it again is
    // invalid.
    LocalListener listener = std::move(*listener_);
    listener_.reset();
    // Logged first: the accept loop may begin at once, and it announces its own start.
    HOLD_INFO(kTarget, "Server started");
    ctx.spawn(accept_clients(std::move(listener), ctx.weak_address()));
}

void Server::handle(InitConnection connection, actor::Context<Server>& ctx) {
    HOLD_INFO(kTarget, "InitConnection");
    asio::io_context& io = ctx.io();
    // The handshake runs outside the actor, so a slow client does not hold up later InitConnection
    // messages.
    asio::co_spawn(io, greet(io, std::move(connection.socket), budget_), asio::detached);
}

StopWaiter Server::handle(WaitForStop, actor::Context<Server>&) { return StopWaiter(stop_); }

void Server::handle(ListeningFinished finished, actor::Context<Server>& ctx) {
    // The loop's end is always reported as an error, including the ECANCELED case when the server
    // has gone.
    stop_->fire(Err{std::move(finished.error)});
    ctx.stop();
    HOLD_INFO(kTarget, "!@!!!finished!!@1");
}

asio::awaitable<holdkit::Result<void, InitConnectionError>> init_connection(asio::io_context& io, LocalSocket socket,
                                                                            std::shared_ptr<SendBudget> budget) {
    auto offer = co_await version::read_version_command(socket);
    // A failed read, for example a malformed or cut-short offer, ends the handshake before
    // anything is written back.
    if (!offer) co_return Err{InitConnectionError{InitConnectionError::Version{std::move(offer).error()}}};
    co_return co_await answer_offer(io, socket, *offer, std::move(budget));
}

}  // namespace mediahold
