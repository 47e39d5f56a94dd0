/*
 * Entry points for the workspace package in the directions the server takes: it decodes client
 * messages and encodes server messages through the shared codec.
 */
#include "proto/helper_workspace.hpp"

#include "codec/codec.hpp"
#include "codec/schemas.hpp"

namespace helper::workspace {

holdkit::Result<ClientMessage, proto::DecodeError> decode_client_message(std::span<const std::uint8_t> payload) {
    return proto::codec::decode_payload<ClientMessage>(payload.data(), payload.size());
}

std::vector<std::uint8_t> encode_server_message(const ServerMessage& message) {
    return proto::codec::encode_to_vec(message);
}

}  // namespace helper::workspace
