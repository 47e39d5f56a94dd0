#pragma once
// Conversions between the bridge records and the library's records.

#include "vxapi/bridge_records.hpp"
#include "vxapi/library.hpp"

#include <vector>

namespace zq::vxapi {

// One library effect per effect, in order. A double parameter goes in as a float; an unknown kind
// as an all-zero integer. Only the kind and the value of a parameter reach the library.
std::vector<vx::vxEffect> to_library_effects(const std::vector<RenderEffect>& effects);

// The media description; fails with the UTF-8 error text when codec, artist or title is ill-formed.
Outcome<MediaData> media_data_from_library(vx::vxMediaData&& media);

}  // namespace zq::vxapi
