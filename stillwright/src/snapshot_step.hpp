#pragma once
// The rendering part of one request: audio test, open, render one frame, close. Never fails toward
// its caller; each failure is one line on standard error and shows as a missing result.

#include "proto/zq_data.hpp"
#include "vxapi/bridge_records.hpp"
#include "vxapi/thumbnail_renderer.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stillwright {

struct SnapshotRequest {
    std::string input;
    std::vector<zq::vxapi::RenderEffect> effects;
    std::array<float, 4> insets{};  // left, top, right, bottom
    float position = 0.0f;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t rotation = 0;
    bool use_default_native_rotation = false;
    std::uint8_t flip = 0;   // bit 0 horizontal, bit 1 vertical
    std::uint8_t alpha = 0;  // 0 straight, 1 premultiplied, 2 other
    bool png = false;
};

struct SnapshotOutcome {
    std::optional<zq::vxapi::MediaData> media;  // present when the open succeeded
    std::optional<zq::vxapi::Snapshot> frame;   // present when a frame was rendered
};

// The frame parameters for an open file: the request's look with the media's own size and rotation.
zq::vxapi::SnapshotParams snapshot_params(const SnapshotRequest& request, const zq::vxapi::MediaData& media);

SnapshotOutcome handle_snapshot_request(zq::vxapi::ThumbnailRenderer& renderer, SnapshotRequest request);

// Audio files are known by the end of their extension, case ignored.
bool is_audio_file(std::string_view path);

// The enabled effects, in order, as the renderer takes them.
std::vector<zq::vxapi::RenderEffect> convert_effects(std::vector<zq::data::Effect> effects);
std::vector<zq::vxapi::RenderEffectVariable> convert_effect_variables(std::vector<zq::data::EffectVariable> variables);

}  // namespace stillwright
