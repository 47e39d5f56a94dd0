#pragma once
// Writes a rendered frame as a JPEG snapshot file: quality 70, 4:2:0 chroma, baseline, accurate DCT.
// The file appears whole or not at all: it is encoded in memory, written to a temporary file in the
// same folder and renamed over the output path (over the file a symbolic link leads to, so the link
// stays). A folder that takes no new file gets the output file rewritten in place.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace stillwright {

struct BadImageData {
    std::uint64_t length = 0;
    std::uint64_t required = 0;
    friend bool operator==(const BadImageData&, const BadImageData&) = default;
};
struct ZeroImageDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ZeroImageDimensions&, const ZeroImageDimensions&) = default;
};
// The encoder refused the image (for example a side above 65500 pixels); its own text.
struct EncoderFailure {
    std::string message;
    friend bool operator==(const EncoderFailure&, const EncoderFailure&) = default;
};

// BadImageData { length: 8, required: 16 }, ZeroImageDimensions { width: 0, height: 2 },
// IoError(Os { ... }) or Encoder("...").
struct JpegError {
    std::variant<BadImageData, ZeroImageDimensions, holdkit::IoError, EncoderFailure> kind;
    friend bool operator==(const JpegError&, const JpegError&) = default;
};
void debug_write(std::string& out, const JpegError& error);

// One frame to write; moved into the writer.
struct JpegJob {
    std::vector<std::uint8_t> pixels;  // blue, green, red, alpha per pixel, rows top to bottom
    std::string output;
    std::uint64_t data_size = 0;  // bytes of pixel data when the frame was rendered
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

holdkit::Result<void, JpegError> save_snapshot_jpeg(JpegJob job);

// TurboJPEG reads TJ_OPTIMIZE, TJ_ARITHMETIC, TJ_RESTART and TJ_PROGRESSIVE from the environment,
// which would let an inherited variable change the file's form. Removes them; call once at start-up,
// before any other thread runs.
void clear_jpeg_environment();

}  // namespace stillwright
