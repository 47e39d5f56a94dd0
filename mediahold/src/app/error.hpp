#pragma once
// AppError: why the media manager could not start or keep serving. `main` prints its debug form
// after "Error: " and exits with status 1.

#include "actor/mailbox_error.hpp"
#include "frontend/listen_error.hpp"
#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/logging/setup.hpp"
#include "holdkit/socket_name.hpp"

#include <string>
#include <variant>

namespace mediahold::app {

namespace app_error {
struct Pipe {
    holdkit::SocketNameError error;
};
struct Mailbox {
    actor::MailboxError error;
};
struct IO {
    holdkit::IoError error;
};
struct Logger {
    holdkit::log::LoggingSetupError error;
};
}  // namespace app_error

class AppError
    : public holdkit::ErrorEnum<app_error::Pipe, app_error::Mailbox, app_error::IO, app_error::Logger> {
public:
    using ErrorEnum::ErrorEnum;
    // The server's failure to listen, as Pipe or IO.
    static AppError from(const ListenError& error);

    // Pipe(IOError(...)), Mailbox(MailboxError(Mailbox has closed)), IO(Os { ... }), Logger(...)
    std::string debug() const;
};

inline void debug_write(std::string& out, const AppError& e) { out += e.debug(); }

}  // namespace mediahold::app
