#include "picture.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace vx::ffmpeg {
namespace {

// A stream's colour tags arrive in enum fields that a decoder may fill with any number the stream
// holds; they are read as the integers they are, and numbers without a name count as untagged.
template <class Tag>
int tag_value(const Tag& field) {
    static_assert(sizeof(Tag) == sizeof(int));
    int value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

struct SourceFormat {
    AVPixelFormat format;
    bool full_range;
    bool is_yuv;
};

// The format swscale should read and whether its samples are full range. The old full-range
// "yuvj" formats become their plain twin with the range made explicit.
SourceFormat source_format(const AVFrame& frame) {
    const int range = tag_value(frame.color_range);
    int format = frame.format;
    bool full = range == AVCOL_RANGE_JPEG;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P; full = true; break;
        case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P; full = true; break;
        case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P; full = true; break;
        case AV_PIX_FMT_YUVJ440P: format = AV_PIX_FMT_YUV440P; full = true; break;
        case AV_PIX_FMT_YUVJ411P: format = AV_PIX_FMT_YUV411P; full = true; break;
        default: break;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    const bool is_yuv = desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3 &&
                        !(desc->flags & AV_PIX_FMT_FLAG_PAL);
    // Untagged video is limited range; untagged RGB, grey and palette pictures use every value.
    if (range != AVCOL_RANGE_MPEG && range != AVCOL_RANGE_JPEG) full = full || !is_yuv;
    return {static_cast<AVPixelFormat>(format), full, is_yuv};
}

int colour_matrix(const AVFrame& frame) {
    switch (tag_value(frame.colorspace)) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_FCC: return SWS_CS_FCC;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default:
            // Untagged: HD material is BT.709, smaller pictures BT.601.
            return frame.width >= 1280 || frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// Whether `region` can be cut out of the frame by moving plane pointers, with no rounding.
bool can_crop_in_place(const AVFrame& frame, Rect region) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (desc == nullptr) return false;
    if (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER))
        return false;
    return region.x % (1 << desc->log2_chroma_w) == 0 && region.y % (1 << desc->log2_chroma_h) == 0;
}

uint8_t premultiply(uint8_t colour, uint8_t alpha) {
    return static_cast<uint8_t>((static_cast<unsigned>(colour) * alpha + 127) / 255);
}

void apply_alpha(uint8_t* pixel, vxAlphaType alpha) {
    switch (alpha) {
        case vxAlphaType::Straight: break;
        case vxAlphaType::Premultiplied:
            pixel[0] = premultiply(pixel[0], pixel[3]);
            pixel[1] = premultiply(pixel[1], pixel[3]);
            pixel[2] = premultiply(pixel[2], pixel[3]);
            break;
        case vxAlphaType::Opaque: pixel[3] = 255; break;
    }
}

// Each output pixel is the rounded mean of a kx × ky block of the source.
void average_blocks(const uint8_t* source, int source_stride, int kx, int ky, Size size, uint8_t* destination,
                    int stride) {
    const unsigned count = static_cast<unsigned>(kx) * static_cast<unsigned>(ky);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            unsigned sum[4] = {0, 0, 0, 0};
            for (int by = 0; by < ky; ++by) {
                const uint8_t* row = source + static_cast<ptrdiff_t>(y * ky + by) * source_stride +
                                     static_cast<ptrdiff_t>(x) * kx * 4;
                for (int bx = 0; bx < kx * 4; bx += 4) {
                    sum[0] += row[bx];
                    sum[1] += row[bx + 1];
                    sum[2] += row[bx + 2];
                    sum[3] += row[bx + 3];
                }
            }
            uint8_t* out = destination + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * 4;
            for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
        }
    }
}

// The stored columns under `region`, a rectangle of the picture stretched to `displayed_width`.
Rect to_stored_columns(Rect region, int displayed_width, int stored_width) {
    if (displayed_width == stored_width) return region;
    const int64_t left = int64_t{region.x} * stored_width / displayed_width;
    const int64_t right = (int64_t{region.x + region.width} * stored_width + displayed_width - 1) / displayed_width;
    region.x = static_cast<int>(left);
    region.width = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(right, stored_width) - left));
    return region;
}

// A blue-green-red-alpha frame of `size`, its rows padded as FFmpeg pads them.
Outcome<FramePtr> bgra_frame(Size size) {
    FramePtr frame = make_frame();
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = size.width;
    frame->height = size.height;
    if (const int rc = av_frame_get_buffer(frame.get(), 0); rc < 0)
        return fail(vxErrDecodeFailed, "Cannot allocate a picture: " + error_text(rc));
    return frame;
}

Point flipped(Point p, Size size, vxFlipMode flip) {
    if (flip == vxFlipMode::Horizontal || flip == vxFlipMode::Both) p.x = size.width - 1 - p.x;
    if (flip == vxFlipMode::Vertical || flip == vxFlipMode::Both) p.y = size.height - 1 - p.y;
    return p;
}

}  // namespace

int display_width(int width, AVRational sample_aspect) {
    if (sample_aspect.num <= 0 || sample_aspect.den <= 0 || sample_aspect.num == sample_aspect.den) return width;
    const int64_t stretched = av_rescale(width, sample_aspect.num, sample_aspect.den);
    return static_cast<int>(std::clamp<int64_t>(stretched, 1, INT32_MAX));
}

bool has_alpha(int pixel_format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

Outcome<FramePtr> PictureRenderer::to_bgra(const AVFrame& frame) {
    auto done = convert(frame, {frame.width, frame.height});
    if (!done) return holdkit::Err{std::move(done).error()};
    // Handed over whole; the next conversion makes a frame of its own.
    return std::move(converted_);
}

Outcome<void> PictureRenderer::scale(const AVFrame& source, Rect region, Size size, uint8_t* destination, int stride) {
    FramePtr cropped(av_frame_clone(&source));
    if (!cropped) return fail(vxErrDecodeFailed, "Cannot reference the decoded picture");
    cropped->crop_left = static_cast<size_t>(region.x);
    cropped->crop_top = static_cast<size_t>(region.y);
    cropped->crop_right = static_cast<size_t>(source.width - region.x - region.width);
    cropped->crop_bottom = static_cast<size_t>(source.height - region.y - region.height);
    if (const int rc = av_frame_apply_cropping(cropped.get(), AV_FRAME_CROP_UNALIGNED); rc < 0)
        return fail(vxErrDecodeFailed, "Cannot crop the picture: " + error_text(rc));

    // swscale's filters lose precision (and shift colours) when shrinking by large factors: it
    // shrinks to a whole multiple of the size, at most four times less, and block averages finish.
    const int kx = std::max(1, cropped->width / (2 * size.width));
    const int ky = std::max(1, cropped->height / (2 * size.height));
    const Size step{size.width * kx, size.height * ky};
    auto done = convert(*cropped, step);
    if (!done) return done;
    if (kx == 1 && ky == 1) {
        av_image_copy_plane(destination, stride, converted_->data[0], converted_->linesize[0], size.width * 4,
                            size.height);
    } else {
        average_blocks(converted_->data[0], converted_->linesize[0], kx, ky, size, destination, stride);
    }
    return holdkit::Ok;
}

Outcome<void> PictureRenderer::convert(const AVFrame& source, Size size) {
    const SourceFormat format = source_format(source);
    const bool shrinking = size.width * 2 <= source.width || size.height * 2 <= source.height;
    scaler_.reset(sws_getCachedContext(scaler_.release(), source.width, source.height, format.format, size.width,
                                       size.height, AV_PIX_FMT_BGRA, shrinking ? SWS_AREA : SWS_BICUBIC, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) return fail(vxErrDecodeFailed, "Cannot convert pictures of this pixel format");
    // RGB sources pass through swscale's own YUV stage: the same matrix both ways keeps their colours.
    const int matrix = format.is_yuv ? colour_matrix(source) : SWS_CS_DEFAULT;
    sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(matrix), format.full_range ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

    // swscale's fast converters write whole blocks of pixels, past the end of a narrow row: they
    // write into a frame padded the way FFmpeg pads its own.
    if (!converted_ || converted_->width != size.width || converted_->height != size.height) {
        auto frame = bgra_frame(size);
        if (!frame) return holdkit::Err{std::move(frame).error()};
        converted_ = std::move(*frame);
    }
    const int rows = sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, converted_->data,
                               converted_->linesize);
    if (rows != size.height) return fail(vxErrDecodeFailed, "Cannot convert the picture");
    return holdkit::Ok;
}

Outcome<void> PictureRenderer::render(const AVFrame& frame, const PictureRequest& request,
                                      std::span<uint8_t> destination) {
    // Orientation and insets work on the picture as shown, at its display aspect; the cut is then
    // taken back to stored columns.
    const Size displayed{display_width(frame.width, request.sample_aspect), frame.height};
    const Size shown = shown_size(request.orientation, displayed);
    const Rect kept = inset_rect(shown, request.insets.top, request.insets.bottom, request.insets.left,
                                 request.insets.right);
    const Rect region = to_stored_columns(to_stored(request.orientation, displayed, kept), displayed.width, frame.width);
    // Scaled in the stored orientation; turned and flipped while copying to the caller.
    const Size scaled = shown_size(request.orientation, request.output);

    const bool direct = request.orientation == Orientation{} && request.flip == vxFlipMode::None;
    uint8_t* target = destination.data();
    if (!direct) {
        scratch_.resize(static_cast<size_t>(scaled.width) * static_cast<size_t>(scaled.height) * 4);
        target = scratch_.data();
    }

    Outcome<void> done = holdkit::Ok;
    if (can_crop_in_place(frame, region)) {
        done = scale(frame, region, scaled, target, scaled.width * 4);
    } else {
        // Odd offsets into subsampled chroma (or packed bit formats) cannot be cut exactly; cut
        // from a full-size converted copy instead.
        auto bgra = to_bgra(frame);
        if (!bgra) return holdkit::Err{std::move(bgra).error()};
        done = scale(**bgra, region, scaled, target, scaled.width * 4);
    }
    if (!done) return done;

    if (direct) {
        if (request.alpha != vxAlphaType::Straight) {
            for (size_t i = 0; i < destination.size(); i += 4) apply_alpha(&destination[i], request.alpha);
        }
        return holdkit::Ok;
    }

    // Every stored pixel moves by a fixed step per column and per row.
    const Size out = request.output;
    const auto place = [&](Point p) {
        const Point q = flipped(to_shown(request.orientation, scaled, p), out, request.flip);
        return static_cast<std::ptrdiff_t>(q.y) * out.width + q.x;
    };
    const std::ptrdiff_t origin = place({0, 0});
    const std::ptrdiff_t column_step = scaled.width > 1 ? place({1, 0}) - origin : 0;
    const std::ptrdiff_t row_step = scaled.height > 1 ? place({0, 1}) - origin : 0;
    const uint8_t* source = scratch_.data();
    for (int y = 0; y < scaled.height; ++y) {
        std::ptrdiff_t index = origin + row_step * y;
        for (int x = 0; x < scaled.width; ++x, source += 4, index += column_step) {
            uint8_t* pixel = destination.data() + index * 4;
            std::memcpy(pixel, source, 4);
            apply_alpha(pixel, request.alpha);
        }
    }
    return holdkit::Ok;
}

}  // namespace vx::ffmpeg
