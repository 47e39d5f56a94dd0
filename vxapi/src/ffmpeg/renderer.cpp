// vxThumbnailRenderer: the library's calls over the media sources, the picture renderer and the cache.
#include "av_handles.hpp"
#include "deinterlace.hpp"
#include "media_cache.hpp"
#include "media_source.hpp"
#include "picture.hpp"
#include "holdkit/utf8.hpp"
#include "vxapi/library.hpp"

#include <cmath>
#include <string>
#include <mutex>

namespace vx {
namespace {

constexpr int32_t largest_side = 65500;  // what a JPEG file can hold

// FFmpeg's errors and warnings become the library's own; FFmpeg hands over pieces of lines, which
// each thread gathers until the line feed.
void forward_ffmpeg_log(void* context, int level, const char* format, va_list arguments) {
    // FFmpeg's levels grow with verbosity, so this keeps panics, fatal errors, errors and warnings
    // and drops quiet (negative) and more talkative levels.
    if (level < 0 || level > AV_LOG_WARNING) return;
    // Both are per thread so pieces logged by different threads at once never mix in one line.
    // print_prefix carries over between calls so the context prefix is added only at the start of
    // a line.
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, arguments);
    // A piece longer than the buffer is cut short. If its line feed is cut off, the line runs on
    // into the next piece.
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &print_prefix);
    va_end(copy);
    pending += piece;
    // Nothing is sent until a piece ends the line, and the level used is that of the piece that
    // ends it.
    if (pending.empty() || pending.back() != '\n') return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    // A line of nothing but line breaks sends no message.
    if (!pending.empty())
        vxMessage(level <= AV_LOG_ERROR ? vxMessageType::Error : vxMessageType::Warning, holdkit::utf8_lossy(pending));
    pending.clear();
}

// Turns each failing call into one step: the text goes out as an error message and the code is
// returned.
int32_t report(const ffmpeg::Failure& failure) {
    vxMessage(vxMessageType::Error, failure.text);
    return failure.code;
}

}  // namespace

// The state behind the renderer: the open media file and the ones kept from before.
struct RendererState {
    // Names the file of open_source; both are empty while no file is open.
    std::string open_path;
    std::unique_ptr<ffmpeg::MediaSource> open_source;
    MediaCache cache;
    ffmpeg::PictureRenderer pictures;
};

vxThumbnailRenderer::vxThumbnailRenderer(const vxRenderCreateOptions& options)
    : resource_path_(options.resource_path), state_(std::make_unique<RendererState>()) {
    // The log level and callback are process-wide, so they are set once however many renderers are
    // created.
    static std::once_flag log_set_up;
    std::call_once(log_set_up, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(&forward_ffmpeg_log);
    });
}

vxThumbnailRenderer::~vxThumbnailRenderer() = default;

int32_t vxThumbnailRenderer::MediaFileOpen(const std::string& path, vxMediaData* media,
                                           const std::vector<vxEffect>& effects, int32_t is_audio) {
    // Closing first moves any open source into the cache, so reopening the same path can take it
    // back below without opening the file again.
    MediaFileClose(false);
    if (media == nullptr) return report({vxErrInvalidArgument, "No media description to fill"});
    // Effects are shaders from a catalogue this renderer does not have.
    for (const vxEffect& effect : effects) {
        vxMessage(vxMessageType::Warning, "Effect not applied: " + holdkit::utf8_lossy(effect.name) + " (" +
                                              holdkit::utf8_lossy(effect.render_id) + ")");
    }

    // Kept files that were deleted or replaced since are closed now, so their space is given back.
    state_->cache.drop_stale();
    auto identity = ffmpeg::regular_file_identity(path);
    if (!identity) return report(identity.error());
    // A cached source is reused only when both path and identity match; otherwise take gives null
    // and the file is opened afresh.
    std::unique_ptr<ffmpeg::MediaSource> source = state_->cache.take(path, *identity);
    if (!source) {
        auto opened = ffmpeg::MediaSource::open(path);
        if (!opened) return report(opened.error());
        source = std::move(*opened);
    }
    auto described = source->describe(is_audio != 0);
    if (!described) return report(described.error());
    *media = std::move(*described);
    state_->open_path = path;
    state_->open_source = std::move(source);
    return vxOK;
}

int32_t vxThumbnailRenderer::MediaFileSnapshot(double time, std::span<uint8_t> buffer, int32_t width, int32_t height,
                                               const vxINSETSf* insets, vxFlipMode flip, int32_t rotation,
                                               vxAlphaType alpha) {
    if (!state_->open_source) return report({vxErrNotOpen, "No media file is open"});
    if (width <= 0 || height <= 0)
        return report({vxErrInvalidArgument, "A snapshot needs at least one pixel, not " + std::to_string(width) +
                                                 " x " + std::to_string(height)});
    // The product is formed in 64 bits. At 65500 × 65500 × 4, about 17.2 billion bytes, it exceeds
    // UINT32_MAX, so both sides at the limit are refused together.
    if (width > largest_side || height > largest_side ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > UINT32_MAX)
        return report({vxErrInvalidArgument,
                       "Snapshot size too large: " + std::to_string(width) + " x " + std::to_string(height)});
    if (buffer.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        return report({vxErrInvalidArgument, "The pixel buffer does not hold " + std::to_string(width) + " x " +
                                                 std::to_string(height) + " pixels"});
    // The cast makes negative values huge, so they are refused along with too-large ones.
    if (static_cast<uint32_t>(flip) > 3 || static_cast<uint32_t>(alpha) > 2)
        return report({vxErrInvalidArgument, "Unknown flip mode or alpha type"});

    // The frame belongs to the source and stays valid only until its next picture_at call.
    auto picture = state_->open_source->picture_at(time);
    if (!picture) {
        // A file that failed to decode is not kept for later.
        state_->open_source.reset();
        return report(picture.error());
    }
    const AVFrame* frame = picture->frame;
    ffmpeg::FramePtr progressive;
    // The deinterlaced copy is owned by `progressive` and lives until this call returns.
    if (ffmpeg::is_interlaced(*frame)) {
        auto whole = ffmpeg::deinterlaced(*frame);
        if (!whole) return report(whole.error());
        progressive = std::move(*whole);
        frame = progressive.get();
    }
    // The requested rotation is added to the file's own turns. For example, own turns 1 with
    // rotation 270 gives 3 more turns, and (1 + 3) % 4 is upright.
    ffmpeg::PictureRequest request{
        .orientation = ffmpeg::then_turn(picture->orientation, ffmpeg::quarter_turns(rotation)),
        .sample_aspect = picture->sample_aspect,
        .insets = insets != nullptr ? *insets : vxINSETSf{},
        .flip = flip,
        .alpha = alpha,
        .output = {width, height},
    };
    auto rendered = state_->pictures.render(*frame, request, buffer);
    if (!rendered) return report(rendered.error());
    return vxOK;
}

void vxThumbnailRenderer::MediaFileClose(bool release_cache) {
    // The clear and reset after the moves leave both fields empty and null whether or not a source
    // was moved.
    if (state_->open_source) state_->cache.keep(std::move(state_->open_path), std::move(state_->open_source));
    state_->open_path.clear();
    state_->open_source.reset();
    // Only with release_cache are the kept sources closed as well.
    if (release_cache) state_->cache.clear();
}

}  // namespace vx
