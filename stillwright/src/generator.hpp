#pragma once
// The media generator's life: start-up, then one request at a time from standard input, each
// answered on standard output, until an error ends it.

#include "generator_error.hpp"
#include "packet_streams.hpp"

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"
#include "vxapi/thumbnail_renderer.hpp"

#include <filesystem>
#include <memory>

namespace stillwright {

// The folder "GLSL" beside the executable, made canonical.
holdkit::Result<std::filesystem::path, holdkit::IoError> resource_path();

std::unique_ptr<zq::vxapi::ThumbnailRenderer> create_renderer(const std::filesystem::path& resources);

// Returns only when something ended the process's work.
MediaGeneratorError run_generator(const PacketStreams& streams);

}  // namespace stillwright
