// Client packets: decoding never crashes, and whatever decodes re-encodes to bytes that decode to the
// same value.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/helper_workspace.hpp"
#include "proto/testing/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = helper::workspace::decode_client_message(std::span(data, size));
    if (!decoded) {
        if (decoded.error().display().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
        return 0;
    }
    const auto again = proto::testing::encode_client_message(*decoded);
    auto redecoded = helper::workspace::decode_client_message(again);
    if (!redecoded) std::abort();
    if (proto::testing::encode_client_message(*redecoded) != again) std::abort();
    return 0;
}
