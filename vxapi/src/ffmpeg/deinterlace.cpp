/*
 * Builds a one-off FFmpeg filter graph for each frame it is given: a buffer source, the estdif
 * filter and a buffer sink. It pushes the single frame through and reads back one whole picture.
 * The graph is freed on every return. Any filter error becomes a vxErrDecodeFailed failure naming
 * the failing step and FFmpeg's text.
 */
#include "deinterlace.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <memory>
#include <string>

namespace vx::ffmpeg {
namespace {

struct GraphFreer {
    void operator()(AVFilterGraph* graph) const noexcept { avfilter_graph_free(&graph); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFreer>;

// Example text: "Cannot deinterlace the picture: estdif: " followed by FFmpeg's description of rc.
holdkit::Err<Failure> filter_failure(const char* what, int rc) {
    return fail(vxErrDecodeFailed, std::string("Cannot deinterlace the picture: ") + what + ": " + error_text(rc));
}

}  // namespace

// Relies only on the decoder's flag; deinterlaced() itself processes any frame it is given.
bool is_interlaced(const AVFrame& frame) { return frame.interlaced_frame != 0; }

Outcome<FramePtr> deinterlaced(const AVFrame& frame) {
    GraphPtr graph(avfilter_graph_alloc());
    if (!graph) throw std::bad_alloc();
    // The graph's filters run without extra threads.
    graph->nb_threads = 1;

    // A lone frame, so the missing lines come from the kept field alone (edge-directed
    // interpolation); filters that look at neighbouring frames would keep the comb.
    const AVRational sample_aspect =
        frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0 ? frame.sample_aspect_ratio
                                                                                : AVRational{1, 1};
    // The source is described from the frame itself, with the pixel format as its number. A sample
    // aspect with a zero or negative part goes in as 1/1. The time base does not matter, since
    // only one frame with pts 0 passes. Example: a 720x576 frame of format 0 with aspect 16/15
    // gives "video_size=720x576:pix_fmt=0:time_base=1/1:pixel_aspect=16/15".
    const std::string source_arguments = "video_size=" + std::to_string(frame.width) + "x" +
                                         std::to_string(frame.height) + ":pix_fmt=" + std::to_string(frame.format) +
                                         ":time_base=1/1:pixel_aspect=" + std::to_string(sample_aspect.num) + "/" +
                                         std::to_string(sample_aspect.den);
    AVFilterContext* source = nullptr;
    AVFilterContext* interpolate = nullptr;
    AVFilterContext* sink = nullptr;
    if (const int rc = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in",
                                                    source_arguments.c_str(), nullptr, graph.get());
        rc < 0)
        return filter_failure("source", rc);
    // mode=frame gives one output per input frame rather than one per field. parity=auto takes the
    // field order from the frame. deint=all processes the frame whatever its interlaced flag says.
    if (const int rc = avfilter_graph_create_filter(&interpolate, avfilter_get_by_name("estdif"), "estdif",
                                                    "mode=frame:parity=auto:deint=all", nullptr, graph.get());
        rc < 0)
        return filter_failure("estdif", rc);
    if (const int rc = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                                    nullptr, graph.get());
        rc < 0)
        return filter_failure("sink", rc);
    // Source to filter to sink, each on pad 0; the graph must be fully linked before it is
    // configured.
    if (const int rc = avfilter_link(source, 0, interpolate, 0); rc < 0) return filter_failure("link", rc);
    if (const int rc = avfilter_link(interpolate, 0, sink, 0); rc < 0) return filter_failure("link", rc);
    // Configuration negotiates formats along the links, so it must come after linking and before
    // any frame is added.
    if (const int rc = avfilter_graph_config(graph.get(), nullptr); rc < 0) return filter_failure("set-up", rc);

    // A new reference to the caller's frame, so the caller keeps its own and the pts can be
    // changed here only.
    FramePtr input(av_frame_clone(&frame));
    if (!input) throw std::bad_alloc();
    input->pts = 0;
    if (const int rc = av_buffersrc_add_frame(source, input.get()); rc < 0) return filter_failure("input", rc);
    // Marking the end of input makes the filter flush its frame at once, so the sink has a frame
    // to return instead of waiting for more input.
    if (const int rc = av_buffersrc_add_frame(source, nullptr); rc < 0) return filter_failure("end of input", rc);
    FramePtr output = make_frame();
    // A graph that yields no frame fails here like the other steps.
    if (const int rc = av_buffersink_get_frame(sink, output.get()); rc < 0) return filter_failure("output", rc);
    return output;
}

}  // namespace vx::ffmpeg
