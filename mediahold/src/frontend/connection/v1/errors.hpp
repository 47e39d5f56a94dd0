#pragma once
// The two failure kinds of one client request: ConnectionError gets no reply (it is logged),
// HandlerError is answered with an error reply carrying its text.

#include "actor/mailbox_error.hpp"
#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/uuid.hpp"
#include "proto/decode_error.hpp"
#include "workspace/error.hpp"

#include <string>
#include <variant>

namespace mediahold::connection::v1 {

namespace connection_error {
struct PayloadEmpty {};
struct HeaderEmpty {};
struct Decode {
    proto::DecodeError error;
};
struct Actor {
    actor::MailboxError error;
};
struct Io {
    holdkit::IoError error;
};
}  // namespace connection_error

class ConnectionError
    : public holdkit::ErrorEnum<connection_error::PayloadEmpty, connection_error::HeaderEmpty,
                               connection_error::Decode, connection_error::Actor, connection_error::Io> {
public:
    using ErrorEnum::ErrorEnum;


    // "Payload is empty", "Header is empty", "Protobuf decode error: ...",
    // "Actor communication error: ...", "I/O error: ..."
    std::string display() const;
};

namespace handler_error {
struct EmptyRequest {};
struct Actor {
    actor::MailboxError error;
};
struct Workspace {
    workspace::WorkspaceError error;
};
struct Uuid {
    holdkit::UuidError error;
};
struct InvalidRequest {
    std::string text;
};
}  // namespace handler_error

class HandlerError
    : public holdkit::ErrorEnum<handler_error::EmptyRequest, handler_error::Actor, handler_error::Workspace,
                               handler_error::Uuid, handler_error::InvalidRequest> {
public:
    using ErrorEnum::ErrorEnum;


    // The error reply's message: "Request is empty", "Actor communication error: ...",
    // "Workspace error: ...", "Uuid error: ...", "Invalid request: ..."
    std::string display() const;
};

}  // namespace mediahold::connection::v1
