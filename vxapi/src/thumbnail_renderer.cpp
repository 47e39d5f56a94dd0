/*
 * Wraps the library's thumbnail renderer in calls that return Outcome values instead of status
 * codes. Opening converts the effects, calls the library, and checks the returned media
 * description; if that description is rejected, the file is closed again. A snapshot picks the
 * rotation and insets, fits the output size, allocates 4 bytes per pixel, and lets the library
 * fill the buffer. Failures from this layer also go to the library's message log, and thrown
 * std::exceptions become errors.
 */
#include "vxapi/thumbnail_renderer.hpp"

#include "vxapi/library.hpp"
#include "vxapi/library_records.hpp"
#include "vxapi/snapshot_geometry.hpp"

#include <exception>
#include <span>
#include <string>
#include <utility>

namespace zq::vxapi {
namespace {

// Logs a failure of this layer to the library's message log, then hands it back as the error.
Exception logged_failure(std::string text) {
    // The text goes in as a string_view, not as a format, so a % in a path stays literal; the
    // message tests check this.
    vx::vxMessage(vx::vxMessageType::Error, std::string_view(text));
    return Exception{std::move(text)};
}

}  // namespace

// Takes ownership of the library renderer; it may be null, and each call checks for that before
// use.
ThumbnailRenderer::ThumbnailRenderer(std::unique_ptr<vx::vxThumbnailRenderer> renderer)
    : renderer_(std::move(renderer)) {}

ThumbnailRenderer::~ThumbnailRenderer() = default;

Outcome<MediaData> ThumbnailRenderer::MediaFileOpen(std::string_view path, const std::vector<RenderEffect>& effects,
                                                    bool is_audio) {
    try {
        vx::vxMediaData media;
        const std::string library_path(path);
        const std::vector<vx::vxEffect> library_effects = to_library_effects(effects);
        // The effect count is logged before the null check, so it appears even when the open is
        // then refused.
        vx::vxMessage(vx::vxMessageType::Info, "effect_list size: %i", static_cast<int>(library_effects.size()));

        // Checked after the effects are converted and before anything reaches the library.
        if (!renderer_) return holdkit::Err{logged_failure(std::string(kRendererIsNull))};

        // The library takes the audio flag as 1 or 0. Any nonzero result is reported with the path
        // and the library's code in the text.
        const std::int32_t result = renderer_->MediaFileOpen(library_path, &media, library_effects, is_audio ? 1 : 0);
        if (result != 0) {
            return holdkit::Err{
                logged_failure("Failed to open media file: " + library_path + ", Error: " + std::to_string(result))};
        }
        auto data = media_data_from_library(std::move(media));
        // The caller closes only what opened successfully, so a description we cannot hand over
        // must not leave the file open behind it.
        if (!data) renderer_->MediaFileClose(false);
        return data;
    } catch (const std::exception& e) {
        // A std::exception from conversion or from the library becomes an error carrying its
        // what() text, without a log entry.
        return holdkit::Err{Exception{e.what()}};
    }
}

Outcome<Snapshot> ThumbnailRenderer::MediaFileSnapshot(const SnapshotParams& params) const {
    try {
        if (!renderer_) return holdkit::Err{logged_failure(std::string(kRendererIsNull))};

        // The same rotation that fit_frame_size uses internally is passed to the library, so the
        // fitted size and the drawn orientation agree.
        const std::int32_t rotation = rotation_in_force(params);
        // library_insets has already reordered the insets to top, bottom, left, right, so they are
        // copied into vxINSETSf unchanged.
        const auto [top, bottom, left, right] = library_insets(params);
        const vx::vxINSETSf insets{top, bottom, left, right};

        auto size = fit_frame_size(params);
        // A size refusal is logged and returned with fit_frame_size's own text.
        if (!size) return holdkit::Err{logged_failure(std::move(size).error().what)};
        const auto flip = static_cast<vx::vxFlipMode>(library_flip_mode(params.flip));
        const auto alpha = static_cast<vx::vxAlphaType>(library_alpha_type(params.alpha));
        // The png check comes after the size fit, so a bad size is reported before this refusal.
        if (params.png) return holdkit::Err{logged_failure(std::string(kPngNotSupported))};

        const auto [width, height] = size.value();
        // The fit rule keeps width × height × 4 within 32 bits, so the size converts safely.
        std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
        const std::int32_t result =
            renderer_->MediaFileSnapshot(params.time, std::span<std::uint8_t>(pixels), static_cast<std::int32_t>(width),
                                         static_cast<std::int32_t>(height), &insets, flip, rotation, alpha);
        // The library's status code is not passed on; every failure of the call gets the same
        // text.
        if (result != 0) return holdkit::Err{logged_failure(std::string(kSnapshotFailed))};
        return Snapshot{width, height, std::move(pixels)};
    } catch (const std::exception& e) {
        return holdkit::Err{Exception{e.what()}};
    }
}

// Passes false to the library's close. The library tests show that this keeps the file in its
// cache for a later open.
void ThumbnailRenderer::MediaFileClose() {
    if (!renderer_) {
        vx::vxMessage(vx::vxMessageType::Error, kRendererIsNull);
        return;
    }
    renderer_->MediaFileClose(false);
}

// Every renderer is created with these fixed options; only the resource path comes from the
// caller.
std::unique_ptr<ThumbnailRenderer> new_thumbnail_renderer(std::string_view resource_path) {
    vx::vxRenderCreateOptions options;
    options.resource_path = std::string(resource_path);
    options.backend = 2;
    options.debug_layer = 0;
    options.thumbnail_mode = 1;
    options.device = 0;
    return std::make_unique<ThumbnailRenderer>(std::make_unique<vx::vxThumbnailRenderer>(options));
}

}  // namespace zq::vxapi
