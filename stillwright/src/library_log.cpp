#include "library_log.hpp"

#include "holdkit/logging/bridge.hpp"
#include "vxapi/library.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <string>
#include <string_view>

namespace stillwright {
namespace {

using holdkit::log::Level;

constexpr std::string_view kFfmpegTarget = "ffmpeg";
constexpr std::string_view kRendererTarget = "vxapi";

bool ffmpeg_level(int av_level, Level& level) {
    if (av_level < 0) return false;  // AV_LOG_QUIET
    if (av_level <= AV_LOG_ERROR) level = Level::Error;
    else if (av_level <= AV_LOG_WARNING) level = Level::Warn;
    else if (av_level <= AV_LOG_INFO) level = Level::Info;
    else if (av_level <= AV_LOG_DEBUG) level = Level::Debug;
    else level = Level::Trace;
    return true;
}

// FFmpeg hands over pieces of lines; each thread gathers its own until the line feed.
void on_av_log(void* context, int av_level, const char* format, va_list args) {
    Level level{};
    if (!ffmpeg_level(av_level, level) || !holdkit::log::enabled(level, kFfmpegTarget)) return;

    thread_local std::string pending;
    thread_local int print_prefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, av_level, format, copy, piece, sizeof piece, &print_prefix);
    va_end(copy);
    pending += piece;

    if (pending.empty() || pending.back() != '\n') return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    if (!pending.empty()) holdkit::log::forward_library_record(level, kFfmpegTarget, pending);
    pending.clear();
}

// The library's informational chatter ("effect_list size: ...") is for debugging, not for every request.
Level renderer_level(vx::vxMessageType type) {
    switch (type) {
        case vx::vxMessageType::Error: return Level::Error;
        case vx::vxMessageType::Warning: return Level::Warn;
        case vx::vxMessageType::Info:
        case vx::vxMessageType::Debug: return Level::Debug;
        default: return Level::Trace;
    }
}

}  // namespace

void route_library_logs() {
    av_log_set_callback(on_av_log);
    vx::vxSetMessageHandler([](vx::vxMessageType type, std::string_view text) {
        holdkit::log::forward_library_record(renderer_level(type), kRendererTarget, text);
    });
}

}  // namespace stillwright
