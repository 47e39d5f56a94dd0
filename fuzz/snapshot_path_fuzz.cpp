// One media generator request from end to end: a media file made from the input (a YUV4MPEG clip, a
// netpbm picture, or the bytes as they are) in a temporary folder, and a transformation whose insets,
// position and rotation are raw numbers, answered as the generator answers it: opened, fitted,
// rendered and written as a JPEG file. A reply with media information comes with a JPEG of the
// fitted size at the output path; writing may fail only where the path cannot take a file.
#include "request_side.hpp"
#include "snapshot_step.hpp"

#include "vxapi/library.hpp"
#include "vxapi/snapshot_geometry.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The fixed part of the input, read in order; bytes past the end read as zero.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() {
        std::uint8_t b = 0;
        take(&b, 1);
        return b;
    }
    template <class T>
    T raw() {
        T value{};
        take(&value, sizeof value);
        return value;
    }
    std::span<const std::uint8_t> rest() const { return {data_ + used_, size_ - used_}; }

private:
    void take(void* out, std::size_t n) {
        const std::size_t k = std::min(n, size_ - used_);
        std::memcpy(out, data_ + used_, k);
        used_ += k;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// Box sides: small ones as they are (quick to render), then the sizes that meet the fit's limits.
constexpr std::uint32_t kLargeSides[] = {
    256,    320,    608,    1000,       1001,        1080,        1280,        1920,
    2048,   4096,   16384,  32767,      32768,       65498,       65499,       65500,
    65501,  65534,  65535,  65536,      65537,       100000,      131071,      1u << 20,
    1u << 24, 0x7ffffffeu, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xc0000000u, 0xfffffffeu, 0xffffffffu,
};
constexpr std::uint32_t box_side(std::uint8_t code) { return code < 224 ? code : kLargeSides[code - 224]; }
// Boxes with more pixels than this are skipped: rendering them is slow and adds no path.
constexpr std::int64_t kLargestBox = std::int64_t{1} << 22;

// The extension decides whether the file counts as audio.
constexpr const char* kExtensions[] = {".y4m", ".pgm", ".mp4", ".jpg", ".png", ".wav", ".MP3", ".xwav", "", ".aifc"};

enum class Output { Fresh, Existing, MissingFolder, DanglingLink, LinkToFile, Folder };
constexpr int kOutputs = 6;
bool writable(Output output) { return output != Output::MissingFolder && output != Output::Folder; }

struct Plane {
    int shift_x, shift_y;  // chroma subsampling as shifts
};
struct Chroma {
    const char* tag;
    int planes;  // 1 grey, 3 YUV, 4 YUV with alpha
    Plane chroma;
    int sample_bytes;
};
constexpr Chroma kChromas[] = {
    {"420jpeg", 3, {1, 1}, 1}, {"420paldv", 3, {1, 1}, 1}, {"420mpeg2", 3, {1, 1}, 1}, {"420", 3, {1, 1}, 1},
    {"422", 3, {1, 0}, 1},     {"444", 3, {0, 0}, 1},      {"444alpha", 4, {0, 0}, 1}, {"411", 3, {2, 0}, 1},
    {"mono", 1, {0, 0}, 1},    {"mono16", 1, {0, 0}, 2},   {"420p10", 3, {1, 1}, 2},   {"444p16", 3, {0, 0}, 2},
};
constexpr const char* kFrameRates[] = {"25:1", "30000:1001", "1:1", "0:1"};
constexpr char kInterlacing[] = {'p', 't', 'b', 'm'};

struct MediaShape {
    std::uint8_t kind, width, height, format, detail, frames;
    std::int32_t aspect_num, aspect_den;
};

// `count` bytes of picture data: the body over and over, or zeros when there is none.
std::string samples(std::span<const std::uint8_t> body, std::size_t count) {
    std::string out(count, '\0');
    if (!body.empty())
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(body[i % body.size()]);
    return out;
}

std::string yuv4mpeg(const MediaShape& m, std::span<const std::uint8_t> body) {
    const Chroma& c = kChromas[m.format % std::size(kChromas)];
    const int w = 1 + m.width % 64;
    const int h = 1 + m.height % 64;
    const std::size_t luma = std::size_t(w) * h;
    const std::size_t chroma = std::size_t(-((-w) >> c.chroma.shift_x)) * std::size_t(-((-h) >> c.chroma.shift_y));
    const std::size_t frame =
        (luma * (c.planes == 4 ? 2 : 1) + (c.planes >= 3 ? 2 * chroma : 0)) * std::size_t(c.sample_bytes);
    char header[160];
    std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%s I%c A%d:%d C%s\n", w, h,
                  kFrameRates[m.detail % std::size(kFrameRates)], kInterlacing[(m.detail >> 2) % 4], m.aspect_num,
                  m.aspect_den, c.tag);
    std::string out = header;
    const std::string data = samples(body, frame);
    for (int i = 0; i < 1 + m.frames % 3; ++i) out += "FRAME\n" + data;
    return out;
}

std::string netpbm(const MediaShape& m, std::span<const std::uint8_t> body) {
    const int w = 1 + m.width % 64;
    const int h = 1 + m.height % 64;
    const int maxval = m.detail < 128 ? 255 : m.detail < 192 ? 65535 : 1 + m.detail % 64 * 1024;
    const std::size_t sample = maxval > 255 ? 2 : 1;
    char header[160];
    std::size_t count = 0;
    switch (m.format % 5) {
        case 0:  // grey
            std::snprintf(header, sizeof header, "P5\n%d %d\n%d\n", w, h, maxval);
            count = std::size_t(w) * h * sample;
            break;
        case 1:  // colour
            std::snprintf(header, sizeof header, "P6\n%d %d\n%d\n", w, h, maxval);
            count = std::size_t(w) * h * 3 * sample;
            break;
        case 2:  // one bit per pixel
            std::snprintf(header, sizeof header, "P4\n%d %d\n", w, h);
            count = std::size_t((w + 7) / 8) * h;
            break;
        default: {  // PAM with alpha, grey or colour
            const bool colour = m.format % 5 == 4;
            std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                          w, h, colour ? 4 : 2, maxval, colour ? "RGB_ALPHA" : "GRAYSCALE_ALPHA");
            count = std::size_t(w) * h * (colour ? 4 : 2) * sample;
        }
    }
    return header + samples(body, count);
}

std::string media_file(const MediaShape& m, std::span<const std::uint8_t> body) {
    switch (m.kind % 3) {
        case 0: return yuv4mpeg(m, body);
        case 1: return netpbm(m, body);
        default: return {body.begin(), body.end()};
    }
}

std::vector<zq::data::Effect> effects(std::uint8_t code, float number) {
    std::vector<zq::data::Effect> out;
    for (int i = 0; i < (code & 3); ++i) {
        zq::data::Effect& e = out.emplace_back();
        e.enabled = ((code >> 2) & 1) == 0 || i % 2 == 0;
        if ((code >> 3) & 1) e.uuid = zq::data::Uuid{"67e55044-10b1-426f-9247-bb680e5fe0c8"};
        e.name = i == 1 ? "Sepia\xff" : "Blur";
        e.render_id = "fx." + std::to_string(i);
        // One variable of each type, and one without.
        const int kinds = 1 + (code >> 4) % 6;
        for (int k = 0; k < kinds; ++k) {
            zq::data::EffectVariable& v = e.variables.emplace_back();
            v.name = "v" + std::to_string(k);
            switch (k) {
                case 0: v.type = zq::data::EffectFloat{number, 1.0f, -number, number}; break;
                case 1: v.type = zq::data::EffectInt{static_cast<std::int32_t>(code) - 128, 0, -1, 1 << 30}; break;
                case 2: v.type = zq::data::EffectColor{zq::data::Color{number, 0, 1, 0.5f}, std::nullopt}; break;
                case 3: v.type = zq::data::EffectDirection{code, -1, 0xffffffffu}; break;
                case 4: v.type = zq::data::EffectDouble{double(number) * 1e300, 0.1, -1e300, 1e-320}; break;
                default: break;
            }
        }
    }
    return out;
}

// A folder of its own for the process's files, removed at exit.
struct WorkFolder {
    fs::path path;
    WorkFolder() {
        std::string name = (fs::temp_directory_path() / "snapshot-path-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        path = name;
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void empty() const {
        for (const auto& entry : fs::directory_iterator(path)) fs::remove_all(entry.path());
    }
};

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// The output path the request names, with whatever the choice puts there beforehand.
fs::path prepare_output(const fs::path& folder, Output output) {
    const fs::path jpeg = folder / "snapshot.jpg";
    switch (output) {
        case Output::Fresh: break;
        case Output::Existing: write_file(jpeg, "an older snapshot"); break;
        case Output::MissingFolder: return folder / "missing" / "snapshot.jpg";
        case Output::DanglingLink: fs::create_symlink(folder / "target.jpg", jpeg); break;
        case Output::LinkToFile:
            write_file(folder / "target.jpg", "an older snapshot");
            fs::create_symlink(folder / "target.jpg", jpeg);
            break;
        case Output::Folder: fs::create_directory(jpeg); break;
    }
    return jpeg;
}

// The size a JPEG file declares, or none when it is not one.
std::optional<zq::vxapi::FrameSize> jpeg_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), &tjDestroy);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!handle || tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                                       &colourspace) != 0)
        return std::nullopt;
    return zq::vxapi::FrameSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const WorkFolder work;
    static const auto renderer = [] {
        vx::vxSetMessageHandler([](vx::vxMessageType, std::string_view) {});
        return zq::vxapi::new_thumbnail_renderer(work.path.string());
    }();
    static unsigned long serial = 0;

    Bytes in(data, size);
    const std::uint8_t kind = in.byte();
    const char* extension = kExtensions[in.byte() % std::size(kExtensions)];
    const auto output = static_cast<Output>(in.byte() % kOutputs);
    const std::uint8_t flags = in.byte();
    helper::snapshot::Transformation t;
    t.width = box_side(in.byte());
    t.height = box_side(in.byte());
    t.rotation = in.raw<std::int32_t>();
    t.position = in.raw<float>();
    t.insets_left = in.raw<float>();
    t.insets_top = in.raw<float>();
    t.insets_right = in.raw<float>();
    t.insets_bottom = in.raw<float>();
    t.alpha_type = in.raw<std::int32_t>();
    t.flip_horizontally = (flags >> 1) & 1;
    t.flip_vertically = (flags >> 2) & 1;
    t.use_default_native_rotation = (flags >> 3) & 1;
    t.effects = effects(in.byte(), t.position);
    MediaShape shape{kind, in.byte(), in.byte(), in.byte(), in.byte(), in.byte(), 0, 0};
    shape.aspect_num = in.raw<std::int32_t>();
    shape.aspect_den = in.raw<std::int32_t>();

    const bool transformed = flags & 1;
    if (!transformed) t = stillwright::default_transformation();
    const auto box_w = static_cast<std::int32_t>(t.width), box_h = static_cast<std::int32_t>(t.height);
    if (box_w > 0 && box_h > 0 && std::int64_t{box_w} * box_h > kLargestBox) return 0;

    work.empty();
    const fs::path media = work.path / ("media-" + std::to_string(serial++) + extension);
    write_file(media, media_file(shape, in.rest()));
    const fs::path jpeg = prepare_output(work.path, output);

    helper::snapshot::Request request{media.string(), jpeg.string(), transformed ? std::optional(t) : std::nullopt};
    auto reply = stillwright::answer_request(*renderer, std::move(request));

    if (!reply) {
        // Only a path that cannot take a file makes the writer fail.
        const auto* jpeg_error = std::get_if<stillwright::MediaGeneratorError::Jpeg>(&reply.error().kind);
        if (jpeg_error == nullptr || writable(output) ||
            !std::holds_alternative<holdkit::IoError>(jpeg_error->error.kind))
            std::abort();
        return 0;
    }
    const auto& result = reply.value().result;
    if (!result) std::abort();
    if (const auto* error = std::get_if<helper::snapshot::Error>(&*result)) {
        if (error->message != stillwright::kInvalidFile && error->message != stillwright::kNoBitmap) std::abort();
        // No snapshot, no file.
        if (output == Output::Fresh && fs::exists(jpeg)) std::abort();
        return 0;
    }
    const auto& info = std::get<helper::snapshot::Response>(*result).metadata;
    if (!info || !writable(output)) std::abort();

    // The file holds a JPEG of the size the fit gives for the media the reply describes.
    zq::vxapi::MediaData described;
    described.width = info->width;
    described.height = info->height;
    described.rotation = info->rotation;
    const auto params = stillwright::snapshot_params(stillwright::snapshot_request_from(media.string(), t), described);
    const auto fitted = zq::vxapi::fit_frame_size(params);
    if (!fitted || jpeg_size(jpeg) != fitted.value()) std::abort();
    return 0;
}
