#include "app/stop_signals.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

namespace mediahold::app {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::error_code add_stop_signals(asio::signal_set& signals) {
    std::error_code ec;
    for (const int number : kStopSignals) {
        signals.add(number, ec);
        if (ec) break;
    }
    return ec;
}

// Asio gives a signal back its default action, which ends the process, when the last set holding it
// goes. The loop's set goes with the loop, before the databases are closed, the socket removed and
// the log written out, while RocksDB's, the watcher's and the log writer's threads may still take a
// signal. This set is never destroyed, so the signals stay caught until the process has exited.
// Nothing waits on it: a signal that comes while the program shuts down is ignored.
std::error_code hold_for_the_process() {
    struct Held {
        asio::io_context io{1};
        asio::signal_set signals{io};
    };
    static Held* const held = new Held;
    return add_stop_signals(held->signals);
}

}  // namespace

// The loop's set first: a signal that comes before the hold is taken is already kept for wait().
StopSignals::StopSignals(asio::io_context& io) : signals_(io), error_(add_stop_signals(signals_)) {
    if (!error_) error_ = hold_for_the_process();
}

asio::awaitable<holdkit::Result<void, holdkit::IoError>> StopSignals::wait() {
    if (error_) co_return holdkit::Err{holdkit::IoError::from_error_code(error_)};
    auto [error, number] = co_await signals_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)number;
    if (error) co_return holdkit::Err{holdkit::IoError::from_error_code(error)};
    co_return holdkit::Ok;
}

}  // namespace mediahold::app
