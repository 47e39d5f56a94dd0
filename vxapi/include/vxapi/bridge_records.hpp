#pragma once
// Plain records that cross between the media generator's request side and the renderer class.
// The request side never sees a library type; the renderer class never sees a protocol message.

#include "holdkit/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::vxapi {

// What one frame is to look like.
struct SnapshotParams {
    double time = 0.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::array<float, 4> insets{};  // left, top, right, bottom, in media pixels
    std::uint8_t flip = 0;          // bit 0 horizontal, bit 1 vertical
    std::int32_t rotation = 0;
    std::uint8_t alpha = 0;  // 0 straight, 1 premultiplied, 2 anything else
    bool png = false;
    bool use_default_native_rotation = false;
    std::int32_t native_rotation = 0;
    std::int32_t media_width = 0;
    std::int32_t media_height = 0;
};

// One rendered frame: width × height pixels of blue, green, red, alpha bytes.
struct Snapshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;
};

// What the library reports about an opened media file.
struct MediaData {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float fps = 0.0f;
    float duration = 0.0f;
    std::uint32_t num_audio_channels = 0;
    std::string codec;
    std::string artist;
    std::string title;
    std::int32_t rotation = 0;
    std::int32_t content_type = 0;
    bool supports_hw_decode = true;
    bool has_alpha_channel = false;

    friend bool operator==(const MediaData&, const MediaData&) = default;
};

// One parameter of an effect. Colours use all four elements (red, green, blue, alpha); every other
// kind keeps its number in element 0.
struct RenderEffectVariable {
    std::string name;
    std::string reserved;  // always empty; handed to the library
    std::string description;
    std::uint8_t kind = 0;  // 0 int, 1 float, 2 color, 3 direction, 4 double
    std::array<float, 4> min{};
    std::array<float, 4> max{};
    std::array<float, 4> default_value{};
    std::array<float, 4> value{};
    std::string reserved_tail;  // always empty; not handed on

    friend bool operator==(const RenderEffectVariable&, const RenderEffectVariable&) = default;
};

// One enabled effect.
struct RenderEffect {
    std::string name;
    std::string render_id;
    std::string uuid;
    std::string behavior_description;
    std::string category;
    std::vector<RenderEffectVariable> variables;

    friend bool operator==(const RenderEffect&, const RenderEffect&) = default;
};

// A failure of a renderer operation, carrying its text. Prints as Exception { what: "..." }.
struct Exception {
    std::string what;

    friend bool operator==(const Exception&, const Exception&) = default;
};
void debug_write(std::string& out, const Exception& e);

template <class T>
using Outcome = holdkit::Result<T, Exception>;

}  // namespace zq::vxapi
