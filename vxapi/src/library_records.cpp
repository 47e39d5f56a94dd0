/*
 * Converts records between this layer and the library. Outgoing effects become library effects,
 * with each variable's kind number mapped to a library variable type. The library's media
 * description comes back as a MediaData, but only when its codec, artist and title texts pass the
 * UTF-8 check. The media description is taken by rvalue, so its strings are moved into the result
 * after all three have been checked.
 */
#include "vxapi/library_records.hpp"

#include "vxapi/utf8_check.hpp"

#include <string>
#include <utility>

namespace zq::vxapi {
namespace {

// Maps kinds 0 to 4 onto library variable types; any other kind keeps the default-constructed type
// and value. The display name is filled from the field called reserved.
vx::vxEffectVariable to_library(const RenderEffectVariable& variable) {
    vx::vxEffectVariable out;
    out.name = variable.name;
    out.display_name = variable.reserved;
    out.description = variable.description;
    switch (variable.kind) {
        case 0:
            out.type = vx::vxEffectVarInt;
            out.value[0] = variable.value[0];
            break;
        case 1:
        case 4:  // a double reaches the library as a float
            out.type = vx::vxEffectVarFloat;
            out.value[0] = variable.value[0];
            break;
        case 2:
            out.type = vx::vxEffectVarColor;
            // Only a colour keeps the whole value array; every other kind copies just its first
            // element.
            out.value = variable.value;
            break;
        case 3:
            out.type = vx::vxEffectVarDirection;
            out.value[0] = variable.value[0];
            break;
        default:
            break;  // unknown kinds stay an all-zero integer
    }
    return out;
}

}  // namespace

// Builds one library effect per input effect, in the same order, and converts each variable with
// to_library in its own order.
std::vector<vx::vxEffect> to_library_effects(const std::vector<RenderEffect>& effects) {
    std::vector<vx::vxEffect> out;
    out.reserve(effects.size());
    for (const RenderEffect& effect : effects) {
        // The reference from emplace_back stays valid while it is filled, because nothing else is
        // appended to out until the next pass of the loop.
        vx::vxEffect& e = out.emplace_back();
        e.name = effect.name;
        e.render_id = effect.render_id;
        e.uuid = effect.uuid;
        e.behavior_description = effect.behavior_description;
        e.category = effect.category;
        e.variables.reserve(effect.variables.size());
        for (const RenderEffectVariable& variable : effect.variables) e.variables.push_back(to_library(variable));
    }
    return out;
}

// The media description, provided every text is well-formed UTF-8.
Outcome<MediaData> media_data_from_library(vx::vxMediaData&& media) {
    // All three texts are checked before any is moved, so on failure the media object is
    // untouched. The first bad text in the order codec, artist, title decides the message, for
    // example "invalid utf-8 sequence of 1 bytes from index 1".
    for (const std::string* text : {&media.codec, &media.artist, &media.title}) {
        if (auto error = utf8_error(*text)) return holdkit::Err{Exception{std::move(*error)}};
    }
    MediaData out;
    out.width = media.width;
    out.height = media.height;
    out.fps = media.frame_rate;
    out.duration = media.duration;
    out.num_audio_channels = media.audio_channels;
    // The moves come only after the check, so a moved-from string never reaches the error path.
    out.codec = std::move(media.codec);
    out.artist = std::move(media.artist);
    out.title = std::move(media.title);
    out.rotation = media.rotation;
    out.content_type = media.content_type;
    out.supports_hw_decode = media.supports_hw_decode;
    out.has_alpha_channel = media.has_alpha;
    return out;
}

}  // namespace zq::vxapi
