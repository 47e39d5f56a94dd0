#pragma once
// Routes the rendering library's messages, which carry FFmpeg's own errors and warnings too, into
// the process's logging pipeline. Install after the logging set-up.

namespace stillwright {

void route_library_logs();

}  // namespace stillwright
