#pragma once
// The answers to one client's requests (protocol version 1): each request becomes messages to the
// workspace factory and the connection's current workspace, and each handler failure an error reply
// (code 500) that carries the request's header.

#include "frontend/connection/v1/errors.hpp"
#include "holdkit/result.hpp"
#include "holdkit/uuid.hpp"
#include "proto/helper_workspace.hpp"
#include "registry/subscription.hpp"
#include "workspace/workspace.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace mediahold::connection::v1 {

// One decoded request: its header and the request, which an envelope may lack.
struct DecodedRequest {
    helper::workspace::Header header;
    std::optional<helper::workspace::RequestEnvelope::Request> request;
};
// A request, or why its packet could not be taken as one.
using Incoming = holdkit::Result<DecodedRequest, ConnectionError>;

// The connection's own notification recipient, held weakly: only a subscription change makes it
// strong, for the message that carries it.
using StatusSelf = actor::WeakRecipient<helper::workspace::ReferenceStatus>;

// Decodes one packet payload: Decode, PayloadEmpty or HeaderEmpty when it is no request envelope.
Incoming decode_request(std::span<const std::uint8_t> payload);

struct RequestOutcome {
    helper::workspace::ServerMessage reply;
    std::optional<workspace::Workspace::Address> new_workspace;  // applied before the reply is written
    bool client_gone = false;  // the client went while its list waited: nothing is answered
};

// Called once a list's workspace is open and before the list is made: returns once the list may be
// made, in its turn when it is long; false when its client has gone meanwhile and the list is not
// to be made at all.
using TurnForList = std::function<asio::awaitable<bool>(const workspace::Workspace::Address&)>;

// A connection's first request, which must be Start: its reply or error reply, and the workspace
// a successful Start opened.
asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> handle_first_request(asio::io_context& io,
                                                                                      Incoming incoming,
                                                                                      StatusSelf self, TurnForList turn);

// Any later request, against the connection's current workspace; the caller writes the reply.
asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> handle_request(asio::io_context& io, Incoming incoming,
                                                                                workspace::Workspace::Address current,
                                                                                StatusSelf self, TurnForList turn);

helper::workspace::ServerMessage error_response(helper::workspace::Header header, const HandlerError& error);

// The uuids in order, or the Uuid error of the first text that does not parse.
holdkit::Result<std::vector<holdkit::Uuid>, HandlerError> parse_uuids(const std::vector<std::string>& texts);

}  // namespace mediahold::connection::v1
