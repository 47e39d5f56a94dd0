/*
 * Wraps FFmpeg allocations so that out-of-memory throws std::bad_alloc, and turns FFmpeg error
 * codes into readable texts.
 */
#include "av_handles.hpp"

#include <new>

namespace vx::ffmpeg {

FramePtr make_frame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

PacketPtr make_packet() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    return packet;
}

std::string error_text(int av_error) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    // A code with no description still gets a text, such as "error -42".
    if (av_strerror(av_error, buffer, sizeof buffer) < 0) return "error " + std::to_string(av_error);
    return buffer;
}

}  // namespace vx::ffmpeg
