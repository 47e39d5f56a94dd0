// Request dispatch of protocol version 1. Messages to other actors are built before they are awaited
// (g++ 12 frees a braced temporary inside a co_await expression twice).
#include "frontend/connection/v1/handlers.hpp"

#include "actor/registry.hpp"
#include "workspace/factory.hpp"

#include <filesystem>
#include <utility>

namespace mediahold::connection::v1 {

namespace hw = helper::workspace;
using holdkit::Err;
using workspace::Workspace;

namespace {

template <class T>
using HandlerResult = holdkit::Result<T, HandlerError>;

// Every answer the handlers build, success or error, goes through here, so each carries the header
// of the request it answers.
hw::ServerMessage envelope_message(hw::Header header, hw::ReplyEnvelope::Result result) {
    hw::ReplyEnvelope envelope;
    envelope.header = std::move(header);
    envelope.result = std::move(result);
    hw::ServerMessage message;
    message.payload = std::move(envelope);
    return message;
}

// A successful answer: the reply kind, such as StartReply or Pong, is wrapped in a Reply inside
// the envelope.
hw::ServerMessage reply_message(hw::Header header, hw::Reply::Kind kind) {
    hw::Reply reply;
    reply.kind = std::move(kind);
    return envelope_message(std::move(header), std::move(reply));
}

// HandlerError::display puts "Invalid request: " before this text in the error reply.
HandlerError invalid_request(const char* text) { return handler_error::InvalidRequest{text}; }

// A text that holdkit::Uuid::parse rejects becomes a Uuid handler error, which is answered instead
// of ending the connection.
HandlerResult<holdkit::Uuid> parse_uuid(const std::string& text) {
    auto parsed = holdkit::Uuid::parse(text);
    if (!parsed) return Err{HandlerError{handler_error::Uuid{parsed.error()}}};
    return *parsed;
}

// StartWorkspace through the factory service; any failure is a workspace error.
asio::awaitable<HandlerResult<Workspace::Address>> open_workspace(asio::io_context& io, const std::string& path) {
    // The factory is looked up in this io_context's registry on every call instead of being held
    // by the connection.
    workspace::WorkspaceFactory::Address factory = actor::registry(io).get<workspace::WorkspaceFactory>();
    std::filesystem::path folder(path);
    auto opened = co_await workspace::get_workspace(factory, std::move(folder));
    if (!opened) co_return Err{HandlerError{handler_error::Workspace{std::move(opened).error()}}};
    co_return std::move(*opened);
}

// The full reference list of the workspace; this is the reply that can be of any size, which is
// why callers wait for their turn before asking for it.
asio::awaitable<HandlerResult<std::vector<hw::ReferenceStatus>>> fetch_references(const Workspace::Address& target) {
    workspace::FetchReferences request;
    auto fetched = co_await workspace::ask_workspace(target, request);
    if (!fetched) co_return Err{HandlerError{handler_error::Workspace{std::move(fetched).error()}}};
    co_return std::move(*fetched);
}

// Both subscribe and unsubscribe pass through here, so the two build their message the same way.
asio::awaitable<actor::Answer<void>> change_subscription(const Workspace::Address& target,
                                                         registry::SubscriptionChange::Kind kind,
                                                         const StatusSelf& self) {
    auto recipient = self.upgrade();
    // A failed upgrade means the connection's own actor is gone, so this is reported as a closed
    // mailbox and the workspace is never asked.
    if (!recipient) co_return holdkit::Err{actor::MailboxError::closed()};
    registry::SubscriptionChange change;
    change.kind = kind;
    change.recipient = std::move(*recipient);
    co_return co_await target.ask(std::move(change));
}

// Returns change_subscription's awaitable without awaiting it; target and self are references kept
// by that coroutine, so each caller here awaits it at once, while both are still alive.
asio::awaitable<actor::Answer<void>> subscribe(const Workspace::Address& target, const StatusSelf& self) {
    return change_subscription(target, registry::SubscriptionChange::Kind::Subscribe, self);
}
asio::awaitable<actor::Answer<void>> unsubscribe(const Workspace::Address& target,
                                                 const StatusSelf& self) {
    return change_subscription(target, registry::SubscriptionChange::Kind::Unsubscribe, self);
}

// Two layers can fail: the outer Answer when the message was not delivered or answered, wrapped as
// Communication, and the inner result when the workspace refused the request. Both end up as one
// Workspace handler error.
asio::awaitable<HandlerResult<void>> ask_workspace_request(const Workspace::Address& target,
                                                           workspace::WorkspaceRequest request) {
    auto answer = co_await target.ask(std::move(request));
    if (!answer) {
        workspace::WorkspaceError error = workspace::workspace_error::Communication{answer.error()};
        co_return Err{HandlerError{handler_error::Workspace{std::move(error)}}};
    }
    if (!*answer) co_return Err{HandlerError{handler_error::Workspace{std::move(*answer).error()}}};
    co_return HandlerResult<void>{};
}

// What a successful Start leaves: the workspace that becomes the connection's current one, and its
// list for the StartReply.
struct StartedSession {
    Workspace::Address workspace;
    std::vector<hw::ReferenceStatus> references;
};

// Start: open the workspace, wait for its list's turn, subscribe to it, then list its references;
// none when the client went while the list waited. A failed listing leaves the subscription in place.
asio::awaitable<HandlerResult<std::optional<StartedSession>>> start_session(asio::io_context& io,
                                                                            const DecodedRequest& decoded,
                                                                            const StatusSelf& self,
                                                                            const TurnForList& turn) {
    if (!decoded.request) co_return Err{HandlerError{handler_error::EmptyRequest{}}};
    const auto* start = std::get_if<hw::Start>(&*decoded.request);
    if (!start) co_return Err{invalid_request("First request must be SelectShowDirectory")};

    // The workspace is opened before the turn is awaited, so opening never waits behind other
    // lists.
    auto opened = co_await open_workspace(io, start->show_directory);
    if (!opened) co_return Err{std::move(opened).error()};
    // A gone client is a success holding an empty optional, not an error, so the caller answers
    // nothing at all.
    if (!co_await turn(*opened)) co_return std::optional<StartedSession>{};
    // Subscribing before the list is fetched means no status posted while the list is made is
    // missed.
    auto subscribed = co_await subscribe(*opened, self);
    // A failed subscribe is answered as an Actor error, not a Workspace one.
    if (!subscribed) co_return Err{HandlerError{handler_error::Actor{subscribed.error()}}};
    auto references = co_await fetch_references(*opened);
    if (!references) co_return Err{std::move(references).error()};
    co_return StartedSession{std::move(*opened), std::move(*references)};
}

// The reply kind is prepared by the caller and returned once the workspace accepts the request; it
// carries no data from the workspace.
asio::awaitable<HandlerResult<hw::Reply::Kind>> workspace_reply(const Workspace::Address& target,
                                                                workspace::WorkspaceRequest request,
                                                                hw::Reply::Kind reply) {
    auto done = co_await ask_workspace_request(target, std::move(request));
    if (!done) co_return Err{std::move(done).error()};
    co_return std::move(reply);
}

// Every request but ChangeShowDirectory: the reply kind, or the error to answer with.
asio::awaitable<HandlerResult<hw::Reply::Kind>> answer_request(const hw::RequestEnvelope::Request& request,
                                                               const Workspace::Address& current) {
    using Request = workspace::WorkspaceRequest;
    // One WorkspaceRequest, filled by whichever branch matches; Ping is the only request that
    // never reaches the workspace.
    Request message;
    if (std::holds_alternative<hw::Start>(request)) {
        co_return Err{invalid_request("Start can't be called second time")};
    } else if (const auto* add = std::get_if<hw::AddMediaReference>(&request)) {
        // Every uuid is parsed before anything is sent, so a bad uuid gets an error reply and the
        // workspace never sees the request.
        auto uuid = parse_uuid(add->uuid);
        if (!uuid) co_return Err{std::move(uuid).error()};
        message.request = Request::Add{add->url, *uuid};
        hw::Reply::Kind reply = hw::AddMediaReferenceReply{};
        co_return co_await workspace_reply(current, std::move(message), std::move(reply));
    } else if (const auto* duplicate = std::get_if<hw::DuplicateMediaReference>(&request)) {
        // The source is parsed first: when both texts are bad, only the source's error is
        // answered.
        auto source = parse_uuid(duplicate->source_uuid);
        if (!source) co_return Err{std::move(source).error()};
        auto dest = parse_uuid(duplicate->dest_uuid);
        if (!dest) co_return Err{std::move(dest).error()};
        message.request = Request::Duplicate{*source, *dest};
        hw::Reply::Kind reply = hw::DuplicateMediaReferenceReply{};
        co_return co_await workspace_reply(current, std::move(message), std::move(reply));
    } else if (const auto* apply = std::get_if<hw::ApplyTransformation>(&request)) {
        auto uuid = parse_uuid(apply->uuid);
        if (!uuid) co_return Err{std::move(uuid).error()};
        // The uuid is checked before the transformation, so a request lacking both reports the
        // uuid.
        if (!apply->transformation) co_return Err{invalid_request("Transformation is required")};
        message.request = Request::Apply{*uuid, *apply->transformation};
        hw::Reply::Kind reply = hw::ApplyTransformationReply{};
        co_return co_await workspace_reply(current, std::move(message), std::move(reply));
    } else if (const auto* remove = std::get_if<hw::RemoveMediaReferences>(&request)) {
        // One bad uuid refuses the whole removal: nothing is sent, so no reference is removed.
        auto uuids = parse_uuids(remove->uuid);
        if (!uuids) co_return Err{std::move(uuids).error()};
        message.request = Request::Remove{std::move(*uuids), remove->purge_asset};
        hw::Reply::Kind reply = hw::RemoveMediaReferencesReply{};
        co_return co_await workspace_reply(current, std::move(message), std::move(reply));
    } else {
        // Any alternative not tested above is taken as Ping; ChangeShowDirectory never reaches
        // here because handle_request deals with it first. The Pong echoes the ping's id.
        const auto& ping = std::get<hw::Ping>(request);
        co_return hw::Reply::Kind(hw::Pong{ping.id});
    }
}

// Subscribes to the new workspace before listing it, so no status posted in between is lost, and
// leaves the old one only once the new one is in place. The same workspace is listed again and its
// subscription left as it is.
asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> change_show_directory(
    asio::io_context& io, const hw::Header& header, const std::string& path, const Workspace::Address& current,
    const StatusSelf& self, const TurnForList& turn) {
    // A path that cannot be opened gets an error reply, and the current workspace stays as it is.
    auto opened = co_await open_workspace(io, path);
    if (!opened) co_return RequestOutcome{error_response(header, opened.error()), std::nullopt};
    Workspace::Address next = std::move(*opened);
    // An empty outcome flagged client_gone: no reply is written and the workspace does not change.
    if (!co_await turn(next)) co_return RequestOutcome{{}, std::nullopt, true};

    // Compared by actor id, not by path, so two paths that yield the same workspace actor count as
    // the same workspace.
    const bool same = next.id() == current.id();
    if (!same) {
        auto subscribed = co_await subscribe(next, self);
        // A failed subscribe to the new workspace ends the request with a ConnectionError, which
        // gets no reply; the old subscription is untouched.
        if (!subscribed) co_return Err{ConnectionError{connection_error::Actor{subscribed.error()}}};
    }
    auto references = co_await fetch_references(next);
    if (!references) {
        // Only the subscription made just above is undone, its result ignored; the client keeps
        // its old workspace.
        if (!same) (void)co_await unsubscribe(next, self);
        co_return RequestOutcome{error_response(header, references.error()), std::nullopt};
    }
    if (same) {
        co_return RequestOutcome{reply_message(header, hw::ChangeShowDirectoryReply{std::move(*references)}),
                                 std::nullopt};
    }
    // The old workspace is left only now, once the new list is in hand.
    auto left = co_await unsubscribe(current, self);
    // When the old subscription cannot be dropped, the new one is dropped too, ignoring its
    // result, and the request ends with an Actor error instead of a reply.
    if (!left) {
        (void)co_await unsubscribe(next, self);
        co_return Err{ConnectionError{connection_error::Actor{left.error()}}};
    }
    // Within change_show_directory, only this outcome names a new workspace; each other one leaves
    // the current one in place.
    co_return RequestOutcome{reply_message(header, hw::ChangeShowDirectoryReply{std::move(*references)}),
                             std::move(next)};
}

}  // namespace

// Three layers are checked in order: the bytes decode, the message has a payload, the envelope has
// a header. A missing request is not refused here; the handlers answer it with EmptyRequest.
Incoming decode_request(std::span<const std::uint8_t> payload) {
    auto decoded = hw::decode_client_message(payload);
    if (!decoded) return Err{ConnectionError{connection_error::Decode{std::move(decoded).error()}}};
    if (!decoded->payload) return Err{ConnectionError{connection_error::PayloadEmpty{}}};
    auto& envelope = std::get<hw::RequestEnvelope>(*decoded->payload);
    if (!envelope.header) return Err{ConnectionError{connection_error::HeaderEmpty{}}};
    return DecodedRequest{std::move(*envelope.header), std::move(envelope.request)};
}

// Every handler failure gets code 500, whatever its kind; only the message text, from
// HandlerError::display, tells the kinds apart.
hw::ServerMessage error_response(hw::Header header, const HandlerError& error) {
    hw::ErrorReply reply;
    reply.code = 500;
    reply.message = error.display();
    return envelope_message(std::move(header), std::move(reply));
}

// Stops at the first text that fails: with three texts and the second one bad, the first parses,
// the second's error is returned and the third is never parsed.
holdkit::Result<std::vector<holdkit::Uuid>, HandlerError> parse_uuids(const std::vector<std::string>& texts) {
    std::vector<holdkit::Uuid> uuids;
    uuids.reserve(texts.size());
    for (const std::string& text : texts) {
        auto uuid = parse_uuid(text);
        if (!uuid) return Err{std::move(uuid).error()};
        uuids.push_back(*uuid);
    }
    return uuids;
}

asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> handle_first_request(asio::io_context& io,
                                                                                      Incoming incoming,
                                                                                      StatusSelf self, TurnForList turn) {
    // A packet that did not decode is passed up unchanged as a ConnectionError, which gets no
    // reply.
    if (!incoming) co_return Err{std::move(incoming).error()};
    const DecodedRequest& decoded = *incoming;
    auto started = co_await start_session(io, decoded, self, turn);
    // A refused Start is answered but names no workspace, so the connection still has none for its
    // next request.
    if (!started) co_return RequestOutcome{error_response(decoded.header, started.error()), std::nullopt};
    // Success with no session: the client left while its list waited.
    if (!*started) co_return RequestOutcome{{}, std::nullopt, true};
    auto& session = **started;
    co_return RequestOutcome{reply_message(decoded.header, hw::StartReply{std::move(session.references)}),
                             std::move(session.workspace)};
}

// current is taken by value, so the coroutine frame keeps its own copy of the address while it is
// suspended.
asio::awaitable<holdkit::Result<RequestOutcome, ConnectionError>> handle_request(asio::io_context& io, Incoming incoming,
                                                                                Workspace::Address current,
                                                                                StatusSelf self, TurnForList turn) {
    if (!incoming) co_return Err{std::move(incoming).error()};
    const DecodedRequest& decoded = *incoming;
    // Here an empty request gets an error reply and the current workspace is kept.
    if (!decoded.request) {
        co_return RequestOutcome{error_response(decoded.header, handler_error::EmptyRequest{}), std::nullopt};
    }
    // ChangeShowDirectory goes its own way: it alone can change the workspace, and it alone can
    // fail with a ConnectionError.
    if (const auto* change = std::get_if<hw::ChangeShowDirectory>(&*decoded.request)) {
        co_return co_await change_show_directory(io, decoded.header, change->path, current, self, turn);
    }
    // Every other request is answered against the current workspace and never replaces it.
    auto kind = co_await answer_request(*decoded.request, current);
    if (!kind) co_return RequestOutcome{error_response(decoded.header, kind.error()), std::nullopt};
    co_return RequestOutcome{reply_message(decoded.header, std::move(*kind)), std::nullopt};
}

}  // namespace mediahold::connection::v1
