/*
 * Helpers the renderer tests share: they run the ffmpeg tool, read and write whole files as bytes,
 * compare BGRA pixels within a tolerance, and ask a thumbnail renderer for a snapshot. render
 * sizes the image before the call, so the renderer writes into a buffer of exactly width*height*4
 * bytes. make_renderer builds the renderer those calls go to.
 */
#include "test_media.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vxtest {

// A failed ASSERT returns only from this helper, so the calling test keeps running. -y overwrites
// any file already at the output path.
void ffmpeg(const std::string& arguments) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::ostream& operator<<(std::ostream& out, const Bgra& pixel) {
    return out << "(b " << pixel.b << ", g " << pixel.g << ", r " << pixel.r << ", a " << pixel.a << ")";
}

// The bound is inclusive: with the default 12, a channel off by exactly 12 still counts as near.
bool near(Bgra actual, Bgra expected, int tolerance) {
    return std::abs(actual.b - expected.b) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
           std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.a - expected.a) <= tolerance;
}

Bgra Image::at(int x, int y) const {
    // Pixels are packed 4 bytes each, row after row, with no padding. For width 4, (1,2) starts at
    // byte (2*4+1)*4 = 36. Widening to size_t before multiplying keeps large images from
    // overflowing int.
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

int32_t render(vx::vxThumbnailRenderer& renderer, const Render& request, Image& image) {
    image.width = request.width;
    image.height = request.height;
    // Filling with 0xEE first lets a test tell bytes the renderer never wrote from real black or
    // clear pixels.
    image.pixels.assign(static_cast<size_t>(request.width) * static_cast<size_t>(request.height) * 4, 0xEE);
    return renderer.MediaFileSnapshot(request.time, image.pixels, request.width, request.height, &request.insets,
                                      request.flip, request.rotation, request.alpha);
}

std::unique_ptr<vx::vxThumbnailRenderer> make_renderer() {
    vx::vxRenderCreateOptions options;
    options.resource_path = "/nonexistent/GLSL";
    options.backend = 2;
    options.debug_layer = 0;
    options.thumbnail_mode = 1;
    options.device = 0;
    return std::make_unique<vx::vxThumbnailRenderer>(options);
}

}  // namespace vxtest
