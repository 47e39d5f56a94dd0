/*
 * Implements the test-only directions of the client protocol, along with GoogleTest printers.
 * encode_request wraps a request in a header, envelope and client message, as a client packet
 * would carry it. The X-macro lists then expand to one PrintTo per message, and each writes the
 * codec's debug form.
 */
#include "proto/testing/messages.hpp"

#include <ostream>

#include "codec/codec.hpp"
#include "codec/schemas.hpp"

namespace proto::testing {

std::vector<std::uint8_t> encode_client_message(const helper::workspace::ClientMessage& message) {
    return codec::encode_to_vec(message);
}

holdkit::Result<helper::workspace::ServerMessage, DecodeError> decode_server_message(
    std::span<const std::uint8_t> payload) {
    return codec::decode_payload<helper::workspace::ServerMessage>(payload.data(), payload.size());
}

std::vector<std::uint8_t> encode_request(std::string id, helper::workspace::RequestEnvelope::Request request) {
    helper::workspace::RequestEnvelope envelope;
    // The header holds only the id. The request becomes the envelope's single request, and the
    // envelope becomes the client message's payload.
    envelope.header = helper::workspace::Header{std::move(id)};
    envelope.request = std::move(request);
    helper::workspace::ClientMessage message;
    message.payload = std::move(envelope);
    return encode_client_message(message);
}

}  // namespace proto::testing

// These are expanded outside proto::testing so that each PrintTo is defined in its message's own
// namespace, where argument-dependent lookup finds it.
#define HOLD_PROTO_DEFINE_PRINT_TO(T)                      \
    void PrintTo(const T& value, std::ostream* out) {       \
        std::string text;                                   \
        proto::codec::debug_message(text, value);           \
        *out << text;                                       \
    }

namespace zq::data {
HOLD_PROTO_ZQ_DATA_MESSAGES(HOLD_PROTO_DEFINE_PRINT_TO)
}  // namespace zq::data

namespace helper::snapshot {
HOLD_PROTO_SNAPSHOT_MESSAGES(HOLD_PROTO_DEFINE_PRINT_TO)
}  // namespace helper::snapshot

namespace helper::workspace {
HOLD_PROTO_WORKSPACE_MESSAGES(HOLD_PROTO_DEFINE_PRINT_TO)
}  // namespace helper::workspace

#undef HOLD_PROTO_DEFINE_PRINT_TO

namespace proto {
// A decode error prints its display text instead of a struct form, so a failing test shows the
// field path and description.
void PrintTo(const DecodeError& value, std::ostream* out) { *out << value.display(); }
}  // namespace proto
