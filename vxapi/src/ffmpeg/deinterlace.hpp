#pragma once
// Turns a frame that holds two fields into one whole picture, with FFmpeg's estdif filter, so that
// moving content does not show the comb of the two fields.

#include "av_handles.hpp"
#include "failure.hpp"

namespace vx::ffmpeg {

// Whether the decoder marked the frame as holding two interlaced fields.
bool is_interlaced(const AVFrame& frame);

// The frame deinterlaced, at the same size, format and sample aspect.
Outcome<FramePtr> deinterlaced(const AVFrame& frame);

}  // namespace vx::ffmpeg
