/*
 * Turns one decoded snapshot request into a reply. A default transformation fills in when the
 * request sends none, and the transformation becomes the renderer's SnapshotRequest for
 * handle_snapshot_request. The rendered frame is written as a JPEG to the request's output path,
 * and the reply then carries the media's details. Media that cannot be opened, or a missing frame,
 * yields an error envelope with kInvalidFile or kNoBitmap, and the loop goes on. Only a failed or
 * throwing write returns a MediaGeneratorError.
 */
#include "request_side.hpp"

#include "jpeg_writer.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/logging/event.hpp"

#include <exception>
#include <utility>

namespace stillwright {
namespace {

using helper::snapshot::AlphaType;
using helper::snapshot::ResponseEnvelope;

// Straight maps to 0 and Premultiplied to 1; any other value, including one this code does not
// know, maps to 2.
std::uint8_t renderer_alpha(std::int32_t alpha_type) {
    switch (alpha_type) {
        case static_cast<std::int32_t>(AlphaType::Straight): return 0;
        case static_cast<std::int32_t>(AlphaType::Premultiplied): return 1;
        default: return 2;
    }
}

ResponseEnvelope error_reply(std::string_view message) {
    return ResponseEnvelope{helper::snapshot::Error{std::string(message)}};
}

// Writes the frame; anything the writer throws counts as the writing task dying.
holdkit::Result<void, MediaGeneratorError> write_snapshot(zq::vxapi::Snapshot frame, std::string output) {
    // The size is taken before frame.data is moved into the job.
    const std::uint64_t data_size = frame.data.size();
    // The initializers follow JpegJob's field order: pixels, output, data_size, width, height.
    JpegJob job{std::move(frame.data), std::move(output), data_size, frame.width, frame.height};
    try {
        if (auto saved = save_snapshot_jpeg(std::move(job)); !saved)
            return holdkit::Err{MediaGeneratorError{MediaGeneratorError::Jpeg{std::move(saved).error()}}};
        return holdkit::Ok;
    } catch (const std::exception& e) {
        return holdkit::Err{MediaGeneratorError{MediaGeneratorError::Join{JoinError{e.what()}}}};
    } catch (...) {
        return holdkit::Err{MediaGeneratorError{MediaGeneratorError::Join{JoinError{"unknown exception"}}}};
    }
}

}  // namespace

// Used when a request carries no transformation: a 1920 by 1080 frame with straight alpha and the
// media's own rotation; position -1.0f is passed through unchanged.
helper::snapshot::Transformation default_transformation() {
    helper::snapshot::Transformation t;
    t.position = -1.0f;
    t.rotation = 0;
    t.width = 1920;
    t.height = 1080;
    t.alpha_type = static_cast<std::int32_t>(AlphaType::Straight);
    t.use_default_native_rotation = true;
    return t;
}

SnapshotRequest snapshot_request_from(const std::string& input, helper::snapshot::Transformation t) {
    SnapshotRequest r;
    r.input = input;
    // Effects are moved out, which is possible because t is taken by value.
    r.effects = convert_effects(std::move(t.effects));
    // The insets are stored in the order left, top, right, bottom.
    r.insets = {t.insets_left, t.insets_top, t.insets_right, t.insets_bottom};
    r.position = t.position;
    r.width = t.width;
    r.height = t.height;
    r.rotation = t.rotation;
    r.use_default_native_rotation = t.use_default_native_rotation;
    // Horizontal flip is bit 1 and vertical flip is bit 2, so both together give 3.
    r.flip = static_cast<std::uint8_t>((t.flip_horizontally ? 1 : 0) | (t.flip_vertically ? 2 : 0));
    r.alpha = renderer_alpha(t.alpha_type);
    // The result is always a JPEG, matching write_snapshot, which encodes nothing else.
    r.png = false;
    return r;
}

helper::snapshot::MediaInfo media_info_from(const std::string& input, const zq::vxapi::MediaData& media) {
    helper::snapshot::MediaInfo info;
    // The url echoes the request's input string, not a value the renderer reports.
    info.url = input;
    info.width = media.width;
    info.height = media.height;
    info.fps = media.fps;
    info.duration = media.duration;
    info.num_audio_channels = media.num_audio_channels;
    info.codec = media.codec;
    info.artist = media.artist;
    info.title = media.title;
    info.rotation = media.rotation;
    info.content_type = media.content_type;
    info.has_alpha_channel = media.has_alpha_channel;
    info.supports_hw_decode = media.supports_hw_decode;
    return info;
}

holdkit::Result<ResponseEnvelope, MediaGeneratorError> answer_request(zq::vxapi::ThumbnailRenderer& renderer,
                                                                      helper::snapshot::Request request) {
    // The whole request is logged in debug form each time.
    HOLD_INFO("stillwright", "Handling request: " + holdkit::debug::to_string(request));

    helper::snapshot::Transformation transformation =
        request.transformation ? std::move(*request.transformation) : default_transformation();
    SnapshotOutcome outcome =
        handle_snapshot_request(renderer, snapshot_request_from(request.input, std::move(transformation)));

    // Media is checked before the frame, so an unopenable file reports kInvalidFile even when no
    // frame exists.
    if (!outcome.media) return error_reply(kInvalidFile);
    if (!outcome.frame) return error_reply(kNoBitmap);

    if (auto written = write_snapshot(std::move(*outcome.frame), request.output); !written)
        return holdkit::Err{std::move(written).error()};
    // The success reply is built only after the file is written, so an Ok response means the
    // snapshot exists at the output path.
    return ResponseEnvelope{helper::snapshot::Response{media_info_from(request.input, *outcome.media)}};
}

}  // namespace stillwright
