// A small program that sets up logging as the real programs do and logs a known set of events, for
// the tests that need a fresh process (the pipeline is installed once per process, for good).
//
//   logging_probe <log file name> [--clock=<microseconds since 1970>] [--lines=N] [--tag=T]
//                 [--twice] [--preinstall]
#include "holdkit/logging/bridge.hpp"
#include "holdkit/logging/pipeline.hpp"
#include "holdkit/logging/setup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hl = holdkit::log;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    hl::SetupOptions options;
    long lines = 0;
    std::string tag = "probe";
    bool twice = false;
    bool preinstall = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--clock=")) {
            const auto micros = std::chrono::microseconds(std::strtoll(argv[i] + 8, nullptr, 10));
            options.clock = [micros] { return hl::TimePoint(micros); };
        } else if (arg.starts_with("--lines=")) {
            lines = std::strtol(argv[i] + 8, nullptr, 10);
        } else if (arg.starts_with("--tag=")) {
            tag = std::string(arg.substr(6));
        } else if (arg == "--twice") {
            twice = true;
        } else if (arg == "--preinstall") {
            preinstall = true;
        }
    }
    if (preinstall) {
        auto other = std::make_unique<hl::Pipeline>(hl::Filter::default_filter(), false, hl::system_clock(), stderr,
                                                    nullptr);
        hl::detail::install_pipeline(other);
    }
    auto guard = hl::setup_logging({"com.halcyforge.probe", argv[1]}, options);
    if (!guard) {
        std::fprintf(stderr, "Error: Logger(%s)\n", holdkit::debug::to_string(guard.error()).c_str());
        return 1;
    }
    if (twice) {
        auto again = hl::setup_logging({"com.halcyforge.probe", argv[1]}, options);
        std::fprintf(stderr, "Second: %s\n",
                     again ? "ok" : holdkit::debug::to_string(again.error()).c_str());
    }
    const std::string path = "/srv/show dir";
    HOLD_INFO("mediahold::server", "Server started", hl::display("path", path), hl::value("name", tag),
              hl::value("count", 3));
    HOLD_DEBUG("mediahold::server", "Hidden detail.");
    hl::forward_library_record(hl::Level::Warn, "ffmpeg", "Bridged record.");
    for (long n = 0; n < lines; ++n) HOLD_INFO("stillwright", "Line.", hl::value("tag", tag), hl::value("n", n));
    return 0;
}
