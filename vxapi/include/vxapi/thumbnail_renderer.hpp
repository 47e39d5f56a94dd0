#pragma once
// zq::vxapi::ThumbnailRenderer: owns the library renderer and turns the request side's plain records
// into library calls and back. Every failure it detects is first sent to the library's message log
// (type Error) and then returned with the same text.

#include "vxapi/bridge_records.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace vx {
class vxThumbnailRenderer;
}

namespace zq::vxapi {

inline constexpr std::string_view kRendererIsNull = "renderer is nullptr";
inline constexpr std::string_view kPngNotSupported =
    "vxThumbnailRenderer does not support generating snapshot in PNG format";
inline constexpr std::string_view kSnapshotFailed = "Failed to generate snapshot";

class ThumbnailRenderer {
public:
    explicit ThumbnailRenderer(std::unique_ptr<vx::vxThumbnailRenderer> renderer);
    virtual ~ThumbnailRenderer();
    ThumbnailRenderer(const ThumbnailRenderer&) = delete;
    ThumbnailRenderer& operator=(const ThumbnailRenderer&) = delete;

    // Opens the media file with the given effects. A failed open leaves nothing open.
    Outcome<MediaData> MediaFileOpen(std::string_view path, const std::vector<RenderEffect>& effects,
                                     bool is_audio);

    // Renders one frame of the open file; the output size follows the fit rule.
    Outcome<Snapshot> MediaFileSnapshot(const SnapshotParams& params) const;

    // Closes the open file. Never fails toward the caller.
    void MediaFileClose();

private:
    std::unique_ptr<vx::vxThumbnailRenderer> renderer_;
};

// The process's renderer, its resources looked for in the given folder.
std::unique_ptr<ThumbnailRenderer> new_thumbnail_renderer(std::string_view resource_path);

}  // namespace zq::vxapi
