// A file opened without the stream probe, where its headers allow, shows the same properties and the
// same frames as one opened with it, for every kind of media, and at every time asked for.
#include "media_source.hpp"
#include "test_media.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <bit>
#include <cmath>
#include <map>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace vxtest {
namespace {

using vx::ffmpeg::MediaSource;
using vx::ffmpeg::StreamProbe;

struct MediaKind {
    const char* name;
    const char* file;       // name of the file made, its extension chooses the container
    std::string arguments;  // ffmpeg arguments before the output file
};

// Pictures of 1280x720 and up get a decoder of several threads for frames further on.
const MediaKind media_kinds[] = {
    {"H264WithBFrames", "b-frames.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -c:v libx264 -preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p"},
    {"H264WithoutBFrames", "no-b-frames.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -c:v libx264 -profile:v baseline -g 12 -pix_fmt yuv420p"},
    {"H264AndStereoSound", "stereo.mov",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 -preset ultrafast -g 12 -c:a aac "
     "-ac 2 -metadata title=Clip -metadata artist=Someone"},
    {"H264AndMonoSound", "mono.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -f lavfi -i sine=d=2 -c:v libx264 -preset ultrafast -g 12 -c:a aac "
     "-ac 1"},
    {"Hevc", "hevc.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=12 "
     "-pix_fmt yuv420p"},
    {"HeightCroppedFromCodedBlocks", "cropped.mp4",
     "-f lavfi -i testsrc2=s=1920x1080:r=25:d=1 -c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p"},
    {"SmallerContainerSizeThanParameterSets", "container-size.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=1 -c:v libx264 -preset ultrafast -g 12 -bsf:v "
     "h264_metadata=crop_bottom=16:crop_right=32"},
    {"Rotated", "rotated.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=1 -c:v libx264 -preset ultrafast -g 12 -metadata:s:v:0 rotate=90"},
    {"NonSquarePixels", "anamorphic.mp4",
     "-f lavfi -i testsrc2=s=720x576:r=25:d=1 -vf setsar=64/45 -c:v libx264 -preset ultrafast -g 12"},
    {"NonSquarePixelsOnlyInParameterSets", "sar-in-sps.mp4",
     "-f lavfi -i testsrc2=s=720x576:r=25:d=1 -c:v libx264 -preset ultrafast -g 12 -bsf:v "
     "h264_metadata=sample_aspect_ratio=16/11"},
    {"Interlaced", "interlaced.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=1 -vf tinterlace=interleave_top,fieldorder=tff -c:v libx264 "
     "-preset ultrafast -flags +ilme+ildct -x264-params tff=1 -g 12"},
    {"VariableFrameRate", "vfr.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -vf \"select='not(between(n,3,9))',setpts=N/25/TB+gte(N\\,3)*0.4/TB\" "
     "-fps_mode vfr -c:v libx264 -preset ultrafast -g 12"},
    {"Fragmented", "fragmented.mp4",
     "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -c:v libx264 -preset ultrafast -g 12 -movflags "
     "frag_keyframe+empty_moov"},
    {"Matroska", "clip.mkv", "-f lavfi -i testsrc2=s=1280x720:r=25:d=2 -c:v libx264 -preset ultrafast -g 12"},
    {"SoundWithCoverArt", "cover.m4a",
     "-f lavfi -i sine=d=1 -f lavfi -i color=red:s=64x64:d=0.04 -map 0 -map 1 -c:a aac -ac 2 -c:v png "
     "-disposition:v:0 attached_pic"},
};

// Times asked for, in seconds: the first frame, the start, between the first two frames, within the
// first group of pictures, beyond it, and past the end.
const double request_times[] = {-1.0, 0.0, 0.02, 0.3, 1.5, 60.0};

const std::string& made(const MediaKind& kind) {
    static TempFolder folder;
    static std::map<std::string, std::string> paths;
    auto [entry, fresh] = paths.try_emplace(kind.name);
    if (fresh) {
        entry->second = folder.file(kind.file);
        ffmpeg(kind.arguments + " " + entry->second);
    }
    return entry->second;
}

// The same file with bytes of its pictures overwritten, past the headers of either container end.
std::string damaged(const std::string& path, const std::string& out) {
    std::string bytes = read_file(path);
    for (size_t at = bytes.size() / 3; at < bytes.size() / 3 + 4000 && at < bytes.size(); at += 7) bytes[at] = '\x5a';
    write_file(out, bytes);
    return out;
}

struct Shown {
    int32_t code = vx::vxOK;
    std::string error;
    int width = 0, height = 0, format = -1, interlaced = 0;
    int64_t time = 0;
    vx::ffmpeg::Orientation orientation;
    AVRational sample_aspect{0, 1};
    std::vector<uint8_t> pixels;

    bool operator==(const Shown& other) const {
        return code == other.code && error == other.error && width == other.width && height == other.height &&
               format == other.format && interlaced == other.interlaced && time == other.time &&
               orientation == other.orientation &&
               av_cmp_q(sample_aspect, other.sample_aspect) == 0 && pixels == other.pixels;
    }
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    if (shown.code != vx::vxOK) return out << "error " << shown.code << ": " << shown.error;
    return out << shown.width << "x" << shown.height << " format " << shown.format << " at " << shown.time
               << " interlaced " << shown.interlaced << " aspect " << shown.sample_aspect.num << "/"
               << shown.sample_aspect.den << " turns " << shown.orientation.turns << " ("
               << shown.pixels.size() << " bytes)";
}

// What a damaged picture shows is left out: frame threads conceal damage in an order that varies
// from run to run, whichever way the file was opened.
enum class Pixels { Compared, LeftOut };

Shown picture_at(MediaSource& source, double seconds, Pixels pixels) {
    Shown shown;
    auto picture = source.picture_at(seconds);
    if (!picture) {
        shown.code = picture.error().code;
        shown.error = picture.error().text;
        return shown;
    }
    const AVFrame& frame = *picture->frame;
    shown.width = frame.width;
    shown.height = frame.height;
    shown.format = frame.format;
    shown.interlaced = frame.interlaced_frame;
    shown.time = frame.best_effort_timestamp;
    shown.orientation = picture->orientation;
    shown.sample_aspect = picture->sample_aspect;
    if (pixels == Pixels::LeftOut) return shown;
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    EXPECT_GT(size, 0);
    shown.pixels.resize(static_cast<size_t>(std::max(size, 0)));
    av_image_copy_to_buffer(shown.pixels.data(), size, frame.data, frame.linesize, format, frame.width, frame.height,
                            1);
    return shown;
}

struct Opened {
    std::unique_ptr<MediaSource> source;
    int32_t code = vx::vxOK;
    std::string error;
};

Opened open_with(const std::string& path, StreamProbe probe) {
    auto opened = MediaSource::open(path, {}, probe);
    if (!opened) return {nullptr, opened.error().code, opened.error().text};
    return {std::move(*opened)};
}

void expect_same_media(const vx::vxMediaData& probed, const vx::vxMediaData& fresh) {
    EXPECT_EQ(fresh.content_type, probed.content_type);
    EXPECT_EQ(fresh.width, probed.width);
    EXPECT_EQ(fresh.height, probed.height);
    EXPECT_EQ(fresh.rotation, probed.rotation);
    EXPECT_EQ(fresh.has_alpha, probed.has_alpha);
    EXPECT_EQ(fresh.audio_channels, probed.audio_channels);
    EXPECT_EQ(fresh.codec, probed.codec);
    EXPECT_EQ(fresh.title, probed.title);
    EXPECT_EQ(fresh.artist, probed.artist);
    // Both bitwise: NaN too.
    EXPECT_EQ(std::bit_cast<uint32_t>(fresh.duration), std::bit_cast<uint32_t>(probed.duration));
    EXPECT_EQ(std::bit_cast<uint32_t>(fresh.frame_rate), std::bit_cast<uint32_t>(probed.frame_rate));
}

// Opens `path` both ways and compares what each shows: described as video and as sound, the first
// picture asked of a freshly opened file at each time, and all times in turn on one file.
void expect_same_as_probed(const std::string& path, Pixels pixels) {
    for (const bool audio_only : {false, true}) {
        SCOPED_TRACE(audio_only ? "described as sound" : "described as video");
        Opened probed = open_with(path, StreamProbe::Always);
        Opened fresh = open_with(path, StreamProbe::WhenIncomplete);
        ASSERT_EQ(fresh.code, probed.code) << fresh.error;
        ASSERT_EQ(fresh.error, probed.error);
        if (!probed.source) return;
        auto probed_media = probed.source->describe(audio_only);
        auto fresh_media = fresh.source->describe(audio_only);
        ASSERT_EQ(fresh_media.has_value(), probed_media.has_value());
        if (probed_media) expect_same_media(*probed_media, *fresh_media);
    }

    std::vector<Shown> probed_in_turn;
    Opened probed_one = open_with(path, StreamProbe::Always);
    for (const double seconds : request_times) {
        SCOPED_TRACE("at " + std::to_string(seconds) + " s");
        Opened probed = open_with(path, StreamProbe::Always);
        Opened fresh = open_with(path, StreamProbe::WhenIncomplete);
        const Shown expected = picture_at(*probed.source, seconds, pixels);
        EXPECT_EQ(picture_at(*fresh.source, seconds, pixels), expected);
        probed_in_turn.push_back(picture_at(*probed_one.source, seconds, pixels));
    }
    // In turn, then back to the start: a source decoding on one thread moves to more where it pays.
    Opened fresh_one = open_with(path, StreamProbe::WhenIncomplete);
    for (size_t i = 0; i < std::size(request_times); ++i) {
        SCOPED_TRACE("in turn at " + std::to_string(request_times[i]) + " s");
        EXPECT_EQ(picture_at(*fresh_one.source, request_times[i], pixels), probed_in_turn[i]);
    }
    EXPECT_EQ(picture_at(*fresh_one.source, 0.0, pixels), picture_at(*probed_one.source, 0.0, pixels));
}

class StreamProbeKinds : public testing::TestWithParam<MediaKind> {};

TEST_P(StreamProbeKinds, ShowTheSamePropertiesAndFramesAsAfterTheProbe) {
    expect_same_as_probed(made(GetParam()), Pixels::Compared);
}

TEST_P(StreamProbeKinds, DamagedShowTheSameFramesAndErrorsAsAfterTheProbe) {
    TempFolder folder;
    expect_same_as_probed(damaged(made(GetParam()), folder.file(std::string("damaged-") + GetParam().file)),
                          Pixels::LeftOut);
}

INSTANTIATE_TEST_SUITE_P(Media, StreamProbeKinds, testing::ValuesIn(media_kinds),
                         [](const testing::TestParamInfo<MediaKind>& info) { return std::string(info.param.name); });

TEST(StreamProbe, HeadersCutShortFailAsAfterTheProbe) {
    TempFolder folder;
    const std::string whole = made(media_kinds[0]);
    const std::string bytes = read_file(whole);
    // Cut inside the sample table (the index comes last) and inside the first picture.
    for (const size_t keep : {bytes.size() - 200, bytes.size() / 2, size_t{2000}}) {
        SCOPED_TRACE("first " + std::to_string(keep) + " bytes");
        const std::string cut = folder.file("cut-" + std::to_string(keep) + ".mp4");
        write_file(cut, bytes.substr(0, keep));
        expect_same_as_probed(cut, Pixels::LeftOut);
    }
}

}  // namespace
}  // namespace vxtest
