#pragma once
// The rendering library behind zq::vxapi::ThumbnailRenderer.
//
// The media generator was written against a closed Windows rendering library; this is our own
// library with the same calls, values and records, rendering with FFmpeg. The bridge class only
// talks to what is declared here. Everything is plain C++: texts are std::string, lists are
// std::vector, the renderer is owned through std::unique_ptr.
//
// Typical use (one thread; the renderer is not shared between threads):
//
//   vx::vxSetMessageHandler([](vx::vxMessageType type, std::string_view text) { ... });
//   vx::vxRenderCreateOptions options;             // defaults for every member
//   options.resource_path = "/opt/app/GLSL";       // the renderer copies what it keeps
//   options.backend = 2; options.debug_layer = 0; options.thumbnail_mode = 1; options.device = 0;
//   auto renderer = std::make_unique<vx::vxThumbnailRenderer>(options);   // does not throw
//
//   vx::vxMediaData media;                         // members start at the presets (see below)
//   int32_t rc = renderer->MediaFileOpen(path, &media, effects, /*is_audio=*/0);
//   if (rc != vx::vxOK) ...                        // reason already sent to vxMessage (type 3)
//   std::vector<uint8_t> pixels(size_t(w) * h * 4);
//   vx::vxINSETSf insets{top, bottom, left, right};
//   rc = renderer->MediaFileSnapshot(time, pixels, w, h, &insets, vx::vxFlipMode::Horizontal,
//                                    rotation, vx::vxAlphaType::Straight);
//   renderer->MediaFileClose(false);
//
// Result codes are 32-bit: vxOK (0) or one of the negative vxErr* codes below. Every failure is
// also described through the message function (type vxMessageType::Error) before the call returns.
// No call throws except std::bad_alloc.

#include <array>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vx {

// ---- result codes ---------------------------------------------------------------------------

inline constexpr int32_t vxOK = 0;
inline constexpr int32_t vxErrInvalidArgument = -1;  // bad size, time, insets pointer, ...
inline constexpr int32_t vxErrNotAllowed = -2;       // not a regular file, protocol URL, text format
inline constexpr int32_t vxErrOpenFailed = -3;       // missing file, unknown or corrupt format
inline constexpr int32_t vxErrNoStream = -4;         // nothing to show (no video or image stream)
inline constexpr int32_t vxErrDecodeFailed = -5;     // no frame could be decoded at that time
inline constexpr int32_t vxErrTimedOut = -6;         // opening or decoding took too long
inline constexpr int32_t vxErrTooLarge = -7;         // picture above the pixel limit
inline constexpr int32_t vxErrNotOpen = -8;          // snapshot without an open media file

// ---- messages -------------------------------------------------------------------------------

enum class vxMessageType : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,     // e.g. "effect_list size: %i"
    Error = 3,    // failures
    Warning = 4,  // e.g. an effect that was not applied
};

// Receives every message of the library: those of the calls, from the thread that made the call,
// and FFmpeg's own errors and warnings (as Error and Warning), which may come from its decoding
// threads. Must be thread-safe.
using vxMessageHandler = std::function<void(vxMessageType type, std::string_view text)>;

// Installs the process-wide message handler; an empty handler restores the default, which writes
// each message as one line to standard error.
void vxSetMessageHandler(vxMessageHandler handler);

// Sends one message text to the handler, unchanged (a '%' in it is not a format).
void vxMessage(vxMessageType type, std::string_view text);

// printf-style form: vxMessage(vxMessageType::Info, "effect_list size: %i", count).
// Only numbers and C strings may follow the format.
template <class... Args>
    requires(sizeof...(Args) > 0 &&
             ((std::is_arithmetic_v<Args> || std::is_same_v<std::decay_t<Args>, const char*> ||
               std::is_same_v<std::decay_t<Args>, char*>) && ...))
void vxMessage(vxMessageType type, const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length < 0) {
        vxMessage(type, std::string_view(format));
        return;
    }
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
#pragma GCC diagnostic pop
    vxMessage(type, std::string_view(text));
}

// ---- records --------------------------------------------------------------------------------

// Options for a new renderer. Default-constructed members are the defaults.
struct vxRenderCreateOptions {
    std::string resource_path;  // folder of the renderer's resources (effect shaders)
    int32_t backend = 0;        // graphics back end; this renderer always decodes and scales on the CPU
    uint8_t debug_layer = 0;    // extra validation; no effect here
    uint8_t thumbnail_mode = 0; // one frame per request rather than playback; always so here
    uint64_t device = 0;        // existing device to share; none here
};

// Content types of vxMediaData::content_type.
inline constexpr int32_t vxContentUnknown = 0;
inline constexpr int32_t vxContentAudio = 1;
inline constexpr int32_t vxContentImage = 2;
inline constexpr int32_t vxContentVideo = 3;

// What MediaFileOpen reports about a media file. The initial values are the presets callers rely
// on; MediaFileOpen overwrites what it knows. All texts are valid UTF-8.
struct vxMediaData {
    uint32_t width = 0;            // picture width as shown (before rotation): non-square pixels stretch it
    uint32_t height = 0;           // stored picture height in pixels
    float frame_rate = 0.0f;       // frames per second; 0 for stills and audio
    float duration = 0.0f;         // seconds; 0 for stills or when unknown
    uint32_t audio_channels = 0;   // of the first audio stream
    std::string codec;             // codec name of the picture stream (audio stream for audio)
    std::string artist;            // from container or stream metadata
    std::string title;
    int32_t rotation = 0;          // clockwise degrees to display upright, 0..359
    int32_t content_type = vxContentUnknown;
    bool supports_hw_decode = true;
    bool has_alpha = false;        // the picture carries a real alpha channel (a JPEG's fourth plane is not one)
};

// Type codes of vxEffectVariable::type.
inline constexpr int32_t vxEffectVarInt = 0;
inline constexpr int32_t vxEffectVarFloat = 1;
inline constexpr int32_t vxEffectVarColor = 2;
inline constexpr int32_t vxEffectVarDirection = 3;

struct vxEffectVariable {
    std::string name;
    std::string display_name;   // empty when not given
    std::string description;
    int32_t type = vxEffectVarInt;
    std::array<float, 4> value{};  // one number in [0]; a colour as red, green, blue, alpha
    std::string annotation;     // empty when not given
};

struct vxEffect {
    std::string name;
    std::string render_id;
    std::string uuid;
    std::string behavior_description;
    std::string category;
    std::vector<vxEffectVariable> variables;
};

// Insets in media pixels (of the picture as displayed, after rotation), in this order.
struct vxINSETSf {
    float top = 0.0f;
    float bottom = 0.0f;
    float left = 0.0f;
    float right = 0.0f;
};

enum class vxFlipMode : int32_t {
    None = 0,
    Vertical = 1,    // upside down
    Horizontal = 2,  // mirrored left to right
    Both = 3,
};

enum class vxAlphaType : int32_t {
    Straight = 0,       // colour as stored, alpha as stored
    Premultiplied = 1,  // colour multiplied by alpha
    Opaque = 2,         // alpha ignored: colour as stored, alpha 255
};

// ---- renderer -------------------------------------------------------------------------------

struct RendererState;  // the open media file, kept ones, conversion state

class vxThumbnailRenderer {
public:
    // Copies what it keeps from the options; never fails.
    explicit vxThumbnailRenderer(const vxRenderCreateOptions& options);
    virtual ~vxThumbnailRenderer();
    vxThumbnailRenderer(const vxThumbnailRenderer&) = delete;
    vxThumbnailRenderer& operator=(const vxThumbnailRenderer&) = delete;

    // Opens a media file (a path to a regular file; URLs, pipes and devices are refused) and fills
    // *media. is_audio is 1 when the caller knows the file to be audio (no picture will be asked
    // for), else 0. Effects are accepted; each one this renderer cannot apply is reported through
    // vxMessage (Warning) and the picture is rendered without it. Opening a new file closes the
    // previous one. Returns vxOK or a vxErr* code.
    int32_t MediaFileOpen(const std::string& path, vxMediaData* media, const std::vector<vxEffect>& effects,
                          int32_t is_audio);

    // Renders the frame shown at `time` seconds of the open file into `buffer`, which must hold
    // width × height pixels of 4 bytes (blue, green, red, alpha), rows top to bottom without padding.
    // A negative or NaN time gives the first frame, a time past the end the last one. An interlaced
    // frame is deinterlaced first. The picture, at its display aspect, is
    // turned clockwise by `rotation` degrees (quarter turns; other angles round to the nearest),
    // cropped by the insets, flipped, then scaled to exactly width × height. Sizes must be positive,
    // at most 65500 each and width × height × 4 below 2^32. Does not change what is open.
    int32_t MediaFileSnapshot(double time, std::span<uint8_t> buffer, int32_t width, int32_t height,
                              const vxINSETSf* insets, vxFlipMode flip, int32_t rotation, vxAlphaType alpha);

    // Closes the open file. The renderer may keep the decoder for a later open of the same unchanged
    // file; release_cache = true drops every kept one as well. Kept files are closed when the next
    // open finds them deleted or replaced, and all of them after 10 s without a call.
    void MediaFileClose(bool release_cache);

private:
    std::string resource_path_;
    std::unique_ptr<RendererState> state_;
};

}  // namespace vx
