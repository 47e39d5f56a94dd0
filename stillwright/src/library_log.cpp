#include "library_log.hpp"

#include "holdkit/logging/bridge.hpp"
#include "vxapi/library.hpp"

#include <string_view>

namespace stillwright {
namespace {

using holdkit::log::Level;

constexpr std::string_view kRendererTarget = "vxapi";

// The library's informational chatter ("effect_list size: ...") is for debugging, not for every
// request; its errors and warnings, FFmpeg's among them, are the log's errors and warnings.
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
    vx::vxSetMessageHandler([](vx::vxMessageType type, std::string_view text) {
        holdkit::log::forward_library_record(renderer_level(type), kRendererTarget, text);
    });
}

}  // namespace stillwright
