/*
 * Gives each mailbox error kind its display text and writes the error into a debug string as
 * MailboxError(text).
 */
#include "actor/mailbox_error.hpp"

namespace mediahold::actor {

std::string_view MailboxError::display() const noexcept {
    switch (kind_) {
        case Kind::Closed:
            return "Mailbox has closed";
        case Kind::Timeout:
            return "Message delivery timed out";
    }
    // Reached only for a value outside the two kinds, which then reads as closed.
    return "Mailbox has closed";
}

void debug_write(std::string& out, const MailboxError& error) {
    out += "MailboxError(";
    out += error.display();
    out += ')';
}

}  // namespace mediahold::actor
