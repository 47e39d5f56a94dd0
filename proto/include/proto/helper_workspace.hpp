/*
 * Plain data types for the helper.workspace messages. A client packet decodes into ClientMessage,
 * which wraps a RequestEnvelope holding an optional Header and one of seven requests. The media
 * manager answers with a ServerMessage that holds either a ReplyEnvelope or a Notification. Each
 * oneof is a std::variant inside std::optional, so a oneof with no member is nullopt, which
 * differs from a member whose fields are all defaults. ReferenceStatus is reused in Start and
 * ChangeShowDirectory replies and in notifications, while Transformation and MediaInfo come from
 * helper.snapshot. Every type gets a defaulted ==, which compares all members in declaration
 * order.
 */
#pragma once
// Messages of the package helper.workspace: client requests in, replies and notifications out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "holdkit/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/helper_snapshot.hpp"

namespace helper::workspace {

using helper::snapshot::MediaInfo;
using helper::snapshot::Transformation;

// ---- client to media manager ----

struct Header {
    // The same Header type appears in both RequestEnvelope and ReplyEnvelope.
    std::string id;

    friend bool operator==(const Header&, const Header&) = default;
};

struct ProductInformation {
    std::string product_name;
    std::string major_version;
    std::string minor_version;
    std::string patch_version;
    std::string build_number;
    // Scalars carry no presence flag here, so 0 cannot be told apart from a field that was never
    // sent.
    std::int64_t build_date = 0;

    friend bool operator==(const ProductInformation&, const ProductInformation&) = default;
};

struct Start {
    // nullopt when the sub-message is absent, unlike an empty ProductInformation.
    std::optional<ProductInformation> product_info;
    std::string show_directory;

    friend bool operator==(const Start&, const Start&) = default;
};

struct ChangeShowDirectory {
    std::string path;

    friend bool operator==(const ChangeShowDirectory&, const ChangeShowDirectory&) = default;
};

struct AddMediaReference {
    std::string uuid;
    std::string url;

    friend bool operator==(const AddMediaReference&, const AddMediaReference&) = default;
};

struct DuplicateMediaReference {
    std::string source_uuid;
    std::string dest_uuid;

    friend bool operator==(const DuplicateMediaReference&, const DuplicateMediaReference&) = default;
};

struct ApplyTransformation {
    std::string uuid;
    // nullopt means no transformation was sent, whereas a Transformation with every field at its
    // default was present.
    std::optional<Transformation> transformation;

    friend bool operator==(const ApplyTransformation&, const ApplyTransformation&) = default;
};

struct RemoveMediaReferences {
    // Every uuid listed shares the single purge_asset flag, and an empty vector names no
    // reference.
    std::vector<std::string> uuid;
    bool purge_asset = false;

    friend bool operator==(const RemoveMediaReferences&, const RemoveMediaReferences&) = default;
};

struct Ping {
    std::int32_t id = 0;

    friend bool operator==(const Ping&, const Ping&) = default;
};

struct RequestEnvelope {
    // The oneof `request`, members in tag order 2 to 8.
    using Request = std::variant<Start, ChangeShowDirectory, AddMediaReference, DuplicateMediaReference,
                                 ApplyTransformation, RemoveMediaReferences, Ping>;

    std::optional<Header> header;
    // nullopt when no request member is present, for example when only a header arrived.
    std::optional<Request> request;

    friend bool operator==(const RequestEnvelope&, const RequestEnvelope&) = default;
};

struct ClientMessage {
    // The oneof `payload`; its one member is request_envelope (1).
    using Payload = std::variant<RequestEnvelope>;

    std::optional<Payload> payload;

    friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// ---- media manager to client ----

struct SnapshotPath {
    std::string path;

    friend bool operator==(const SnapshotPath&, const SnapshotPath&) = default;
};

struct SnapshotReady {
    // Each half is optional on its own, so a ready state may carry media info, a snapshot path,
    // both, or neither.
    std::optional<MediaInfo> media_info;
    std::optional<SnapshotPath> snapshot;

    friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
};

struct SnapshotError {
    std::int32_t code = 0;

    friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

// Has no fields, so which variant alternative is chosen is the whole message.
struct SnapshotScheduled {
    friend bool operator==(const SnapshotScheduled&, const SnapshotScheduled&) = default;
};

struct ReferenceRemoved {
    friend bool operator==(const ReferenceRemoved&, const ReferenceRemoved&) = default;
};

struct ReferenceStatus {
    // The oneof `state`: ready (2), error (3), scheduled (4), removed (5).
    using State = std::variant<SnapshotReady, SnapshotError, SnapshotScheduled, ReferenceRemoved>;

    // The state below is reported for this uuid. A nullopt state means no state member arrived.
    std::string uuid;
    std::optional<State> state;

    friend bool operator==(const ReferenceStatus&, const ReferenceStatus&) = default;
};

struct StartReply {
    // One status per entry, in the order given, and possibly empty.
    std::vector<ReferenceStatus> references;

    friend bool operator==(const StartReply&, const StartReply&) = default;
};

struct ChangeShowDirectoryReply {
    std::vector<ReferenceStatus> references;

    friend bool operator==(const ChangeShowDirectoryReply&, const ChangeShowDirectoryReply&) = default;
};

// This and the next three reply types are empty, so success is signalled only by which Reply
// alternative is chosen.
struct AddMediaReferenceReply {
    friend bool operator==(const AddMediaReferenceReply&, const AddMediaReferenceReply&) = default;
};

struct DuplicateMediaReferenceReply {
    friend bool operator==(const DuplicateMediaReferenceReply&, const DuplicateMediaReferenceReply&) = default;
};

struct ApplyTransformationReply {
    friend bool operator==(const ApplyTransformationReply&, const ApplyTransformationReply&) = default;
};

struct RemoveMediaReferencesReply {
    friend bool operator==(const RemoveMediaReferencesReply&, const RemoveMediaReferencesReply&) = default;
};

struct Pong {
    std::int32_t id = 0;

    friend bool operator==(const Pong&, const Pong&) = default;
};

struct Reply {
    // The oneof `kind`, members in tag order 1 to 7: the reply to the request with tag n + 1.
    using Kind = std::variant<StartReply, ChangeShowDirectoryReply, AddMediaReferenceReply,
                              DuplicateMediaReferenceReply, ApplyTransformationReply,
                              RemoveMediaReferencesReply, Pong>;

    std::optional<Kind> kind;

    friend bool operator==(const Reply&, const Reply&) = default;
};

struct ErrorReply {
    // Unlike SnapshotError, this carries a text message alongside its code.
    std::int32_t code = 0;
    std::string message;

    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

struct ReplyEnvelope {
    // The oneof `result`: reply (2) or error (3).
    using Result = std::variant<Reply, ErrorReply>;

    // Optional independently of result, so an envelope may carry a header with neither a reply nor
    // an error.
    std::optional<Header> header;
    std::optional<Result> result;

    friend bool operator==(const ReplyEnvelope&, const ReplyEnvelope&) = default;
};

struct Notification {
    // nullopt when the notification carries no status sub-message.
    std::optional<ReferenceStatus> status;

    friend bool operator==(const Notification&, const Notification&) = default;
};

struct ServerMessage {
    // The oneof `payload`: reply (1) or notification (2).
    using Payload = std::variant<ReplyEnvelope, Notification>;

    // nullopt encodes a ServerMessage with no payload member at all.
    std::optional<Payload> payload;

    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The payload of one client packet, decoded with the nesting budget 100.
holdkit::Result<ClientMessage, proto::DecodeError> decode_client_message(std::span<const std::uint8_t> payload);

// The payload of one packet to a client, exactly as long as its encoding.
std::vector<std::uint8_t> encode_server_message(const ServerMessage& message);

}  // namespace helper::workspace
