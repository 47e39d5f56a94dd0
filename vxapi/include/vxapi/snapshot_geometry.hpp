#pragma once
// How a requested snapshot maps onto the frame the library renders: the rotation in force, the
// output size by the fit rule, and the library's numbering of insets, flips and alpha handling.

#include "vxapi/bridge_records.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace zq::vxapi {

inline constexpr std::string_view kScaledDimensionsTooLarge =
    "Scaled dimensions should be less than or equal to the product of the requested dimensions";
// A frame the snapshot file cannot hold: a side above JPEG's limit, a negative side (a box wider
// than 2^31 arrives wrapped), or more bytes than a 32-bit size counts.
inline constexpr std::string_view kSnapshotDimensionsOutOfRange =
    "Snapshot dimensions are out of range";

// JPEG stores at most this many pixels per side.
inline constexpr std::int64_t kLargestSnapshotSide = 65500;

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The media's own rotation when asked for, else the requested one.
std::int32_t rotation_in_force(const SnapshotParams& params);

// The output size: the media (sides swapped for exactly 90 or 270 degrees) less its insets, fitted
// into the requested box, with an even width. Fails with the text of the failed check.
Outcome<FrameSize> fit_frame_size(const SnapshotParams& params);

// Insets in the library's order: top, bottom, left, right.
std::array<float, 4> library_insets(const SnapshotParams& params);

// Library flip mode: 2 horizontal only, 1 vertical only, 3 both, 0 otherwise.
std::int32_t library_flip_mode(std::uint8_t flip);

// Library alpha type: 0 straight, 1 premultiplied, 2 for anything else.
std::int32_t library_alpha_type(std::uint8_t alpha);

}  // namespace zq::vxapi
