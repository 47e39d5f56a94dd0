// mediahold, the media manager: serves clients on a local socket, keeps one catalogue per show
// directory and has snapshots rendered by its child process, the media generator.

#include "actor/registry.hpp"
#include "app/error.hpp"
#include "blocking/pool.hpp"
#include "generator/actor.hpp"
#include "generator/file_name.hpp"
#include "holdkit/debug.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/logging/setup.hpp"
#include "holdkit/platform/process.hpp"
#include "memory/idle_trim.hpp"
#include "server.hpp"
#include "workspace/factory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace {

using holdkit::Err;
using holdkit::log::value;
using mediahold::app::AppError;
namespace app_error = mediahold::app::app_error;

constexpr std::string_view kTarget = "mediahold";
constexpr const char* kAppId = "com.halcyforge.media-manager";
constexpr const char* kLogFileName = "media-manager.txt";
constexpr std::string_view kSocketBaseName = "zq_mm";

// Start-up ends before serving when the media generator cannot be started.
struct GeneratorNotStarted {
    std::string name;
};
using MainResult = holdkit::Result<void, std::variant<AppError, GeneratorNotStarted>>;

// SIGINT, and SIGTERM (how a session asks a program to stop), both count as Ctrl-C.
std::error_code add_stop_signals(asio::signal_set& signals) {
    std::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    return ec;
}

// Keeps the stop signals caught until the process has exited. Asio gives a signal back its default
// action, which ends the process, when the last set holding it goes; the loop's own set goes with
// the loop, before the databases are closed, the socket removed and the log written out, and a set
// that main destroyed would go before the exit, while RocksDB's threads may still take a signal.
// So this one is never destroyed. Nothing waits on it, so a repeated Ctrl-C is ignored while the
// program shuts down and exits.
class HeldStopSignals {
public:
    static HeldStopSignals& for_the_process() {
        static HeldStopSignals* const held = new HeldStopSignals;
        return *held;
    }
    std::error_code hold() { return add_stop_signals(signals_); }

private:
    HeldStopSignals() = default;
    asio::io_context io_{1};
    asio::signal_set signals_{io_};
};

asio::awaitable<holdkit::Result<void, AppError>> ctrl_c(HeldStopSignals& held) {
    asio::signal_set signals(co_await asio::this_coro::executor);
    std::error_code ec = add_stop_signals(signals);
    if (!ec) ec = held.hold();
    if (ec) co_return Err{AppError{app_error::IO{holdkit::IoError::from_error_code(ec)}}};
    auto [wait_error, signal] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)signal;
    if (wait_error) co_return Err{AppError{app_error::IO{holdkit::IoError::from_error_code(wait_error)}}};
    co_return holdkit::Result<void, AppError>{};
}

// The server's end: its accept loop stopped, with the error that stopped it.
asio::awaitable<holdkit::Result<mediahold::StopSignal::Outcome, AppError>> server_end(asio::io_context& io,
                                                                                      mediahold::Server server) {
    mediahold::Server::Address address = mediahold::Server::start(io, std::move(server));
    mediahold::WaitForStop request;
    auto waiter = co_await address.ask(request);
    if (!waiter) co_return Err{AppError{app_error::Mailbox{waiter.error()}}};
    co_return co_await waiter->wait();
}

asio::awaitable<MainResult> async_main(asio::io_context& io, std::optional<holdkit::log::LoggingGuard>& guard,
                                       HeldStopSignals& held_signals) {
    using namespace asio::experimental::awaitable_operators;

    auto logging = holdkit::log::setup_logging({kAppId, kLogFileName});
    if (!logging) co_return Err{AppError{app_error::Logger{std::move(logging).error()}}};
    guard.emplace(std::move(*logging));

    HOLD_INFO(kTarget, "Configuring media-generator location.", value("location", "DEFAULT"));
    const std::string generator_name = mediahold::generator::generator_file_name(holdkit::platform::current_exe());
    mediahold::generator::GeneratorSettings settings;
    settings.executable = generator_name;
    auto generator = mediahold::generator::start_generator_actor(io, std::move(settings));
    if (!generator) co_return Err{GeneratorNotStarted{generator_name}};
    mediahold::actor::registry(io).set(std::move(*generator));

    // Only queued: the workspaces are loaded once this task first waits.
    (void)mediahold::actor::registry(io).get<mediahold::workspace::WorkspaceFactory>();

    HOLD_INFO(kTarget, "Starting server on socket.", value("socket_name", kSocketBaseName));
    // The socket is claimed before the first wait, so a second instance fails without loading any
    // workspace.
    auto server = mediahold::Server::create_pipe_listener(io, kSocketBaseName);
    if (!server) co_return Err{std::move(server).error()};

    auto first = co_await (ctrl_c(held_signals) || server_end(io, std::move(*server)));
    if (first.index() == 0) {
        auto& interrupted = std::get<0>(first);
        if (!interrupted) co_return Err{std::move(interrupted).error()};
        HOLD_INFO(kTarget, "Exiting due to Ctrl-C input");
        HOLD_INFO(kTarget, "Media manager is finished");
        co_return MainResult{};
    }
    auto& ended = std::get<1>(first);
    if (!ended) co_return Err{std::move(ended).error()};
    HOLD_INFO(kTarget, "Exiting as the server stopped");
    HOLD_INFO(kTarget, "Media manager is finished");
    // An accept loop that ended on an error is a failure of the program, not a normal end.
    if (!*ended) co_return Err{AppError{app_error::IO{std::move(*ended).error()}}};
    co_return MainResult{};
}

void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

int main() {
    holdkit::platform::ignore_sigpipe();
    mediahold::memory::fix_trim_threshold();

    HeldStopSignals& held_signals = HeldStopSignals::for_the_process();
    std::optional<holdkit::log::LoggingGuard> guard;
    std::optional<MainResult> result;
    std::exception_ptr failure;
    {
        asio::io_context io(1);
        // The loop stops in the same turn in which the main task ends, so nothing queued meanwhile
        // runs: a start-up that fails loads no workspace.
        auto run = [&]() -> asio::awaitable<void> {
            result.emplace(co_await async_main(io, guard, held_signals));
            io.stop();
        };
        asio::co_spawn(io, run(), [&](std::exception_ptr error) {
            failure = error;
            io.stop();
        });
        io.run();
        // Shutdown order: the loop has stopped; join the threads that post into it, then drop
        // every actor, task and child process with the loop, and the logger last.
        mediahold::blocking::shutdown();
        mediahold::actor::registry(io).clear();
    }
    guard.reset();

    if (failure || !result) {
        std::string line = "mediahold panicked";
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            line += ": ";
            line += e.what();
        } catch (...) {
        }
        write_stderr(line + "\n");
        return 101;
    }
    if (*result) return 0;
    if (const auto* generator = std::get_if<GeneratorNotStarted>(&result->error())) {
        write_stderr("Can't start generator named: " + generator->name + "\n");
        return 101;
    }
    std::string line = "Error: ";
    holdkit::debug::write(line, std::get<AppError>(result->error()));
    write_stderr(line + "\n");
    return 1;
}
