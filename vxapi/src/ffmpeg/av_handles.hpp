#pragma once
// Owning handles for FFmpeg objects and FFmpeg error texts.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace vx::ffmpeg {

struct FormatCloser {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
struct IoContextFreer {
    // Frees the context and the buffer it currently owns (FFmpeg may have replaced ours).
    void operator()(AVIOContext* context) const noexcept {
        if (context != nullptr) av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFreer>;

// Allocations that throw std::bad_alloc instead of returning null.
FramePtr make_frame();
PacketPtr make_packet();

// "Invalid data found when processing input" and the like.
std::string error_text(int av_error);

}  // namespace vx::ffmpeg
