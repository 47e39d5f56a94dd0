/*
 * Renders one request's frame, or none. handle_snapshot_request first checks the input's extension
 * for audio. It then opens the file with the request's effects and, only for non-audio input,
 * renders one frame with parameters built by snapshot_params from the request and the opened
 * media. After a successful open it always closes the file. A failure never returns an error: it
 * writes one line to standard error and leaves the matching optional in SnapshotOutcome empty.
 * convert_effects and convert_effect_variables turn decoded effect records into the renderer's
 * records, dropping disabled effects and flattening every variable value into four floats.
 */
#include "snapshot_step.hpp"

#include "holdkit/debug.hpp"

#include <cstdio>
#include <limits>
#include <utility>

namespace stillwright {
namespace {

// The step's diagnostics go straight to standard error, not through the log.
void write_error_line(std::string_view prefix, const zq::vxapi::Exception& failure) {
    // The prefix, the exception text and the newline are built into one string first, so the whole
    // line goes out in a single fwrite followed by a flush.
    std::string line(prefix);
    holdkit::debug::write(line, failure);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Only 'A' to 'Z' change; every other byte, including the bytes of non-ASCII UTF-8 names, stays as
// it is, whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Double to float with IEEE rounding; values beyond the float range become infinities instead of
// the undefined behaviour of a plain conversion.
float narrow_to_float(double v) {
    // This constant lies halfway between the float maximum and 2^128. Round-to-nearest sends a
    // value at or above it to infinity, and a value between the maximum and it down to the
    // maximum. For example, float max + 1.0 comes back as float max.
    constexpr double kHalfwayAboveMax = 0x1.ffffffp127;
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v >= kHalfwayAboveMax) return std::numeric_limits<float>::infinity();
    if (v <= -kHalfwayAboveMax) return -std::numeric_limits<float>::infinity();
    if (v > kMax) return std::numeric_limits<float>::max();
    if (v < -kMax) return std::numeric_limits<float>::lowest();
    return static_cast<float>(v);
}

// A scalar goes in slot 0 and the other three slots are zero; the renderer record always takes
// four floats.
std::array<float, 4> single(float v) { return {v, 0.0f, 0.0f, 0.0f}; }

// An absent colour gives four zeros, the same as transparent black.
std::array<float, 4> rgba(const std::optional<zq::data::Color>& color) {
    if (!color) return {};
    return {color->red, color->green, color->blue, color->alpha};
}

}  // namespace

// The look (insets, flip, rotation, alpha, png) comes from the request, while native_rotation and
// the media size come from the opened file, so this can only be built after a successful open.
zq::vxapi::SnapshotParams snapshot_params(const SnapshotRequest& request, const zq::vxapi::MediaData& media) {
    zq::vxapi::SnapshotParams params;
    params.time = static_cast<double>(request.position);
    // Sizes wrap into the signed fields; the renderer refuses the negative boxes that makes.
    params.width = static_cast<std::int32_t>(request.width);
    // For example, a height of 3 000 000 000 becomes -1 294 967 296.
    params.height = static_cast<std::int32_t>(request.height);
    params.insets = request.insets;
    params.flip = request.flip;
    params.rotation = request.rotation;
    params.alpha = request.alpha;
    params.png = request.png;
    params.use_default_native_rotation = request.use_default_native_rotation;
    params.native_rotation = media.rotation;
    params.media_width = static_cast<std::int32_t>(media.width);
    params.media_height = static_cast<std::int32_t>(media.height);
    return params;
}

// The request is taken by value. Its effects are handed to the open call and its look to the frame
// call, and the renderer is left with no file open on return.
SnapshotOutcome handle_snapshot_request(zq::vxapi::ThumbnailRenderer& renderer, SnapshotRequest request) {
    // One test decides two things: how the file is opened and whether a frame is attempted at all.
    const bool audio = is_audio_file(request.input);

    auto opened = renderer.MediaFileOpen(request.input, request.effects, audio);
    // Nothing is open, so there is nothing to close; both optionals stay empty.
    if (!opened) {
        write_error_line("error opening media file: ", opened.error());
        return {};
    }
    // The reference points into outcome itself, which is not moved until the return, so it stays
    // valid for the frame call.
    SnapshotOutcome outcome{std::move(opened).value(), std::nullopt};
    const zq::vxapi::MediaData& media = *outcome.media;

    // Audio files keep their media information but never get a frame.
    if (!audio) {
        auto frame = renderer.MediaFileSnapshot(snapshot_params(request, media));
        if (!frame) {
            write_error_line("error taking snapshot: ", frame.error());
        } else {
            const zq::vxapi::Snapshot& f = frame.value();
            // The size is the pixel buffer's length. For example, 1920 × 1080 gives 8 294 400,
            // four bytes per pixel.
            std::fprintf(stderr, "snapshot is width=%u, height=%u, size=%zu\n", f.width, f.height, f.data.size());
            std::fflush(stderr);
            outcome.frame = std::move(frame).value();
        }
    }

    // The file is closed whether or not the frame succeeded, so the next request opens its file
    // afresh on the same renderer.
    renderer.MediaFileClose();
    return outcome;
}

bool is_audio_file(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    // Only the last path component counts, so a dot in a folder name is never taken as an
    // extension.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A name without a dot, or one whose only dot comes first (such as ".wav"), is not audio.
    if (dot == std::string_view::npos || dot == 0) return false;

    std::string extension(name.substr(dot + 1));
    for (char& c : extension) c = ascii_lower(c);
    // Extensions shorter than three characters cannot end with any listed suffix and are rejected
    // early.
    if (extension.size() < 3) return false;

    const std::string_view ext = extension;
    // These are suffix matches, not equality: "Song.MP3" lowers to "mp3" and matches, and so does
    // any longer extension ending in a listed suffix. "tone.mka" matches none and is treated as
    // video.
    for (std::string_view suffix : {"caf", "aac"})
        if (ext.ends_with(suffix)) return true;
    if (ext.size() > 3) {
        for (std::string_view suffix : {"aifc", "aiff", "midi"})
            if (ext.ends_with(suffix)) return true;
    }
    for (std::string_view suffix : {"mp3", "m4a", "wav", "mpa", "wma", "mid", "aif"})
        if (ext.ends_with(suffix)) return true;
    return false;
}

// Effects are taken by value so their strings can be moved out; the output keeps input order and
// may be shorter, since disabled entries are skipped.
std::vector<zq::vxapi::RenderEffect> convert_effects(std::vector<zq::data::Effect> effects) {
    std::vector<zq::vxapi::RenderEffect> out;
    for (zq::data::Effect& effect : effects) {
        if (!effect.enabled) continue;
        zq::vxapi::RenderEffect& e = out.emplace_back();
        e.name = std::move(effect.name);
        e.render_id = std::move(effect.render_id);
        // An effect without a uuid gets an empty string.
        e.uuid = effect.uuid ? std::move(effect.uuid->string) : std::string();
        e.behavior_description = std::move(effect.behavior_description);
        e.category = std::move(effect.category);
        e.variables = convert_effect_variables(std::move(effect.variables));
    }
    return out;
}

std::vector<zq::vxapi::RenderEffectVariable> convert_effect_variables(std::vector<zq::data::EffectVariable> variables) {
    std::vector<zq::vxapi::RenderEffectVariable> out;
    // Each variable yields exactly one record, even one without a type, so the size is known up
    // front.
    out.reserve(variables.size());
    for (zq::data::EffectVariable& variable : variables) {
        zq::vxapi::RenderEffectVariable& v = out.emplace_back();
        v.name = std::move(variable.name);
        v.description = std::move(variable.description);
        if (!variable.type) continue;  // reads as an integer with every number zero
        std::visit(
            [&v](const auto& t) {
                using T = std::decay_t<decltype(t)>;
                // Kind numbers 0 to 4 follow the alternatives in the order tested here; the last
                // branch takes whatever alternative is left.
                if constexpr (std::is_same_v<T, zq::data::EffectInt>) {
                    v.kind = 0;
                    // Integers go through float, so magnitudes above 2^24 can round to a nearby
                    // representable value.
                    v.value = single(static_cast<float>(t.value));
                    v.default_value = single(static_cast<float>(t.default_value));
                    v.min = single(static_cast<float>(t.min));
                    v.max = single(static_cast<float>(t.max));
                } else if constexpr (std::is_same_v<T, zq::data::EffectFloat>) {
                    v.kind = 1;
                    v.value = single(t.value);
                    v.default_value = single(t.default_value);
                    v.min = single(t.min);
                    v.max = single(t.max);
                } else if constexpr (std::is_same_v<T, zq::data::EffectColor>) {
                    // Colours carry a value and a default only; min and max are not set here.
                    v.kind = 2;
                    v.value = rgba(t.color);
                    v.default_value = rgba(t.default_color);
                } else if constexpr (std::is_same_v<T, zq::data::EffectDirection>) {
                    // Directions set value and default only, like colours.
                    v.kind = 3;
                    v.value = single(static_cast<float>(t.direction));
                    v.default_value = single(static_cast<float>(t.default_direction));
                } else {
                    v.kind = 4;
                    // This alternative holds doubles and goes through narrow_to_float, so values
                    // beyond the float range become the maximum or infinity rather than undefined
                    // behaviour.
                    v.value = single(narrow_to_float(t.value));
                    v.default_value = single(narrow_to_float(t.default_value));
                    v.min = single(narrow_to_float(t.min));
                    v.max = single(narrow_to_float(t.max));
                }
            },
            *variable.type);
    }
    return out;
}

}  // namespace stillwright
