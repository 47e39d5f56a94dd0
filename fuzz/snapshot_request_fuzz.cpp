// Turns arbitrary request payloads into frame parameters and fits the frame, the way the media
// generator does for each request: no input may overflow, and every frame that passes the fit
// must be one the snapshot file can hold.
#include "request_side.hpp"
#include "snapshot_step.hpp"

#include "proto/helper_snapshot.hpp"
#include "vxapi/snapshot_geometry.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 12 bytes are the media's width, height and rotation; the rest is the request.
    if (size < 12) return 0;
    zq::vxapi::MediaData media;
    std::memcpy(&media.width, data, 4);
    std::memcpy(&media.height, data + 4, 4);
    std::memcpy(&media.rotation, data + 8, 4);

    auto request = helper::snapshot::decode_snapshot_request(std::span<const std::uint8_t>(data + 12, size - 12));
    if (!request) return 0;
    auto transformation = request->transformation ? *request->transformation : stillwright::default_transformation();
    const auto snapshot_request = stillwright::snapshot_request_from(request->input, std::move(transformation));
    const auto params = stillwright::snapshot_params(snapshot_request, media);

    const auto size_or_error = zq::vxapi::fit_frame_size(params);
    if (!size_or_error) return 0;
    const auto [w, h] = size_or_error.value();
    if (w % 2 != 0 || w > 65500 || h > 65500) std::abort();
    if (std::uint64_t{w} * h * 4 > std::numeric_limits<std::uint32_t>::max()) std::abort();
    if (std::int64_t{w} * h > std::int64_t{params.width} * params.height) std::abort();
    return 0;
}
