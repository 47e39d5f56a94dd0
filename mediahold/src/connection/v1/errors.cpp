/*
 * Turns connection and handler error variants into log text. Each display() tests the alternatives
 * in turn and treats whatever is left as Io or InvalidRequest. Nested errors add their own
 * display() text after a fixed prefix, for example "Workspace error: " followed by the workspace
 * error's message.
 */
#include "connection/v1/errors.hpp"

namespace mediahold::connection::v1 {

namespace {
// Used by both display() functions, so a mailbox failure reads the same whichever layer reports
// it.
std::string actor_text(const actor::MailboxError& error) {
    return "Actor communication error: " + std::string(error.display());
}
}  // namespace

std::string ConnectionError::display() const {
    if (std::holds_alternative<connection_error::PayloadEmpty>(value_)) return "Payload is empty";
    if (std::holds_alternative<connection_error::HeaderEmpty>(value_)) return "Header is empty";
    if (const auto* e = std::get_if<connection_error::Decode>(&value_)) return "Protobuf decode error: " + e->error.display();
    if (const auto* e = std::get_if<connection_error::Actor>(&value_)) return actor_text(e->error);
    return "I/O error: " + std::get<connection_error::Io>(value_).error.display();
}

std::string HandlerError::display() const {
    if (std::holds_alternative<handler_error::EmptyRequest>(value_)) return "Request is empty";
    if (const auto* e = std::get_if<handler_error::Actor>(&value_)) return actor_text(e->error);
    if (const auto* e = std::get_if<handler_error::Workspace>(&value_)) return "Workspace error: " + e->error.display();
    if (const auto* e = std::get_if<handler_error::Uuid>(&value_)) return "Uuid error: " + e->error.display();
    return "Invalid request: " + std::get<handler_error::InvalidRequest>(value_).text;
}

}  // namespace mediahold::connection::v1
