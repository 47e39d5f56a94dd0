#pragma once
// From a decoded request to the reply: the default look, the renderer's request record, the reply's
// media information, and answering one request with the renderer.

#include "generator_error.hpp"
#include "snapshot_step.hpp"

#include "holdkit/result.hpp"
#include "proto/helper_snapshot.hpp"
#include "vxapi/thumbnail_renderer.hpp"

#include <string>

namespace stillwright {

inline constexpr std::string_view kInvalidFile = "Invalid File";
inline constexpr std::string_view kNoBitmap = "No bitmap info arrived from vxAPI";

// Used for a request that carries no transformation: the first frame in a 1920 × 1080 box.
helper::snapshot::Transformation default_transformation();

SnapshotRequest snapshot_request_from(const std::string& input, helper::snapshot::Transformation transformation);

// The reply's media information; the url is the request's input exactly as it came.
helper::snapshot::MediaInfo media_info_from(const std::string& input, const zq::vxapi::MediaData& media);

// Renders and writes the snapshot of one request. Fails only when the snapshot file cannot be
// written, which ends the process without a reply.
holdkit::Result<helper::snapshot::ResponseEnvelope, MediaGeneratorError> answer_request(
    zq::vxapi::ThumbnailRenderer& renderer, helper::snapshot::Request request);

}  // namespace stillwright
