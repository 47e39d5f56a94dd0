#pragma once
// Test support: the directions of the client protocol that the media manager itself never takes
// (encoding client messages, decoding server messages), and readable failure output for every
// message in GoogleTest.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "holdkit/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/helper_snapshot.hpp"
#include "proto/helper_workspace.hpp"
#include "proto/zq_data.hpp"

namespace proto::testing {

std::vector<std::uint8_t> encode_client_message(const helper::workspace::ClientMessage& message);
holdkit::Result<helper::workspace::ServerMessage, DecodeError> decode_server_message(
    std::span<const std::uint8_t> payload);

// A client packet's payload holding one request with the given header id.
std::vector<std::uint8_t> encode_request(std::string id, helper::workspace::RequestEnvelope::Request request);

}  // namespace proto::testing

// Every message of the three packages, by namespace, for code that does one thing per message.
#define HOLD_PROTO_ZQ_DATA_MESSAGES(X) \
    X(Uuid) \
    X(Effect) \
    X(EffectVariable) \
    X(EffectInt) \
    X(EffectFloat) \
    X(EffectDouble) \
    X(EffectColor) \
    X(Color) \
    X(EffectDirection)

#define HOLD_PROTO_SNAPSHOT_MESSAGES(X) \
    X(Transformation) \
    X(Request) \
    X(ResponseEnvelope) \
    X(Response) \
    X(Error) \
    X(MediaInfo)

#define HOLD_PROTO_WORKSPACE_MESSAGES(X) \
    X(ClientMessage) \
    X(RequestEnvelope) \
    X(Header) \
    X(Start) \
    X(ProductInformation) \
    X(ChangeShowDirectory) \
    X(AddMediaReference) \
    X(DuplicateMediaReference) \
    X(ApplyTransformation) \
    X(RemoveMediaReferences) \
    X(Ping) \
    X(ServerMessage) \
    X(ReplyEnvelope) \
    X(ErrorReply) \
    X(Reply) \
    X(StartReply) \
    X(ChangeShowDirectoryReply) \
    X(AddMediaReferenceReply) \
    X(DuplicateMediaReferenceReply) \
    X(ApplyTransformationReply) \
    X(RemoveMediaReferencesReply) \
    X(Pong) \
    X(Notification) \
    X(ReferenceStatus) \
    X(SnapshotReady) \
    X(SnapshotPath) \
    X(SnapshotError) \
    X(SnapshotScheduled) \
    X(ReferenceRemoved)

// GoogleTest prints a failing value through these (found by argument-dependent lookup).
#define HOLD_PROTO_DECLARE_PRINT_TO(T) void PrintTo(const T& value, std::ostream* out);
namespace zq::data {
HOLD_PROTO_ZQ_DATA_MESSAGES(HOLD_PROTO_DECLARE_PRINT_TO)
}  // namespace zq::data
namespace helper::snapshot {
HOLD_PROTO_SNAPSHOT_MESSAGES(HOLD_PROTO_DECLARE_PRINT_TO)
}  // namespace helper::snapshot
namespace helper::workspace {
HOLD_PROTO_WORKSPACE_MESSAGES(HOLD_PROTO_DECLARE_PRINT_TO)
}  // namespace helper::workspace
namespace proto {
HOLD_PROTO_DECLARE_PRINT_TO(DecodeError)
}  // namespace proto
#undef HOLD_PROTO_DECLARE_PRINT_TO
