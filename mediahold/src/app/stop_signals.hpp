#pragma once
// The signals that ask the media manager to stop, each handled as Ctrl-C: SIGINT, SIGTERM (how a
// session or a service manager stops a program) and SIGHUP (the terminal it was started from closed).

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <system_error>

namespace mediahold::app {

class StopSignals {
public:
    // Catches the stop signals from here until the process has exited: none of them ends the process
    // by its default action any more, whichever thread it reaches, and each one that comes is kept
    // for wait(). Made first thing in main, before the socket file or any thread exists.
    explicit StopSignals(asio::io_context& io);

    // Completes at the first stop signal since construction, also one that came before the call; an
    // error when the signals could not be caught.
    asio::awaitable<holdkit::Result<void, holdkit::IoError>> wait();

private:
    asio::signal_set signals_;
    std::error_code error_;
};

}  // namespace mediahold::app
