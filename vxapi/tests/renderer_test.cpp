// The FFmpeg renderer against real media made with the ffmpeg tool.
#include "test_media.hpp"

#include "vxapi/thumbnail_renderer.hpp"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>

namespace vxtest {
namespace {

using vx::vxFlipMode;
using vx::vxAlphaType;

// Media files, each made the first time a test asks for it.
const std::string& media(const std::string& name) {
    // Each media file is made once per process, on first request, in a static folder shared by
    // every test.
    static TempFolder folder;
    static std::map<std::string, std::string> made;
    // Later requests return the path already made without running ffmpeg again.
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::string path = folder.file(name);
    // Red beside blue, 64×32 in all.
    const std::string two_colours = "-f lavfi -i \"color=red:s=32x32:d=0.2[a];color=blue:s=32x32:d=0.2[b];[a][b]hstack\" ";
    // A 64×64 picture made of four 32×32 squares: red and lime on top, blue and white below.
    const std::string quadrants =
        "-f lavfi -i \"color=red:s=32x32[a];color=lime:s=32x32[b];color=blue:s=32x32[c];color=white:s=32x32[d];"
        "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack,format=rgb24\" ";
    if (name == "frames.mp4") {
        // 60 frames at 10 per second whose index shows in their brightness (left half: index % 16,
        // right half: index / 16, in steps of 16); keyframes every 30 frames and B-frames (some of
        // them references) in between, so a frame in the middle needs decoding from the keyframe.
        ffmpeg("-f lavfi -i \"color=black:s=64x48:r=10:d=6,format=gray,"
               "geq=lum='if(lt(X,32),mod(N,16),floor(N/16))*16+8'\" -c:v libx264 -g 30 -bf 3 -b-pyramid normal "
               "-qp 4 -pix_fmt yuv420p " + path);
    } else if (name == "uneven.mp4") {
        // 40 frames, frame k shown from 10·k² ms on: ever longer frames, B-frames among them.
        ffmpeg("-f lavfi -i \"color=black:s=64x48:r=10:d=4,format=gray,"
               "geq=lum='if(lt(X,32),mod(N,16),floor(N/16))*16+8',settb=1/1000,setpts='N*N*10'\" "
               "-fps_mode passthrough -c:v libx264 -g 30 -bf 3 -b-pyramid normal -qp 4 -pix_fmt yuv420p "
               "-video_track_timescale 1000 " + path);
    } else if (name == "turned.mp4") {
        // The clip is first encoded plain, then copied with rotate=270 metadata added; the
        // rotation test expects the renderer to report this as 90.
        ffmpeg(two_colours + "-c:v libx264 -pix_fmt yuv420p " + path + ".plain.mp4");
        ffmpeg("-i " + path + ".plain.mp4 -c copy -metadata:s:v:0 rotate=270 " + path);
    } else if (name == "quadrants.png") {
        ffmpeg(quadrants + "-frames:v 1 " + path);
    } else if (name == "quadrants.jpg") {
        // The same quadrants again, but 64×32, as a high-quality JPEG.
        ffmpeg("-f lavfi -i \"color=red:s=32x16[a];color=lime:s=32x16[b];color=blue:s=32x16[c];color=white:s=32x16[d];"
               "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack\" -frames:v 1 -q:v 2 " + path);
    } else if (name == "half-red.png") {
        // A 16×16 RGBA picture of red at half opacity.
        ffmpeg("-f lavfi -i \"color=red@0.5:s=16x16,format=rgba\" -frames:v 1 " + path);
    } else if (name == "portrait.mp4") {
        // Two 36×32 blocks stacked vertically give a 36×64 clip, white above black.
        ffmpeg("-f lavfi -i \"color=white:s=36x32:d=0.2[a];color=black:s=36x32:d=0.2[b];[a][b]vstack\" -c:v libx264 "
               "-pix_fmt yuv420p " + path);
    } else if (name == "bad-title.mkv") {
        // The shell's printf puts two bytes that are not valid UTF-8 between A and B in the title,
        // while the artist is well-formed; the properties test checks both.
        ffmpeg("-f lavfi -i color=gray:s=16x16:d=0.2 -c:v libx264 -metadata title=\"$(printf 'A\\377\\376B')\" "
               "-metadata artist=\"$(printf 'Zo\\303\\253')\" " + path);
    } else if (name == "halves-wide-pixels.mp4") {
        // Stored 32 × 16, red left and blue right, each pixel twice as wide as high.
        ffmpeg("-f lavfi -i \"color=red:s=16x16:d=0.1[a];color=blue:s=16x16:d=0.1[b];[a][b]hstack,setsar=2\" "
               "-c:v libx264 -qp 0 -pix_fmt yuv444p " + path);
    } else if (name == "combed.mp4") {
        // One interlaced frame whose first field is white and whose second is black, as a fast
        // movement leaves it.
        ffmpeg("-f lavfi -i \"color=white:s=64x48:r=50:d=0.02[a];color=black:s=64x48:r=50:d=0.02[b];"
               "[a][b]concat=n=2:v=1,tinterlace=interleave_top,setfield=tff\" -c:v libx264 -qp 0 -pix_fmt yuv420p "
               "-flags +ildct+ilme -frames:v 1 " + path);
    } else if (name == "tone.wav") {
        // A stereo WAV tone of 0.2 seconds, with an artist tag.
        ffmpeg("-f lavfi -i sine=d=0.2 -ac 2 -metadata artist=Someone " + path);
    } else if (name == "cover.mp3") {
        // An MP3 whose red PNG is stored as an attached picture, not as a video stream.
        ffmpeg("-f lavfi -i sine=d=0.3 -f lavfi -i color=red:s=16x16:d=0.04 -map 0 -map 1 -c:a libmp3lame "
               "-c:v png -disposition:v attached_pic " + path);
    } else {
        // An unknown name fails the test, but the path is still recorded and returned, though no
        // file was made there.
        ADD_FAILURE() << "no recipe for " << name;
    }
    return made.emplace(name, path).first->second;
}

struct Opened {
    // Each Opened gets its own renderer. The code starts at -100 so that a missing open cannot
    // pass for vxOK.
    std::unique_ptr<vx::vxThumbnailRenderer> renderer = make_renderer();
    vx::vxMediaData media;
    int32_t code = -100;
};

Opened open_media(const std::string& path, int32_t is_audio = 0, const std::vector<vx::vxEffect>& effects = {}) {
    Opened opened;
    opened.code = opened.renderer->MediaFileOpen(path, &opened.media, effects, is_audio);
    return opened;
}

// Messages sent through the library's message function while a test runs.
class MessageLog {
public:
    // The handler captures this, so the log must stay in place while it is installed. The mutex
    // guards the entries between the handler and of_type.
    MessageLog() {
        vx::vxSetMessageHandler([this](vx::vxMessageType type, std::string_view text) {
            std::lock_guard lock(mutex_);
            entries_.emplace_back(type, std::string(text));
        });
    }
    // Clearing the handler on destruction stops messages from reaching a destroyed log.
    ~MessageLog() { vx::vxSetMessageHandler({}); }
    std::vector<std::string> of_type(vx::vxMessageType type) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& [t, text] : entries_)
            if (t == type) texts.push_back(text);
        return texts;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<vx::vxMessageType, std::string>> entries_;
};

struct Spot {
    int x, y;
    Bgra colour;
};

// Renders `request` and checks the colour at each spot.
void expect_spots(vx::vxThumbnailRenderer& renderer, const Render& request, std::initializer_list<Spot> spots,
                  const std::string& what) {
    // The render helper's status must be vxOK before any spot is read; the per-spot checks are
    // non-fatal.
    Image image;
    ASSERT_EQ(render(renderer, request, image), vx::vxOK) << what;
    for (const Spot& spot : spots)
        EXPECT_PRED3(near, image.at(spot.x, spot.y), spot.colour, 30) << what << " at " << spot.x << "," << spot.y;
}

// ---- time selection ----------------------------------------------------------------------------

int frame_index(const Image& image) {
    // Each digit is stored as brightness digit·16 + 8, and this reverses it by rounding (r −
    // 8)/16. Frame 41 shows 9 on the left (152) and 2 on the right (40), and 9 + 16·2 = 41.
    const auto digit = [](Bgra pixel) { return static_cast<int>(std::lround((pixel.r - 8) / 16.0)); };
    return digit(image.at(image.width / 4, image.height / 2)) + 16 * digit(image.at(3 * image.width / 4, image.height / 2));
}

struct TimeCase {
    double time;
    int frame;
};

// Times at 10 frames per second over frames 0 to 59. Negative or NaN times give frame 0, and
// anything from the end on gives 59. 0.7f lies just below 0.7 as a double, yet it must still give
// frame 7, so a frame start rounded to single precision must still select that frame.
const TimeCase time_cases[] = {
    {-1.0, 0},   {std::numeric_limits<double>::quiet_NaN(), 0}, {0.0, 0},  {0.05, 0},
    {static_cast<double>(0.1f), 1},  // a frame's start, as a 32-bit float gives it
    {0.45, 4},   {static_cast<double>(0.7f), 7}, {2.99, 29}, {3.0, 30}, {3.25, 32}, {4.15, 41},
    {static_cast<double>(5.3f), 53}, {5.95, 59}, {6.0, 59}, {1e9, 59}, {std::numeric_limits<double>::infinity(), 59},
};

// Each case opens the file afresh, so every time is reached from a new decoder.
TEST(RendererTime, EachTimeAloneGivesTheFrameShownThen) {
    for (const TimeCase& c : time_cases) {
        Opened opened = open_media(media("frames.mp4"));
        ASSERT_EQ(opened.code, vx::vxOK);
        Image image;
        ASSERT_EQ(render(*opened.renderer, {.time = c.time, .width = 64, .height = 48}, image), vx::vxOK) << c.time;
        EXPECT_EQ(frame_index(image), c.frame) << "time " << c.time;
    }
}

TEST(RendererTime, TimesInAnyOrderOnOneRendererGiveTheFrameShownThen) {
    // One renderer serves every case. The order is made of indices into time_cases that move
    // forward, backward and across the keyframe at frame 30.
    auto renderer = make_renderer();
    // Forward within a group, backward, across groups, repeated, to the end and back to the start.
    const std::vector<int> order = {5, 6, 8, 9, 4, 4, 11, 13, 12, 0, 10, 7, 3, 15, 1, 2, 14, 9, 5};
    for (const int i : order) {
        const TimeCase& c = time_cases[i];
        vx::vxMediaData media_data;
        ASSERT_EQ(renderer->MediaFileOpen(media("frames.mp4"), &media_data, {}, 0), vx::vxOK);
        Image image;
        ASSERT_EQ(render(*renderer, {.time = c.time, .width = 32, .height = 24}, image), vx::vxOK);
        EXPECT_EQ(frame_index(image), c.frame) << "time " << c.time;
        // Closing with false between the cases lets the renderer keep the file for the next open.
        renderer->MediaFileClose(false);
    }
}

TEST(RendererTime, FramesOfUnevenLengthAreFoundExactly) {
    auto renderer = make_renderer();
    // Each frame asked for in the middle of its time, in an order that jumps back and forth.
    for (int i = 0; i < 39; ++i) {
        // Because 17 and 39 share no factor, k runs through every value from 0 to 38 exactly once,
        // in a jumping order.
        const int k = (i * 17) % 39;
        // Frame k runs from 10k² ms to 10(k+1)² ms, and this takes the midpoint; for k = 3, (90 +
        // 160)/2 = 125 ms, which is 0.125 s.
        const double time = (10.0 * k * k + 10.0 * (k + 1) * (k + 1)) / 2.0 / 1000.0;
        vx::vxMediaData media_data;
        ASSERT_EQ(renderer->MediaFileOpen(media("uneven.mp4"), &media_data, {}, 0), vx::vxOK);
        Image image;
        ASSERT_EQ(render(*renderer, {.time = time, .width = 64, .height = 48}, image), vx::vxOK);
        EXPECT_EQ(frame_index(image), k) << "time " << time;
        renderer->MediaFileClose(false);
    }
}

// ---- properties --------------------------------------------------------------------------------

TEST(RendererProperties, VideoClip) {
    Opened opened = open_media(media("frames.mp4"));
    ASSERT_EQ(opened.code, vx::vxOK);
    EXPECT_EQ(opened.media.width, 64u);
    EXPECT_EQ(opened.media.height, 48u);
    EXPECT_FLOAT_EQ(opened.media.frame_rate, 10.0f);
    // Sixty frames at 10 per second give about 6 seconds.
    EXPECT_NEAR(opened.media.duration, 6.0f, 0.05f);
    EXPECT_EQ(opened.media.audio_channels, 0u);
    EXPECT_EQ(opened.media.codec, "h264");
    EXPECT_EQ(opened.media.rotation, 0);
    EXPECT_EQ(opened.media.content_type, vx::vxContentVideo);
    EXPECT_FALSE(opened.media.has_alpha);
}

TEST(RendererProperties, PortraitClipKeepsItsSizeAndRendersUpright) {
    // The stacked clip is 36×64. Rendered at half that size, the white top half and black bottom
    // half must stay in place.
    Opened opened = open_media(media("portrait.mp4"));
    ASSERT_EQ(opened.code, vx::vxOK);
    EXPECT_EQ(opened.media.width, 36u);
    EXPECT_EQ(opened.media.height, 64u);
    Image image;
    ASSERT_EQ(render(*opened.renderer, {.width = 18, .height = 32}, image), vx::vxOK);
    EXPECT_PRED3(near, image.at(9, 4), white, 12);
    EXPECT_PRED3(near, image.at(9, 28), (Bgra{0, 0, 0, 255}), 12);
}

TEST(RendererProperties, RotationFromTheDisplayMatrixIsClockwise) {
    Opened opened = open_media(media("turned.mp4"));
    ASSERT_EQ(opened.code, vx::vxOK);
    // Stored 64 × 32, red left and blue right; shown turned a quarter clockwise: red on top.
    EXPECT_EQ(opened.media.width, 64u);
    EXPECT_EQ(opened.media.height, 32u);
    // The stored rotate=270 tag comes back as a clockwise 90.
    EXPECT_EQ(opened.media.rotation, 90);
    // The box is upright (32×64) because the reported rotation turns the 64×32 picture a quarter
    // turn.
    expect_spots(*opened.renderer, {.width = 32, .height = 64, .rotation = opened.media.rotation},
                 {{16, 8, red}, {16, 56, blue}}, "own rotation");
    // A caller's own rotation replaces the stored one.
    expect_spots(*opened.renderer, {.width = 64, .height = 32, .rotation = 0}, {{8, 16, red}, {56, 16, blue}},
                 "caller's rotation");
}

TEST(RendererProperties, InvalidUtf8TextsArriveRepaired) {
    Opened opened = open_media(media("bad-title.mkv"));
    ASSERT_EQ(opened.code, vx::vxOK);
    // Each of the two bad bytes becomes one U+FFFD, while the artist's two-byte ë passes through
    // unchanged.
    EXPECT_EQ(opened.media.title, "A\xEF\xBF\xBD\xEF\xBF\xBD" "B");
    EXPECT_EQ(opened.media.artist, "Zo\xC3\xAB");
}

TEST(RendererProperties, AudioFileOpensWithItsPropertiesAndHasNoPicture) {
    // The result must be the same whether or not the caller marks the file as audio.
    for (const int32_t is_audio : {1, 0}) {
        Opened opened = open_media(media("tone.wav"), is_audio);
        ASSERT_EQ(opened.code, vx::vxOK);
        EXPECT_EQ(opened.media.content_type, vx::vxContentAudio);
        EXPECT_EQ(opened.media.audio_channels, 2u);
        EXPECT_NEAR(opened.media.duration, 0.2f, 0.02f);
        EXPECT_EQ(opened.media.artist, "Someone");
        EXPECT_EQ(opened.media.codec, "pcm_s16le");
        Image image;
        // An audio file opens, but a snapshot reports vxErrNoStream.
        EXPECT_EQ(render(*opened.renderer, {.width = 16, .height = 16}, image), vx::vxErrNoStream);
    }
}

TEST(RendererProperties, CoverArtIsNotVideo) {
    // An attached cover picture leaves the content type as audio and gives no picture to render.
    Opened opened = open_media(media("cover.mp3"));
    ASSERT_EQ(opened.code, vx::vxOK);
    EXPECT_EQ(opened.media.content_type, vx::vxContentAudio);
    EXPECT_EQ(opened.media.codec, "mp3");
    Image image;
    EXPECT_EQ(render(*opened.renderer, {.width = 16, .height = 16}, image), vx::vxErrNoStream);
}

TEST(RendererProperties, NonSquarePixelsGiveTheDisplaySize) {
    struct Case {
        std::string what;
        std::string size;
        std::string encode;
        uint32_t width, height;
    };
    // The expected width is the stored width times the pixel aspect: 720·64/45 = 1024, 720·16/15 =
    // 768 and 1440·4/3 = 1920, while the height is kept.
    const Case cases[] = {
        {"PAL 16:9", "720x576", "-vf setsar=64/45 -c:v libx264 -preset ultrafast -f mp4", 1024, 576},
        {"MPEG-2 4:3", "720x576", "-vf setsar=16/15 -c:v mpeg2video -f mpeg", 768, 576},
        {"HDV", "1440x1080", "-vf setsar=4/3 -c:v libx264 -preset ultrafast -f mp4", 1920, 1080},
        {"square", "720x576", "-vf setsar=1 -c:v libx264 -preset ultrafast -f mp4", 720, 576},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        // Every case writes to the same name, which has no extension, so the container is chosen
        // by the -f in each recipe.
        const std::string path = folder.file("shaped");
        ffmpeg("-f lavfi -i color=gray:d=0.1:s=" + c.size + " -frames:v 1 -pix_fmt yuv420p " + c.encode + " " + path);
        Opened opened = open_media(path);
        ASSERT_EQ(opened.code, vx::vxOK) << c.what;
        EXPECT_EQ(opened.media.width, c.width) << c.what;
        EXPECT_EQ(opened.media.height, c.height) << c.what;
    }
}

TEST(RendererProperties, NonSquarePixelsFillABoxOfTheirDisplayShape) {
    TempFolder folder;
    const std::string path = folder.file("pal-wide.mp4");
    ffmpeg("-f lavfi -i color=gray:d=0.1:s=720x576 -vf setsar=64/45 -frames:v 1 -c:v libx264 -preset ultrafast "
           "-pix_fmt yuv420p " + path);
    // This goes through this layer's wrapper, and a resource folder that does not exist still lets
    // opening and snapshots succeed.
    auto renderer = zq::vxapi::new_thumbnail_renderer("/nonexistent/GLSL");
    auto media_data = renderer->MediaFileOpen(path, {}, false);
    ASSERT_TRUE(media_data.has_value());
    zq::vxapi::SnapshotParams params{};
    params.time = -1.0;
    params.width = 1920;
    params.height = 1080;
    // The display size is 1024×576. In a 1920×1080 box the aspect ratios are equal, so the fit
    // takes the else branch and returns height 576·1920/1024 + 0.5 = 1080.5, which truncates to
    // 1080.
    params.media_width = static_cast<int32_t>(media_data->width);
    params.media_height = static_cast<int32_t>(media_data->height);
    auto snapshot = renderer->MediaFileSnapshot(params);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->width, 1920u);
    EXPECT_EQ(snapshot->height, 1080u);
    renderer->MediaFileClose();
}

TEST(RendererProperties, CmykAndYcckJpegsHaveNoAlpha) {
    // TurboJPEG stores CMYK as YCCK; with the Adobe transform flag cleared the same file is read as
    // plain CMYK. Either way the decoder hands out a format with a fourth plane.
    const std::vector<unsigned char> cmyk(32 * 16 * 4, 100);
    tjhandle encoder = tjInitCompress();
    ASSERT_NE(encoder, nullptr);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means packed rows, and the picture uses 4:4:4 sampling at quality 90.
    ASSERT_EQ(tjCompress2(encoder, cmyk.data(), 32, 0, 16, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 90, 0), 0);
    const std::string ycck(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(encoder);
    // The Adobe APP14 segment holds the transform byte 11 bytes after its "Adobe" tag: 5 for the
    // tag, 2 for the version and 4 for the two flag words.
    const size_t adobe = ycck.find("Adobe");
    ASSERT_NE(adobe, std::string::npos);
    std::string plain = ycck;
    plain[adobe + 11] = 0;  // transform: none

    TempFolder folder;
    for (const auto& [name, bytes] : {std::pair{"ycck.jpg", ycck}, std::pair{"cmyk.jpg", plain}}) {
        write_file(folder.file(name), bytes);
        Opened opened = open_media(folder.file(name));
        ASSERT_EQ(opened.code, vx::vxOK) << name;
        EXPECT_EQ(opened.media.content_type, vx::vxContentImage) << name;
        EXPECT_FALSE(opened.media.has_alpha) << name;
        Image image;
        ASSERT_EQ(render(*opened.renderer, {.width = 8, .height = 4}, image), vx::vxOK) << name;
        // With no alpha in the file, the rendered pixel must be fully opaque.
        EXPECT_EQ(image.at(4, 2).a, 255) << name;
    }
}

// ---- pictures ----------------------------------------------------------------------------------

// Writes a copy of a JPEG file with an EXIF block that holds only the orientation tag.
std::string jpeg_with_orientation(const std::string& jpeg, int orientation, const std::string& out) {
    const std::string bytes = read_file(jpeg);
    // The EXIF payload comes to 6 + 8 + 2 + 8 + 4 + 4 = 32 bytes.
    std::string exif("Exif\0\0", 6);
    exif += std::string("II*\0\x08\0\0\0", 8);                        // little-endian TIFF, first IFD at 8
    exif += std::string("\x01\0", 2);                                 // one entry
    exif += std::string("\x12\x01\x03\0\x01\0\0\0", 8);               // Orientation, SHORT, count 1
    exif += std::string(1, static_cast<char>(orientation)) + std::string("\0\0\0", 3);
    exif += std::string("\0\0\0\0", 4);                               // no next IFD
    // A JPEG segment length counts its own two bytes but not the marker, so this is 34.
    const size_t length = exif.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    // The APP1 segment goes straight after the two-byte start-of-image marker, ahead of every
    // other segment.
    write_file(out, bytes.substr(0, 2) + segment + exif + bytes.substr(2));
    return out;
}

struct Quadrants {
    Bgra top_left, top_right, bottom_left, bottom_right;
};

// Samples the centre of each quadrant, so edge blending from scaling does not affect the check.
void expect_quadrants(const Image& image, const Quadrants& expected, const std::string& what, int tolerance = 40) {
    const int w = image.width, h = image.height;
    EXPECT_PRED3(near, image.at(w / 4, h / 4), expected.top_left, tolerance) << what << ": top left";
    EXPECT_PRED3(near, image.at(3 * w / 4, h / 4), expected.top_right, tolerance) << what << ": top right";
    EXPECT_PRED3(near, image.at(w / 4, 3 * h / 4), expected.bottom_left, tolerance) << what << ": bottom left";
    EXPECT_PRED3(near, image.at(3 * w / 4, 3 * h / 4), expected.bottom_right, tolerance) << what << ": bottom right";
}

TEST(RendererPictures, ExifOrientationIsApplied) {
    // Stored 64 × 32: red, green / blue, white.
    struct Case {
        int tag;
        int width, height;
        Quadrants shown;
    };
    // Tags 6 and 8 swap the reported width and height. Rotation stays 0 because the orientation is
    // already applied in the size and pixels.
    const Case cases[] = {
        {1, 64, 32, {red, green, blue, white}},
        {2, 64, 32, {green, red, white, blue}},   // mirrored
        {3, 64, 32, {white, blue, green, red}},   // half turn
        {6, 32, 64, {blue, red, white, green}},   // quarter turn clockwise
        {8, 32, 64, {green, white, red, blue}},   // quarter turn counter-clockwise
    };
    TempFolder folder;
    for (const Case& c : cases) {
        const std::string path =
            jpeg_with_orientation(media("quadrants.jpg"), c.tag, folder.file("o" + std::to_string(c.tag) + ".jpg"));
        Opened opened = open_media(path);
        ASSERT_EQ(opened.code, vx::vxOK) << c.tag;
        EXPECT_EQ(opened.media.content_type, vx::vxContentImage);
        EXPECT_EQ(opened.media.rotation, 0);
        EXPECT_EQ(static_cast<int>(opened.media.width), c.width) << c.tag;
        EXPECT_EQ(static_cast<int>(opened.media.height), c.height) << c.tag;
        Image image;
        // Rendering at the reported size gives one pixel per shown pixel.
        ASSERT_EQ(render(*opened.renderer, {.width = c.width, .height = c.height}, image), vx::vxOK);
        expect_quadrants(image, c.shown, "orientation " + std::to_string(c.tag));
    }
}

TEST(RendererPictures, RotationThenInsetsThenFlip) {
    struct Case {
        std::string what;
        int32_t rotation;
        vxFlipMode flip;
        vx::vxINSETSf insets;
        Quadrants shown;
    };
    // The picture: red, green / blue, white, 64 × 64.
    const Case cases[] = {
        {"as stored", 0, vxFlipMode::None, {}, {red, green, blue, white}},
        {"flip horizontally", 0, vxFlipMode::Horizontal, {}, {green, red, white, blue}},
        {"flip vertically", 0, vxFlipMode::Vertical, {}, {blue, white, red, green}},
        {"flip both", 0, vxFlipMode::Both, {}, {white, blue, green, red}},
        {"quarter turn", 90, vxFlipMode::None, {}, {blue, red, white, green}},
        {"half turn", 180, vxFlipMode::None, {}, {white, blue, green, red}},
        {"three quarters", 270, vxFlipMode::None, {}, {green, white, red, blue}},
        {"minus a quarter", -90, vxFlipMode::None, {}, {green, white, red, blue}},
        {"five quarters", 450, vxFlipMode::None, {}, {blue, red, white, green}},
        {"left half cut", 0, vxFlipMode::None, {.left = 32}, {green, green, white, white}},
        {"top half cut", 0, vxFlipMode::None, {.top = 32}, {blue, white, blue, white}},
        {"turned, then top cut", 90, vxFlipMode::None, {.top = 32}, {white, green, white, green}},
        {"turned, cut, then flipped", 90, vxFlipMode::Vertical, {.left = 32}, {green, green, red, red}},
        {"cut beyond the picture keeps a pixel", 0, vxFlipMode::None, {.top = 1000, .left = 1000},
         {white, white, white, white}},
        {"negative insets are none", 0, vxFlipMode::None, {.top = -5, .bottom = -5, .left = -5, .right = -5},
         {red, green, blue, white}},
    };
    // One open serves every case, so the rotation, insets and flip of one render must not carry
    // over to the next.
    Opened opened = open_media(media("quadrants.png"));
    ASSERT_EQ(opened.code, vx::vxOK);
    EXPECT_EQ(opened.media.content_type, vx::vxContentImage);
    EXPECT_EQ(opened.media.codec, "png");
    for (const Case& c : cases) {
        Image image;
        ASSERT_EQ(render(*opened.renderer, {.width = 32, .height = 32, .insets = c.insets, .flip = c.flip,
                                            .rotation = c.rotation},
                         image),
                  vx::vxOK)
            << c.what;
        // A tolerance of 8 is allowed because these are exact PNG colours and not lossy video.
        expect_quadrants(image, c.shown, c.what, 8);
    }
}

TEST(RendererPictures, ScalesToExactlyTheRequestedSize) {
    Opened opened = open_media(media("quadrants.png"));
    ASSERT_EQ(opened.code, vx::vxOK);
    // Includes sizes whose aspect differs from the square picture, such as 7×3 and 640×360; the
    // output must still fill exactly the size asked for.
    for (const auto& [w, h] : {std::pair{1, 1}, {2, 1}, {7, 3}, {640, 360}, {64, 64}}) {
        Image image;
        ASSERT_EQ(render(*opened.renderer, {.width = w, .height = h}, image), vx::vxOK);
        // Every pixel written: none keeps the fill byte pattern with alpha 0xEE.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(image.at(x, y).a, 255) << w << "x" << h << " at " << x << "," << y;
    }
}

TEST(RendererPictures, AlphaStraightPremultipliedOrOpaque) {
    Opened opened = open_media(media("half-red.png"));
    ASSERT_EQ(opened.code, vx::vxOK);
    EXPECT_TRUE(opened.media.has_alpha);
    // Colours are in B, G, R, A order. Straight keeps red at 255 with alpha 128, premultiplied
    // scales red to about 128, and opaque forces alpha to 255.
    const std::pair<vxAlphaType, Bgra> cases[] = {
        {vxAlphaType::Straight, {0, 0, 255, 128}},
        {vxAlphaType::Premultiplied, {0, 0, 128, 128}},
        {vxAlphaType::Opaque, {0, 0, 255, 255}},
    };
    for (const auto& [alpha, expected] : cases) {
        for (const int32_t rotation : {0, 90}) {  // copied directly, and through the turning pass
            Image image;
            ASSERT_EQ(render(*opened.renderer, {.width = 8, .height = 8, .rotation = rotation, .alpha = alpha}, image),
                      vx::vxOK);
            EXPECT_PRED3(near, image.at(4, 4), expected, 2) << static_cast<int>(alpha) << " turned " << rotation;
        }
    }
}

TEST(RendererPictures, ColourMatrixAndRangeOfTheFrame) {
    // A strong red whose look depends on the matrix: the wrong one is off by far more than 8.
    const Bgra colour{40, 40, 220, 255};
    const std::string source = "-f lavfi -i color=0xDC2828:d=0.1:s=";
    struct Case {
        std::string what;
        std::string size;
        std::string encode;
    };
    // Each case encodes the same red with a different matrix or range, tagged or untagged. The
    // frame size decides what an untagged file is taken to be.
    const Case cases[] = {
        {"untagged SD is BT.601", "64x48", "-vf scale=out_color_matrix=bt601:out_range=tv -pix_fmt yuv420p"},
        {"tagged BT.709", "64x48",
         "-vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -colorspace bt709 -color_range tv"},
        {"untagged HD is BT.709", "1280x720", "-vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p"},
        {"full range", "64x48",
         "-vf scale=out_color_matrix=bt601:out_range=pc -pix_fmt yuv420p -color_range pc -colorspace bt470bg"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        const std::string path = folder.file("colour.mp4");
        // Lossless encoding means any colour error comes from the renderer's conversion and not
        // from the encoder.
        ffmpeg(source + c.size + " " + c.encode + " -c:v libx264 -preset ultrafast -qp 0 -frames:v 1 " + path);
        Opened opened = open_media(path);
        ASSERT_EQ(opened.code, vx::vxOK) << c.what;
        // Odd insets cannot cut subsampled chroma in place and take another path.
        for (const vx::vxINSETSf insets : {vx::vxINSETSf{}, vx::vxINSETSf{.top = 1, .left = 1}}) {
            Image image;
            ASSERT_EQ(render(*opened.renderer, {.width = 16, .height = 12, .insets = insets}, image), vx::vxOK);
            EXPECT_PRED3(near, image.at(8, 6), colour, 8) << c.what << ", inset " << insets.left;
        }
    }
}

TEST(RendererPictures, NonSquarePixelsAreCutAndShownAtTheDisplayAspect) {
    Opened opened = open_media(media("halves-wide-pixels.mp4"));
    ASSERT_EQ(opened.code, vx::vxOK);
    // Stored at 32×16 with pixels twice as wide as high, the shown size is 64×16.
    EXPECT_EQ(opened.media.width, 64u);
    EXPECT_EQ(opened.media.height, 16u);
    expect_spots(*opened.renderer, {.width = 64, .height = 16}, {{8, 8, red}, {56, 8, blue}}, "whole");
    // Insets count pixels of the shown picture: half its width leaves the blue half.
    expect_spots(*opened.renderer, {.width = 32, .height = 16, .insets = {.left = 32}}, {{4, 8, blue}, {28, 8, blue}},
                 "left half cut");
    // Turned a quarter: the shown picture is 16 × 64, red on top.
    expect_spots(*opened.renderer, {.width = 16, .height = 64, .rotation = 90}, {{8, 8, red}, {8, 56, blue}},
                 "quarter turn");
}

TEST(RendererPictures, InterlacedFramesShowNoComb) {
    Opened opened = open_media(media("combed.mp4"));
    ASSERT_EQ(opened.code, vx::vxOK);
    Image image;
    ASSERT_EQ(render(*opened.renderer, {.width = 64, .height = 48}, image), vx::vxOK);
    // As stored, every other row is white; whole, neighbouring rows look alike.
    for (int y = 0; y + 1 < 48; ++y) {
        const Bgra row = image.at(32, y);
        // Neighbouring rows must be within 24 of each other, which an alternating white and black
        // comb would never be.
        EXPECT_PRED3(near, image.at(32, y + 1), row, 24) << "rows " << y << " and " << y + 1;
    }
}

TEST(RendererPictures, UnknownColourTagsCountAsUntagged) {
    // A damaged MPEG-2 stream whose sequence display extension says colour primaries 69, transfer 88
    // and matrix 128, none of which exist; rendered with the parameters it was found with.
    const char stream[] =
        "\x00\x00\x01\xb3\x01\x00\x10\x13\xff\xff\xe0\x14\x00\x00\x01\x00\x00\x0f\x00\x00\x01\xb5\x23"
        "\x45\x58\x80\x00\x00\x01\x01\xf3\xc7";
    TempFolder folder;
    // The stream contains zero bytes, so its length comes from sizeof minus the terminator and not
    // from strlen.
    write_file(folder.file("tags.m2v"), std::string(stream, sizeof stream - 1));
    Opened opened = open_media(folder.file("tags.m2v"));
    ASSERT_EQ(opened.code, vx::vxOK);
    Image image;
    // Only success is required: odd and fractional insets combined with a quarter turn on the
    // damaged stream must still render.
    EXPECT_EQ(render(*opened.renderer,
                     {.width = 16, .height = 43, .insets = {.top = 0, .bottom = 0, .left = 15, .right = 0.5f},
                      .rotation = 90},
                     image),
              vx::vxOK);
}

// ---- refusals ----------------------------------------------------------------------------------

// Opens `path` on another thread so that a hang fails the test instead of stalling it.
int32_t open_bounded(const std::string& path) {
    // The lambda copies the path, and the open runs on its own thread, so the wait can time out.
    auto result = std::async(std::launch::async, [path] { return open_media(path).code; });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "opening " << path << " did not return";
        std::abort();  // the thread cannot be abandoned safely
    }
    return result.get();
}

TEST(RendererSafety, OnlyRegularFilesAreOpened) {
    TempFolder folder;
    const std::string fifo = folder.file("fifo.mp4");
    // A named pipe opened for reading would block, so the bounded open guards against it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = folder.file("link.mp4");
    std::filesystem::create_symlink(fifo, link);
    // Non-regular files, including a symlink that points to the pipe, are refused with
    // vxErrNotAllowed. Protocol-style names, the empty path and a missing file fail with
    // vxErrOpenFailed.
    const std::pair<std::string, int32_t> cases[] = {
        {fifo, vx::vxErrNotAllowed},
        {link, vx::vxErrNotAllowed},
        {"/dev/zero", vx::vxErrNotAllowed},
        {folder.path().string(), vx::vxErrNotAllowed},
        {"pipe:", vx::vxErrOpenFailed},
        {"pipe:0", vx::vxErrOpenFailed},
        {"fd:0", vx::vxErrOpenFailed},
        {"concat:" + media("frames.mp4") + "|" + media("frames.mp4"), vx::vxErrOpenFailed},
        {"file:" + media("frames.mp4"), vx::vxErrOpenFailed},
        {"http://127.0.0.1:9/clip.mp4", vx::vxErrOpenFailed},
        {"", vx::vxErrOpenFailed},
        {folder.file("missing.mp4"), vx::vxErrOpenFailed},
    };
    for (const auto& [path, code] : cases) EXPECT_EQ(open_bounded(path), code) << path;
}

TEST(RendererSafety, PlaylistsAndTextFormatsAreRefused) {
    TempFolder folder;
    const std::string clip = media("frames.mp4");
    // Each file names or describes media elsewhere, and each must be refused even when it points
    // at a valid clip.
    const std::pair<std::string, std::string> cases[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" + clip + "\n#EXT-X-ENDLIST\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile '" + clip + "'\n"},
        {"subtitles.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n"},
        {"script.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 9 RTP/AVP 96\n"
                       "a=rtpmap:96 H264/90000\n"},
    };
    for (const auto& [name, text] : cases) {
        const std::string path = folder.file(name);
        write_file(path, text);
        EXPECT_EQ(open_bounded(path), vx::vxErrNotAllowed) << name;
    }
}

TEST(RendererSafety, WritesOnlyInsideTheGivenBuffer) {
    // Narrow pictures and outputs: the fast converters of swscale write pixels in whole blocks.
    TempFolder folder;
    // A 1×64 4:2:0 frame needs 64 luma bytes plus two chroma planes of 1×32, which is 64 bytes of
    // 0x80.
    write_file(folder.file("narrow.y4m"),
               "YUV4MPEG2 W1 H64 F25:1 Ip A1:1 C420mpeg2\nFRAME\n" + std::string(64, '\x50') + std::string(64, '\x80'));
    const std::pair<int, int> sizes[] = {{2, 64}, {1, 1}, {2, 1}, {3, 5}, {6, 2}, {7, 64}, {10, 3}};
    for (const std::string& path : {folder.file("narrow.y4m"), media("quadrants.png"), media("half-red.png")}) {
        Opened opened = open_media(path);
        ASSERT_EQ(opened.code, vx::vxOK) << path;
        for (const auto& [w, h] : sizes) {
            const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
            // 256 guard bytes of 0xEE follow the span handed over, which covers only the first
            // size bytes.
            std::vector<uint8_t> memory(size + 256, 0xEE);
            ASSERT_EQ(opened.renderer->MediaFileSnapshot(-1.0, std::span<uint8_t>(memory.data(), size), w, h, nullptr,
                                                         vxFlipMode::None, 0, vxAlphaType::Straight),
                      vx::vxOK);
            // Every guard byte must still be 0xEE, which shows no conversion wrote past the span.
            EXPECT_EQ(std::count(memory.begin() + static_cast<std::ptrdiff_t>(size), memory.end(), 0xEE), 256)
                << path << " at " << w << " x " << h;
        }
    }
}

TEST(RendererSafety, PicturesAboveThePixelLimitAreRefused) {
    // A raw video header for 12000 × 12000 pixels and a few bytes: more than our limit of 2^27
    // pixels but within FFmpeg's own, and the size comes from the header without decoding, so our
    // check is the one that refuses it.
    TempFolder folder;
    // 12000 × 12000 = 144,000,000 pixels, above the limit of 2^27 = 134,217,728.
    write_file(folder.file("huge.y4m"), "YUV4MPEG2 W12000 H12000 F25:1 Ip A1:1 C420jpeg\nFRAME\nabcdefgh");
    MessageLog log;
    Opened opened = open_media(folder.file("huge.y4m"));
    ASSERT_EQ(opened.code, vx::vxOK);
    EXPECT_EQ(opened.media.width, 12000u);
    Image image;
    EXPECT_EQ(render(*opened.renderer, {.width = 16, .height = 16}, image), vx::vxErrTooLarge);
    const auto errors = log.of_type(vx::vxMessageType::Error);
    ASSERT_FALSE(errors.empty());
    // The last error message must name both sides of the refused picture.
    EXPECT_EQ(errors.back(), "The picture is too large: 12000 x 12000");
}

// ---- calls -------------------------------------------------------------------------------------

TEST(RendererCalls, RefusesSizesWithoutPixelsOrTooLarge) {
    Opened opened = open_media(media("quadrants.png"));
    ASSERT_EQ(opened.code, vx::vxOK);
    // Zero or negative sides, a side of 65501, or 40000 × 40000 (6.4e9 bytes at 4 per pixel) must
    // all be refused before any buffer is touched.
    const std::pair<int32_t, int32_t> sizes[] = {{0, 0}, {0, 10}, {10, 0}, {-2, 10}, {65501, 2}, {2, 65501}, {40000, 40000}};
    for (const auto& [w, h] : sizes) {
        std::vector<uint8_t> none;
        EXPECT_EQ(opened.renderer->MediaFileSnapshot(-1.0, none, w, h, nullptr, vxFlipMode::None, 0,
                                                     vxAlphaType::Straight),
                  vx::vxErrInvalidArgument)
            << w << " x " << h;
    }
    // One byte short of the 10 × 10 × 4 = 400 needed.
    std::vector<uint8_t> short_buffer(10 * 10 * 4 - 1);
    EXPECT_EQ(opened.renderer->MediaFileSnapshot(-1.0, short_buffer, 10, 10, nullptr, vxFlipMode::None, 0,
                                                 vxAlphaType::Straight),
              vx::vxErrInvalidArgument);
    // The largest side JPEG allows still renders.
    Image image;
    // 65500 × 1 is the widest output accepted, one below the 65501 refused above.
    EXPECT_EQ(render(*opened.renderer, {.width = 65500, .height = 1}, image), vx::vxOK);
}

TEST(RendererCalls, SnapshotNeedsAnOpenFile) {
    // A new renderer with nothing open must refuse, and so must one whose file has been closed.
    auto renderer = make_renderer();
    Image image;
    EXPECT_EQ(render(*renderer, {.width = 4, .height = 4}, image), vx::vxErrNotOpen);
    vx::vxMediaData media_data;
    ASSERT_EQ(renderer->MediaFileOpen(media("quadrants.png"), &media_data, {}, 0), vx::vxOK);
    renderer->MediaFileClose(false);
    EXPECT_EQ(render(*renderer, {.width = 4, .height = 4}, image), vx::vxErrNotOpen);
}

TEST(RendererCalls, EffectsAreReportedAndLeftOut) {
    MessageLog log;
    // Each effect gets one warning that names it, in the given order, and the picture renders as
    // if no effects were given.
    const std::vector<vx::vxEffect> effects = {
        {.name = "Blur", .render_id = "fx.blur", .uuid = "u1", .variables = {{.name = "radius", .type = 1, .value = {2}}}},
        {.name = "Sepia", .render_id = "fx.sepia"},
    };
    Opened opened = open_media(media("quadrants.png"), 0, effects);
    ASSERT_EQ(opened.code, vx::vxOK);
    const auto warnings = log.of_type(vx::vxMessageType::Warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("Blur"), std::string::npos);
    EXPECT_NE(warnings[1].find("Sepia"), std::string::npos);
    Image image;
    ASSERT_EQ(render(*opened.renderer, {.width = 32, .height = 32}, image), vx::vxOK);
    expect_quadrants(image, {red, green, blue, white}, "with effects left out", 8);
}

TEST(RendererCalls, FailuresAreDescribedThroughTheMessageFunction) {
    MessageLog log;
    TempFolder folder;
    // The error names the file and includes the system's reason text for the failure.
    Opened opened = open_media(folder.file("missing.mp4"));
    EXPECT_EQ(opened.code, vx::vxErrOpenFailed);
    const auto errors = log.of_type(vx::vxMessageType::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("missing.mp4"), std::string::npos);
    EXPECT_NE(errors[0].find("No such file or directory"), std::string::npos);
}

// Replacing the file at the same path must make the next open read the new content and not a kept
// copy.
TEST(RendererCalls, AChangedFileIsOpenedAfresh) {
    TempFolder folder;
    const std::string path = folder.file("changing.png");
    std::filesystem::copy_file(media("quadrants.png"), path);
    auto renderer = make_renderer();
    vx::vxMediaData first;
    ASSERT_EQ(renderer->MediaFileOpen(path, &first, {}, 0), vx::vxOK);
    renderer->MediaFileClose(false);
    EXPECT_EQ(first.width, 64u);

    std::filesystem::remove(path);
    std::filesystem::copy_file(media("half-red.png"), path);
    vx::vxMediaData second;
    ASSERT_EQ(renderer->MediaFileOpen(path, &second, {}, 0), vx::vxOK);
    EXPECT_EQ(second.width, 16u);
    EXPECT_TRUE(second.has_alpha);
    Image image;
    ASSERT_EQ(render(*renderer, {.width = 4, .height = 4}, image), vx::vxOK);
    // The expected pixel is the half-transparent red of half-red.png, so the snapshot comes from
    // the new file.
    EXPECT_PRED3(near, image.at(2, 2), (Bgra{0, 0, 255, 128}), 2);
}

}  // namespace
}  // namespace vxtest
