#pragma once
// Tiny media files made with the ffmpeg tool for the renderer tests, and helpers to look at pixels.

#include "holdkit/testing/temp_dir.hpp"
#include "vxapi/library.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vxtest {

// A fresh folder, removed again at the end.
using TempFolder = holdkit::testing::TempDir;

// Runs the ffmpeg tool with these arguments (quiet, overwriting); fails the test when it fails.
void ffmpeg(const std::string& arguments);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

struct Bgra {
    int b = 0, g = 0, r = 0, a = 0;
};
std::ostream& operator<<(std::ostream& out, const Bgra& pixel);
// Whether every channel is within `tolerance` of the expected value.
bool near(Bgra actual, Bgra expected, int tolerance = 12);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    Bgra at(int x, int y) const;
};

inline constexpr Bgra red{0, 0, 255, 255};
inline constexpr Bgra green{0, 255, 0, 255};
inline constexpr Bgra blue{255, 0, 0, 255};
inline constexpr Bgra white{255, 255, 255, 255};

struct Render {
    double time = -1.0;
    int width = 0;
    int height = 0;
    vx::vxINSETSf insets{};
    vx::vxFlipMode flip = vx::vxFlipMode::None;
    int32_t rotation = 0;
    vx::vxAlphaType alpha = vx::vxAlphaType::Straight;
};

// Renders with `renderer` (a file must be open); returns the result code and the picture.
int32_t render(vx::vxThumbnailRenderer& renderer, const Render& request, Image& image);

std::unique_ptr<vx::vxThumbnailRenderer> make_renderer();

}  // namespace vxtest
