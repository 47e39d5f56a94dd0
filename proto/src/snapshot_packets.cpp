/*
 * Entry points for the snapshot package: debug forms, encoding of requests and response envelopes,
 * and decoding of both through the shared codec. A response envelope is encoded as it stands when
 * every string in it is valid UTF-8; otherwise only a repaired copy is encoded.
 */
#include "proto/helper_snapshot.hpp"

#include "codec/codec.hpp"
#include "codec/schemas.hpp"

namespace helper::snapshot {

void debug_write(std::string& out, const Transformation& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const Request& v) { proto::codec::debug_message(out, v); }

std::vector<std::uint8_t> encode_snapshot_request(const Request& request) {
    return proto::codec::encode_to_vec(request);
}

holdkit::Result<ResponseEnvelope, proto::DecodeError> decode_response_envelope(
    std::span<const std::uint8_t> payload) {
    return proto::codec::decode_payload<ResponseEnvelope>(payload.data(), payload.size());
}

holdkit::Result<Request, proto::DecodeError> decode_snapshot_request(std::span<const std::uint8_t> payload) {
    return proto::codec::decode_payload<Request>(payload.data(), payload.size());
}

std::vector<std::uint8_t> encode_response_envelope(const ResponseEnvelope& envelope) {
    bool well_formed = true;
    // This first pass only reads the strings, so a well-formed envelope, the common case, is
    // encoded without being copied.
    proto::codec::for_each_text(envelope, [&](const std::string& text) {
        well_formed = well_formed && proto::wire::is_utf8(text);
    });
    if (well_formed) return proto::codec::encode_to_vec(envelope);
    ResponseEnvelope repaired = envelope;
    // Only the strings that fail the check are rewritten, with U+FFFD in place of each bad
    // sequence, and this happens in the copy so the caller's envelope stays unchanged.
    proto::codec::for_each_text(repaired, [](std::string& text) {
        if (!proto::wire::is_utf8(text)) text = proto::wire::to_valid_utf8(text);
    });
    return proto::codec::encode_to_vec(repaired);
}

}  // namespace helper::snapshot
