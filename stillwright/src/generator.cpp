/*
 * Runs the generator from start to end of its work. It sets up logging and sends the rendering
 * library's messages into that log. It then resolves the GLSL folder beside the executable and
 * builds one thumbnail renderer. After that it loops: it reads a request packet, decodes it,
 * answers it through answer_request and writes the encoded reply packet. Any failure in any of
 * these steps leaves the loop and is returned as a MediaGeneratorError, so the generator serves
 * requests only until its first error.
 */
#include "generator.hpp"

#include "library_log.hpp"
#include "request_side.hpp"

#include "holdkit/logging/event.hpp"
#include "holdkit/logging/setup.hpp"
#include "holdkit/path_text.hpp"
#include "holdkit/pipes/packet.hpp"
#include "proto/helper_snapshot.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace stillwright {
namespace {

constexpr std::string_view kTarget = "stillwright";

holdkit::Result<std::filesystem::path, holdkit::IoError> own_executable() {
    std::error_code ec;
    // The error_code overload does not throw, so a failure such as a missing /proc becomes an
    // IoError.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return holdkit::Err{holdkit::IoError::from_error_code(ec)};
    return path;
}

MediaGeneratorError io_error(holdkit::IoError error) { return {MediaGeneratorError::IO{std::move(error)}}; }

}  // namespace

holdkit::Result<std::filesystem::path, holdkit::IoError> resource_path() {
    auto executable = own_executable();
    if (!executable) return executable;
    // The folder beside the executable; resolved from the executable's folder, since ".." after a
    // file name does not resolve on this platform.
    std::error_code ec;
    // canonical fails when GLSL does not exist, so a missing folder is reported here as an IoError
    // rather than later by the renderer.
    auto folder = std::filesystem::canonical(executable.value().parent_path() / "GLSL", ec);
    if (ec) return holdkit::Err{holdkit::IoError::from_error_code(ec)};
    return folder;
}

std::unique_ptr<zq::vxapi::ThumbnailRenderer> create_renderer(const std::filesystem::path& resources) {
    auto renderer = zq::vxapi::new_thumbnail_renderer(holdkit::path_display(resources));
    // Every start-up pays this fixed one-second pause before the first request is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return renderer;
}

MediaGeneratorError run_generator(const PacketStreams& streams) {
    // The guard must stay alive for the whole function. A set-up failure returns before anything
    // is logged.
    auto guard = holdkit::log::setup_logging({"com.halcyforge.media-generator", "media-generator.txt"});
    if (!guard) return {MediaGeneratorError::Logger{std::move(guard).error()}};
    // This runs only after the logger exists, so the library's messages have somewhere to go.
    route_library_logs();

    HOLD_INFO(kTarget, "Started....");
    auto resources = resource_path();
    if (!resources) return io_error(std::move(resources).error());
    HOLD_INFO(kTarget, "Resource Path: " + holdkit::path_display(resources.value()));

    // Declared after the guard: the renderer goes first, then the log is written out.
    const auto renderer = create_renderer(resources.value());

    // The loop has no normal exit; each way out is an error return.
    for (;;) {
        HOLD_INFO(kTarget, "Waiting for a request....");
        auto payload = holdkit::pipes::blocking::read_packet(streams.requests);
        if (!payload) return io_error(std::move(payload).error());

        auto request = helper::snapshot::decode_snapshot_request(payload.value());
        // A packet that does not decode ends the process instead of getting an error reply.
        if (!request) return {MediaGeneratorError::Decode{std::move(request).error()}};

        // Media that cannot be opened, or a frame that was not rendered, still comes back as an Ok
        // error envelope. Only a failed or throwing JPEG write arrives here as an Err.
        auto reply = answer_request(*renderer, std::move(request).value());
        if (!reply) return std::move(reply).error();

        const auto bytes = helper::snapshot::encode_response_envelope(reply.value());
        // Because main ignores SIGPIPE, a closed reply pipe shows up here as an IoError.
        if (auto written = holdkit::pipes::blocking::write_packet(streams.replies, bytes); !written)
            return io_error(std::move(written).error());
    }
}

}  // namespace stillwright
