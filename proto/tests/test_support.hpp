/*
 * Helpers for the wire tests: they build byte vectors from ints, text or concatenated parts, frame
 * a length-delimited field, and route encode, decode and debug printing to the codec.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/schemas.hpp"
#include "proto/testing/messages.hpp"

namespace proto_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    // Each int keeps only its low 8 bits, so 0xFF and -1 give the same byte.
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Key, length and body of a length-delimited field.
inline Bytes len_field(int key, const Bytes& body) {
    // The key takes one byte, which holds only field numbers up to 15. The length follows as a
    // varint of up to 10 bytes; for example, 200 is written as 0xC8 0x01.
    Bytes out{static_cast<std::uint8_t>(key)};
    std::uint8_t len[10];
    out.insert(out.end(), len, proto::wire::write_varint(len, body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <class M>
Bytes encode(const M& message) {
    return proto::codec::encode_to_vec(message);
}

template <class M>
holdkit::Result<M, proto::DecodeError> decode(const Bytes& payload) {
    return proto::codec::decode_payload<M>(payload.data(), payload.size());
}

template <class M>
std::string debug(const M& message) {
    std::string out;
    proto::codec::debug_message(out, message);
    return out;
}

}  // namespace proto_test
