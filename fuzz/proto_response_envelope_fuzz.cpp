// Media-generator replies: decoding never crashes, and whatever decodes re-encodes to bytes that
// decode to the same value.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/helper_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = helper::snapshot::decode_response_envelope(std::span(data, size));
    if (!decoded) {
        if (decoded.error().display().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
        return 0;
    }
    const auto again = helper::snapshot::encode_response_envelope(*decoded);
    auto redecoded = helper::snapshot::decode_response_envelope(again);
    if (!redecoded) std::abort();
    if (helper::snapshot::encode_response_envelope(*redecoded) != again) std::abort();
    return 0;
}
