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

// GoogleTest prints a failing value through these (found by argument-dependent lookup).
#define HOLD_PROTO_PRINT_TO(T) void PrintTo(const T& value, std::ostream* out);

namespace zq::data {
HOLD_PROTO_PRINT_TO(Uuid)
HOLD_PROTO_PRINT_TO(Effect)
HOLD_PROTO_PRINT_TO(EffectVariable)
HOLD_PROTO_PRINT_TO(EffectInt)
HOLD_PROTO_PRINT_TO(EffectFloat)
HOLD_PROTO_PRINT_TO(EffectDouble)
HOLD_PROTO_PRINT_TO(EffectColor)
HOLD_PROTO_PRINT_TO(Color)
HOLD_PROTO_PRINT_TO(EffectDirection)
}  // namespace zq::data

namespace helper::snapshot {
HOLD_PROTO_PRINT_TO(Transformation)
HOLD_PROTO_PRINT_TO(Request)
HOLD_PROTO_PRINT_TO(ResponseEnvelope)
HOLD_PROTO_PRINT_TO(Response)
HOLD_PROTO_PRINT_TO(Error)
HOLD_PROTO_PRINT_TO(MediaInfo)
}  // namespace helper::snapshot

namespace helper::workspace {
HOLD_PROTO_PRINT_TO(ClientMessage)
HOLD_PROTO_PRINT_TO(RequestEnvelope)
HOLD_PROTO_PRINT_TO(Header)
HOLD_PROTO_PRINT_TO(Start)
HOLD_PROTO_PRINT_TO(ProductInformation)
HOLD_PROTO_PRINT_TO(ChangeShowDirectory)
HOLD_PROTO_PRINT_TO(AddMediaReference)
HOLD_PROTO_PRINT_TO(DuplicateMediaReference)
HOLD_PROTO_PRINT_TO(ApplyTransformation)
HOLD_PROTO_PRINT_TO(RemoveMediaReferences)
HOLD_PROTO_PRINT_TO(Ping)
HOLD_PROTO_PRINT_TO(ServerMessage)
HOLD_PROTO_PRINT_TO(ReplyEnvelope)
HOLD_PROTO_PRINT_TO(ErrorReply)
HOLD_PROTO_PRINT_TO(Reply)
HOLD_PROTO_PRINT_TO(StartReply)
HOLD_PROTO_PRINT_TO(ChangeShowDirectoryReply)
HOLD_PROTO_PRINT_TO(AddMediaReferenceReply)
HOLD_PROTO_PRINT_TO(DuplicateMediaReferenceReply)
HOLD_PROTO_PRINT_TO(ApplyTransformationReply)
HOLD_PROTO_PRINT_TO(RemoveMediaReferencesReply)
HOLD_PROTO_PRINT_TO(Pong)
HOLD_PROTO_PRINT_TO(Notification)
HOLD_PROTO_PRINT_TO(ReferenceStatus)
HOLD_PROTO_PRINT_TO(SnapshotReady)
HOLD_PROTO_PRINT_TO(SnapshotPath)
HOLD_PROTO_PRINT_TO(SnapshotError)
HOLD_PROTO_PRINT_TO(SnapshotScheduled)
HOLD_PROTO_PRINT_TO(ReferenceRemoved)
}  // namespace helper::workspace

namespace proto {
HOLD_PROTO_PRINT_TO(DecodeError)
}  // namespace proto

#undef HOLD_PROTO_PRINT_TO
