#include "app/media_manager.hpp"

#include "actor/registry.hpp"
#include "app/error.hpp"
#include "app/stop_signals.hpp"
#include "blocking/pool.hpp"
#include "generator/actor.hpp"
#include "generator/file_name.hpp"
#include "holdkit/debug.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/logging/setup.hpp"
#include "holdkit/platform/process.hpp"
#include "memory/idle_trim.hpp"
#include "frontend/server.hpp"
#include "workspace/factory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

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

// Ctrl-C, or any other stop signal.
asio::awaitable<holdkit::Result<void, AppError>> ctrl_c(mediahold::app::StopSignals& stop_signals) {
    auto stopped = co_await stop_signals.wait();
    if (!stopped) co_return Err{AppError{app_error::IO{std::move(stopped).error()}}};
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
                                       mediahold::app::StopSignals& stop_signals,
                                       const mediahold::SendLimits& client_limits) {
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
    auto server = mediahold::Server::create_pipe_listener(io, kSocketBaseName, client_limits);
    if (!server) co_return Err{AppError::from(server.error())};

    // Any stop signal since main began ends this wait, also one that came before it.
    auto first = co_await (ctrl_c(stop_signals) || server_end(io, std::move(*server)));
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

namespace mediahold::app {

int run_media_manager(const SendLimits& client_limits) {
    holdkit::platform::ignore_sigpipe();
    mediahold::memory::fix_trim_threshold();

    std::optional<holdkit::log::LoggingGuard> guard;
    std::optional<MainResult> result;
    std::exception_ptr failure;
    {
        asio::io_context io(1);
        // Before anything else, so that a stop signal at any moment of the start-up, the serving or
        // the shutdown ends the program the same way: cleanly, with exit status 0.
        mediahold::app::StopSignals stop_signals(io);
        // The loop stops in the same turn in which the main task ends, so nothing queued meanwhile
        // runs: a start-up that fails loads no workspace.
        auto run = [&]() -> asio::awaitable<void> {
            result.emplace(co_await async_main(io, guard, stop_signals, client_limits));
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

}  // namespace mediahold::app
