#include "vxapi/library.hpp"

namespace vx {

class MediaCache {};

vxThumbnailRenderer::vxThumbnailRenderer(const vxRenderCreateOptions& options)
    : resource_path_(options.resource_path), cache_(std::make_unique<MediaCache>()) {}

vxThumbnailRenderer::~vxThumbnailRenderer() = default;

int32_t vxThumbnailRenderer::MediaFileOpen(const std::string&, vxMediaData*, const std::vector<vxEffect>&, int32_t) {
    vxMessage(vxMessageType::Error, "not implemented yet");
    return vxErrOpenFailed;
}

int32_t vxThumbnailRenderer::MediaFileSnapshot(double, std::span<uint8_t>, int32_t, int32_t, const vxINSETSf*,
                                               vxFlipMode, int32_t, vxAlphaType) {
    return vxErrNotOpen;
}

void vxThumbnailRenderer::MediaFileClose(bool) {}

}  // namespace vx
