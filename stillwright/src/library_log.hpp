#pragma once
// Routes the rendering library's messages and FFmpeg's own log records into the process's logging
// pipeline. Install after the logging set-up.

namespace stillwright {

void route_library_logs();

}  // namespace stillwright
