#pragma once
// Turns a decoded frame into the caller's blue-green-red-alpha pixels: colour conversion with the
// frame's own matrix and range, orientation, insets, flips, scaling and alpha handling.

#include "av_handles.hpp"
#include "failure.hpp"
#include "orientation.hpp"
#include "vxapi/library.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vx::ffmpeg {

struct PictureRequest {
    Orientation orientation;  // stored frame → shown picture (own orientation and requested turns)
    AVRational sample_aspect{1, 1};  // shape of a stored pixel; the picture is shown at that aspect
    vxINSETSf insets;         // in pixels of the shown picture
    vxFlipMode flip = vxFlipMode::None;
    vxAlphaType alpha = vxAlphaType::Straight;
    Size output;              // exact size of the result
};

class PictureRenderer {
public:
    // Writes output.width × output.height pixels into `destination` (which holds exactly that many).
    Outcome<void> render(const AVFrame& frame, const PictureRequest& request, std::span<uint8_t> destination);

private:
    Outcome<void> scale(const AVFrame& source, Rect region, Size size, uint8_t* destination, int stride);
    // Converts `source` to BGRA at `size` into converted_.
    Outcome<void> convert(const AVFrame& source, Size size);
    Outcome<FramePtr> to_bgra(const AVFrame& frame);

    ScalerPtr scaler_;
    FramePtr converted_;  // swscale's output, its rows padded
    std::vector<uint8_t> scratch_;
};

// The width a picture is shown at: its stored width stretched by the sample aspect ratio (an unknown
// ratio counts as square pixels), at least one pixel.
int display_width(int width, AVRational sample_aspect);

// Whether frames of this pixel format carry alpha.
bool has_alpha(int pixel_format);

}  // namespace vx::ffmpeg
