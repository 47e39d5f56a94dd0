#pragma once
// Server: owns the media manager's local socket. An accept loop takes clients one after another;
// each accepted client gets a handshake task of its own, and a Connection when it offers protocol
// version 1.0. When accepting fails for good the server stops and tells whoever waits for it.

#include "actor/actor.hpp"
#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "holdkit/result.hpp"
#include "holdkit/version.hpp"
#include "frontend/listen_error.hpp"
#include "frontend/send_budget.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mediahold {

inline constexpr holdkit::version::Version kServerVersion{1, 0, 0};
// How long the accept loop waits after a transient failure (a client that gave up, no descriptors
// or memory left) before it tries again.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Whether accepting may succeed again after a pause: the failure says nothing about the listener.
bool is_transient_accept_error(const holdkit::IoError& error);

// Why one client's handshake failed.
namespace init_connection_error {
struct Version {
    holdkit::version::VersionError error;
};
struct InvalidCommand {
    holdkit::version::VersionCommand command;
    holdkit::version::Version version;
};
struct InvalidVersion {
    holdkit::version::Version offered;
    holdkit::version::Version server;
};
}  // namespace init_connection_error

class InitConnectionError
    : public holdkit::ErrorEnum<init_connection_error::Version, init_connection_error::InvalidCommand,
                               init_connection_error::InvalidVersion> {
public:
    using Version = init_connection_error::Version;
    using InvalidCommand = init_connection_error::InvalidCommand;
    using InvalidVersion = init_connection_error::InvalidVersion;
    using ErrorEnum::ErrorEnum;

    // "Version error: ...", "Invalid command ..., expected VER ('mmver') command ...",
    // "Invalid version ..., latest available ..."
    std::string display() const;
};

// The end of the accept loop, remembered: a waiter that comes after it is answered at once.
class StopSignal {
public:
    explicit StopSignal(const asio::any_io_executor& executor);
    // Success when the loop ended without an error of its own.
    using Outcome = holdkit::Result<void, holdkit::IoError>;

    void fire(Outcome outcome);
    bool fired() const { return outcome_.has_value(); }
    asio::awaitable<Outcome> wait();

private:
    std::optional<Outcome> outcome_;
    asio::steady_timer wake_;
};

// The answer to WaitForStop: wait() returns once the server's accept loop has ended.
class StopWaiter {
public:
    explicit StopWaiter(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
    asio::awaitable<StopSignal::Outcome> wait() const { return signal_->wait(); }

private:
    std::shared_ptr<StopSignal> signal_;
};

struct WaitForStop {
    using Reply = StopWaiter;
};
// One accepted client, to be greeted.
struct InitConnection {
    holdkit::platform::LocalSocket socket;
};
// The accept loop ended with this error.
struct ListeningFinished {
    holdkit::IoError error;
};

class Server {
public:
    using Address = actor::Addr<Server>;

    // Builds the socket path from `base_name`, takes the single-instance lock and listens.
    static holdkit::Result<Server, ListenError> create_pipe_listener(asio::io_context& io, std::string_view base_name,
                                                                     const SendLimits& client_limits = {});
    static Address start(asio::io_context& io, Server server);

    void started(actor::Context<Server>& ctx);
    void handle(InitConnection connection, actor::Context<Server>& ctx);
    StopWaiter handle(WaitForStop request, actor::Context<Server>& ctx);
    void handle(ListeningFinished finished, actor::Context<Server>& ctx);

private:
    Server(holdkit::platform::LocalListener listener, std::shared_ptr<StopSignal> stop,
           std::shared_ptr<SendBudget> budget)
        : listener_(std::move(listener)), stop_(std::move(stop)), budget_(std::move(budget)) {}

    std::optional<holdkit::platform::LocalListener> listener_;  // moved into the accept loop at start
    std::shared_ptr<StopSignal> stop_;
    std::shared_ptr<SendBudget> budget_;  // what all connections may hold unsent
};

// The server's side of the version handshake on one accepted client; on success a Connection
// serves the socket from then on, counted against `budget`.
asio::awaitable<holdkit::Result<void, InitConnectionError>> init_connection(asio::io_context& io,
                                                                            holdkit::platform::LocalSocket socket,
                                                                            std::shared_ptr<SendBudget> budget);

}  // namespace mediahold
