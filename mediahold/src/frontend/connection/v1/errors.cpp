/*
 * Turns the two request failure kinds into text: a ConnectionError's text is for the log, a
 * HandlerError's becomes an error reply's message. Each display() tests the alternatives in turn
 * and reads the last one with std::get, so a new alternative must be tested before that final
 * line.
 */
#include "frontend/connection/v1/errors.hpp"

namespace mediahold::connection::v1 {

namespace {
// Shared by both kinds, so a mailbox failure reads the same whether it ended the request or was
// answered.
std::string actor_text(const actor::MailboxError& error) {
    return "Actor communication error: " + std::string(error.display());
}
}  // namespace

std::string ConnectionError::display() const {
    if (std::holds_alternative<connection_error::PayloadEmpty>(variant())) return "Payload is empty";
    if (std::holds_alternative<connection_error::HeaderEmpty>(variant())) return "Header is empty";
    if (const auto* e = std::get_if<connection_error::Decode>(&variant())) return "Protobuf decode error: " + e->error.display();
    if (const auto* e = std::get_if<connection_error::Actor>(&variant())) return actor_text(e->error);
    // Io is taken as the only alternative left once the four above are ruled out.
    return "I/O error: " + std::get<connection_error::Io>(variant()).error.display();
}

std::string HandlerError::display() const {
    if (std::holds_alternative<handler_error::EmptyRequest>(variant())) return "Request is empty";
    if (const auto* e = std::get_if<handler_error::Actor>(&variant())) return actor_text(e->error);
    if (const auto* e = std::get_if<handler_error::Workspace>(&variant())) return "Workspace error: " + e->error.display();
    if (const auto* e = std::get_if<handler_error::Uuid>(&variant())) return "Uuid error: " + e->error.display();
    return "Invalid request: " + std::get<handler_error::InvalidRequest>(variant()).text;
}

}  // namespace mediahold::connection::v1
