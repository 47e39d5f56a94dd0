/*
 * Computes the snapshot's pixel size and turns this layer's snapshot parameters into the library's
 * conventions. fit_frame_size takes the rotation in force, swaps the media sides on a quarter
 * turn, and subtracts the insets. It then fits that area into the requested box at the same
 * aspect, rounds, and evens the width, refusing results that are too big. The other helpers
 * reorder the insets, swap flip codes 1 and 2, and clamp the alpha code.
 */
#include "vxapi/snapshot_geometry.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace zq::vxapi {
namespace {

// Float to integer the way the renderer has always done it: toward zero, saturating, NaN as 0.
std::int32_t saturate_to_i32(double v) {
    // NaN becomes 0 before any comparison, because casting NaN to an integer is undefined.
    if (std::isnan(v)) return 0;
    // INT32_MAX and INT32_MIN are exact as doubles, so anything at or beyond them saturates; for
    // example 3e9 gives 2147483647. Values inside the range are cast, which truncates toward zero.
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

// When use_default_native_rotation is set, native_rotation wins and rotation is ignored.
std::int32_t rotation_in_force(const SnapshotParams& params) {
    return params.use_default_native_rotation ? params.native_rotation : params.rotation;
}

Outcome<FrameSize> fit_frame_size(const SnapshotParams& params) {
    const std::int32_t rotation = rotation_in_force(params);
    double media_w = params.media_width;
    double media_h = params.media_height;
    // Only the exact values 90 and 270 swap the sides; angles such as -90 or 450 leave width and
    // height as stored.
    if (rotation == 90 || rotation == 270) std::swap(media_w, media_h);

    const auto [left, top, right, bottom] = params.insets;
    // The inset sums are single precision before they meet the media size; fmax drops a NaN.
    const double avail_w = std::fmax(media_w - static_cast<double>(left + right), 1.0);
    const double avail_h = std::fmax(media_h - static_cast<double>(top + bottom), 1.0);

    const double box_w = params.width;
    const double box_h = params.height;
    std::int64_t out_w = 0;
    std::int64_t out_h = 0;
    // Whichever side of the box is relatively tighter is kept, and the other side is derived. Box
    // 400×100 with area 200×100: 4 > 2, so height stays 100 and width is 200·100/100 + 0.5 =
    // 200.5, truncated to 200. Box 1920×1080 with area 1024×576 has equal ratios and takes the
    // else branch: height is 576·1920/1024 + 0.5 = 1080.5, which becomes 1080.
    if (box_w / box_h > avail_w / avail_h) {
        out_h = params.height;
        out_w = saturate_to_i32(avail_w * box_h / avail_h + 0.5);
    } else {
        out_w = params.width;
        out_h = saturate_to_i32(avail_h * box_w / avail_w + 0.5);
    }
    // An odd width is raised by one; for example 201 becomes 202. Height is left as computed.
    if (out_w % 2 != 0) out_w += 1;

    // Each side is within 32 bits, so both products stay well inside 64 bits.
    const std::int64_t box_pixels = std::int64_t{params.width} * std::int64_t{params.height};
    // The area is compared with the requested box. A fit whose evened width pushes its area past
    // the box, such as a requested width of 7 kept in the else branch, is refused here.
    if (out_w * out_h > box_pixels) return holdkit::Err{Exception{std::string(kScaledDimensionsTooLarge)}};

    // Negative sides, sides above kLargestSnapshotSide, and any size whose 4-byte pixels exceed
    // the uint32 range all get the out-of-range error.
    const bool sides_ok =
        out_w >= 0 && out_h >= 0 && out_w <= kLargestSnapshotSide && out_h <= kLargestSnapshotSide;
    if (!sides_ok || out_w * out_h * 4 > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        return holdkit::Err{Exception{std::string(kSnapshotDimensionsOutOfRange)}};

    return FrameSize{static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h)};
}

// Reorders the insets from left, top, right, bottom into top, bottom, left, right.
std::array<float, 4> library_insets(const SnapshotParams& params) {
    const auto [left, top, right, bottom] = params.insets;
    return {top, bottom, left, right};
}

// Codes 1 and 2 trade places, 3 stays 3, and 0 or any other value becomes 0.
std::int32_t library_flip_mode(std::uint8_t flip) {
    switch (flip) {
        case 1: return 2;
        case 2: return 1;
        case 3: return 3;
        default: return 0;
    }
}

// Codes 0 and 1 pass through unchanged; 2 and every larger code become 2.
std::int32_t library_alpha_type(std::uint8_t alpha) { return alpha < 2 ? alpha : 2; }

}  // namespace zq::vxapi
