// Drives the real stillwright binary over its standard streams, as the media manager does, with
// media made at test time by the ffmpeg tool.

#include "generator_process.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using helper::snapshot::Request;
using helper::snapshot::Transformation;
using stillwright::testing::error_text;
using stillwright::testing::GeneratorProcess;
using stillwright::testing::media_info;

// These reply texts must stay equal to kNoBitmap and kInvalidFile in request_side.hpp; the test
// compares the exact bytes.
const fs::path kExecutable = STILLWRIGHT_EXE;
constexpr const char* kNoBitmap = "No bitmap info arrived from vxAPI";
constexpr const char* kInvalidFile = "Invalid File";
constexpr const char* kEndOfInput = "Error: IO(Kind(UnexpectedEof))";

void run_ffmpeg(const std::string& args) {
    // -nostdin keeps ffmpeg off the test's standard input, and -y overwrites an existing output. A
    // non-zero exit fails the current test.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A decoded JPEG in RGB.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    // Pixels are packed three bytes each with no row padding, so (x, y) sits at (y × width + x) ×
    // 3. For example, (960, 540) in a 1920-wide picture sits at 3 113 280. No bounds are checked.
    std::array<int, 3> at(int x, int y) const {
        const unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<Picture> decode_jpeg(const fs::path& p) {
    const auto jpeg = read_file(p);
    // The handle is freed by tjDestroy on every return path, including both early failures.
    std::unique_ptr<void, int (*)(void*)> tj(tjInitDecompress(), tjDestroy);
    Picture pic;
    int subsamp = 0, colorspace = 0;
    // A missing or empty file reads as an empty buffer, the header call fails, and the result is
    // nothing.
    if (tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &pic.width, &pic.height, &subsamp, &colorspace) != 0)
        return std::nullopt;
    pic.rgb.resize(std::size_t(pic.width) * pic.height * 3);
    // Pitch 0 means width × 3 bytes per row, which matches the buffer sized just above.
    if (tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), pic.rgb.data(), pic.width, 0, pic.height, TJPF_RGB, 0) != 0)
        return std::nullopt;
    return pic;
}

// Colour names for the quadrant checks; JPEG blurs the edges, so only clear colours count.
std::string colour_name(std::array<int, 3> c) {
    // Channels above 180 count as high and below 80 as low. Anything in between matches no name
    // and is spelt out as rgb(...), so a failed comparison shows the actual value.
    auto high = [](int v) { return v > 180; };
    auto low = [](int v) { return v < 80; };
    if (high(c[0]) && low(c[1]) && low(c[2])) return "red";
    if (low(c[0]) && high(c[1]) && low(c[2])) return "green";
    if (low(c[0]) && low(c[1]) && high(c[2])) return "blue";
    if (high(c[0]) && high(c[1]) && high(c[2])) return "white";
    return "rgb(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// Top-left, top-right, bottom-left, bottom-right colours, sampled a quarter in from each corner.
std::array<std::string, 4> quadrants(const Picture& p) {
    // For a 64 × 64 picture the samples are at (16, 16), (48, 16), (16, 48) and (48, 48), each in
    // the middle of its quadrant.
    const int x0 = p.width / 4, x1 = p.width * 3 / 4, y0 = p.height / 4, y1 = p.height * 3 / 4;
    return {colour_name(p.at(x0, y0)), colour_name(p.at(x1, y0)), colour_name(p.at(x0, y1)),
            colour_name(p.at(x1, y1))};
}

class Stillwright : public ::testing::Test {
protected:
    // The media is made once per suite and shared by every test; only the output folder is per
    // test.
    static void SetUpTestSuite() {
        std::random_device rd;
        media_ = fs::temp_directory_path() / ("stillwright-media-" + std::to_string(rd()));
        fs::create_directories(media_);
        const std::string m = media_.string() + "/";
        run_ffmpeg("-f lavfi -i color=c=red:s=160x90:r=10 -t 1 -c:v libx264 -pix_fmt yuv420p " + m + "red.mp4");
        run_ffmpeg("-f lavfi -i color=c=blue:s=90x160:r=10 -t 1 -c:v libx264 -pix_fmt yuv420p " + m + "portrait.mp4");
        // tone.wav is audio by its extension. tone.mka holds the same sound, but its extension is
        // on no audio list, so it goes down the video path.
        run_ffmpeg("-f lavfi -i sine=d=0.3 " + m + "tone.wav");
        run_ffmpeg("-f lavfi -i sine=d=0.3 -c:a pcm_s16le " + m + "tone.mka");
        // Quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
        run_ffmpeg("-f lavfi -i color=red:s=32x32 -f lavfi -i color=lime:s=32x32 -f lavfi -i color=blue:s=32x32 "
                   "-f lavfi -i color=white:s=32x32 -filter_complex "
                   "\"[0][1]hstack[top];[2][3]hstack[bottom];[top][bottom]vstack\" -frames:v 1 " +
                   m + "quadrants.png");
        // Half-transparent red.
        run_ffmpeg("-f lavfi -i color=c=red@0.5:s=32x32,format=rgba -frames:v 1 " + m + "glass.png");
        // A text file that exists but cannot be opened as media.
        std::ofstream(media_ / "notes.txt") << "not media\n";
    }
    static void TearDownTestSuite() { fs::remove_all(media_); }

    void SetUp() override {
        std::random_device rd;
        scratch_ = fs::temp_directory_path() / ("stillwright-run-" + std::to_string(rd()));
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    static std::string media(const std::string& name) { return (media_ / name).string(); }
    std::string out(const std::string& name) const { return (scratch_ / name).string(); }

    static Transformation box(std::uint32_t w, std::uint32_t h) {
        Transformation t;
        t.width = w;
        t.height = h;
        // The other fields keep their defaults, so the position is the first frame and there are
        // no flips, insets or rotation.
        t.alpha_type = 1;  // straight
        return t;
    }

    static inline fs::path media_;
    fs::path scratch_;
};

TEST_F(Stillwright, AnswersEveryKindOfInputInOneProcess) {
    GeneratorProcess generator(kExecutable, scratch_);
    const std::string missing = media("missing.mp4");

    // One process answers every request in turn; each reply is read before the next request is
    // sent.
    generator.send(Request{missing, out("missing.jpg"), std::nullopt});
    auto reply = generator.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_text(*reply), kInvalidFile);

    generator.send(Request{media("notes.txt"), out("notes.jpg"), std::nullopt});
    reply = generator.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_text(*reply), kInvalidFile);

    generator.send(Request{media("tone.wav"), out("tone.jpg"), std::nullopt});
    reply = generator.receive();
    ASSERT_TRUE(reply);
    // The wav file opens as audio and is never rendered, so there is no frame and no stderr line
    // for it.
    EXPECT_EQ(error_text(*reply), kNoBitmap);

    generator.send(Request{media("tone.mka"), out("tone-mka.jpg"), std::nullopt});
    reply = generator.receive();
    ASSERT_TRUE(reply);
    // The mka file is rendered as video and fails; that failure is the one "error taking snapshot"
    // line below.
    EXPECT_EQ(error_text(*reply), kNoBitmap);

    generator.send(Request{media("red.mp4"), out("red.jpg"), std::nullopt});
    reply = generator.receive();
    ASSERT_TRUE(reply);
    const auto info = media_info(*reply);
    ASSERT_TRUE(info) << error_text(*reply);
    EXPECT_EQ(info->url, media("red.mp4"));
    EXPECT_EQ(info->width, 160u);
    EXPECT_EQ(info->height, 90u);
    EXPECT_EQ(info->codec, "h264");
    EXPECT_EQ(info->content_type, 3);
    EXPECT_EQ(info->rotation, 0);
    EXPECT_FALSE(info->has_alpha_channel);
    EXPECT_FLOAT_EQ(info->fps, 10.0f);
    EXPECT_NEAR(info->duration, 1.0f, 0.05f);

    // wait closes the input, and the end-of-input error gives status 1 even after a good run.
    EXPECT_EQ(generator.wait(), 1);
    // A request that gets an error reply writes no output file.
    EXPECT_FALSE(fs::exists(out("missing.jpg")));
    EXPECT_FALSE(fs::exists(out("tone.jpg")));
    EXPECT_FALSE(fs::exists(out("tone-mka.jpg")));
    const auto picture = decode_jpeg(out("red.jpg"));
    ASSERT_TRUE(picture);
    // With no transformation the default box is 1920 × 1080; the 160 × 90 clip has the same 16:9
    // shape and fills it exactly.
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
    EXPECT_EQ(colour_name(picture->at(960, 540)), "red");

    const auto lines = generator.plain_stderr_lines();
    // The five lines are two failed opens, one failed snapshot for tone.mka, the size line for
    // red.mp4, and end of input.
    ASSERT_EQ(lines.size(), 5u) << generator.stderr_text();
    const std::regex open_failed(R"(error opening media file: Exception \{ what: "Failed to open media file: (.*), Error: -\d+" \})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, open_failed)) << lines[0];
    EXPECT_EQ(m[1], missing);
    ASSERT_TRUE(std::regex_match(lines[1], m, open_failed)) << lines[1];
    EXPECT_EQ(m[1], media("notes.txt"));
    EXPECT_EQ(lines[2], R"(error taking snapshot: Exception { what: "Failed to generate snapshot" })");
    // 1920 × 1080 × 4 = 8 294 400 bytes.
    EXPECT_EQ(lines[3], "snapshot is width=1920, height=1080, size=8294400");
    EXPECT_EQ(lines[4], kEndOfInput);
}

TEST_F(Stillwright, EchoesTheInputAsUrlByteForByte) {
    const fs::path odd_folder = scratch_ / "odd folder é";
    fs::create_directories(odd_folder);
    fs::copy_file(media_ / "red.mp4", odd_folder / "Clip (1) ü.MP4");
    // A doubled slash, "." and ".." segments and non-ASCII names all still open, and the reply's
    // url must be the text as sent, not a normalised path.
    const std::string inputs[] = {
        (odd_folder / "Clip (1) ü.MP4").string(),
        scratch_.string() + "//odd folder é/./Clip (1) ü.MP4",
        scratch_.string() + "/odd folder é/../odd folder é/Clip (1) ü.MP4",
    };
    GeneratorProcess generator(kExecutable, scratch_);
    for (const std::string& input : inputs) {
        generator.send(Request{input, out("echo.jpg"), std::nullopt});
        const auto reply = generator.receive();
        ASSERT_TRUE(reply);
        const auto info = media_info(*reply);
        ASSERT_TRUE(info) << error_text(*reply);
        EXPECT_EQ(info->url, input);
    }
}

TEST_F(Stillwright, BackToBackRequestsAreAnsweredInOrder) {
    GeneratorProcess generator(kExecutable, scratch_);
    std::vector<std::uint8_t> both;
    // Both packets go out in one write, so the second request is already waiting while the first
    // is rendered.
    for (const auto& [input, output] : {std::pair{media("red.mp4"), out("1.jpg")}, {media("portrait.mp4"), out("2.jpg")}}) {
        const auto payload = helper::snapshot::encode_snapshot_request(Request{input, output, std::nullopt});
        const auto header = holdkit::pipes::encode_packet_length(payload.size());
        both.insert(both.end(), header.begin(), header.end());
        both.insert(both.end(), payload.begin(), payload.end());
    }
    generator.send_bytes(both);

    const auto first = generator.receive();
    ASSERT_TRUE(first && media_info(*first));
    EXPECT_EQ(media_info(*first)->url, media("red.mp4"));
    const auto second = generator.receive();
    ASSERT_TRUE(second && media_info(*second));
    EXPECT_EQ(media_info(*second)->url, media("portrait.mp4"));

    const auto portrait = decode_jpeg(out("2.jpg"));
    ASSERT_TRUE(portrait);
    // The 90 × 160 portrait fitted to a 1080-pixel height gives 90 × 1080 / 160 = 607.5, which
    // comes out as 608.
    EXPECT_EQ(portrait->width, 608);
    EXPECT_EQ(portrait->height, 1080);
    EXPECT_EQ(colour_name(portrait->at(304, 540)), "blue");
    EXPECT_TRUE(decode_jpeg(out("1.jpg")));
}

TEST_F(Stillwright, BoxesItCannotRenderGetAnErrorReplyAndTheLoopGoesOn) {
    { std::ofstream(out("kept.jpg")) << "last good snapshot"; }
    GeneratorProcess generator(kExecutable, scratch_);
    // A side above 2^31 wraps negative and fails the size check; 63 x 63 for a 64 x 64 picture
    // rounds up past the box.
    const std::pair<std::string, Transformation> cases[] = {
        {"red.mp4", box(0, 0)},          {"red.mp4", box(0, 1080)},
        {"red.mp4", box(70000, 70000)},  {"red.mp4", box(1920, 3'000'000'000u)},
        {"red.mp4", box(3'000'000'000u, 1080)}, {"quadrants.png", box(63, 63)},
    };
    for (const auto& [name, t] : cases) {
        generator.send(Request{media(name), out("kept.jpg"), t});
        const auto reply = generator.receive();
        ASSERT_TRUE(reply) << t.width << "x" << t.height;
        EXPECT_EQ(error_text(*reply), kNoBitmap) << t.width << "x" << t.height;
    }
    // One good request after the failures shows the loop kept running.
    generator.send(Request{media("red.mp4"), out("fine.jpg"), box(320, 180)});
    const auto reply = generator.receive();
    ASSERT_TRUE(reply && media_info(*reply));
    EXPECT_EQ(generator.wait(), 1);

    // std::end of the literal points past its terminating NUL, so the minus one leaves the NUL out
    // of the expected bytes.
    EXPECT_EQ(read_file(out("kept.jpg")), (std::vector<unsigned char>{std::begin("last good snapshot"),
                                                                      std::end("last good snapshot") - 1}));
    const auto fine = decode_jpeg(out("fine.jpg"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->width, 320);
    // 320 × 180 is exactly half of 640 × 360, the same 16:9 shape as the clip; the size line is
    // 320 × 180 × 4 = 230 400.
    EXPECT_EQ(fine->height, 180);

    const auto lines = generator.plain_stderr_lines();
    const std::string failed = R"(error taking snapshot: Exception { what: "Failed to generate snapshot" })";
    const std::string out_of_range = R"(error taking snapshot: Exception { what: "Snapshot dimensions are out of range" })";
    const std::string overshoot =
        "error taking snapshot: Exception { what: \"Scaled dimensions should be less than or equal to the product of "
        "the requested dimensions\" }";
    // The expected lines follow the cases in order: both zero-sized boxes fail generation, 70000 ×
    // 70000 is out of range, and both wrapped sizes and 63 × 63 overshoot.
    const std::vector<std::string> expected = {
        failed,    failed,    out_of_range, overshoot,
        overshoot, overshoot, "snapshot is width=320, height=180, size=230400", kEndOfInput,
    };
    EXPECT_EQ(lines, expected) << generator.stderr_text();
}

TEST_F(Stillwright, AnOutputItCannotWriteEndsTheProcessWithoutAReply) {
    GeneratorProcess generator(kExecutable, scratch_);
    // The folder does not exist, so the JPEG write fails after the frame is rendered.
    generator.send(Request{media("red.mp4"), out("no/such/folder.jpg"), box(64, 36)});
    generator.close_input();  // the request is read whole before this shows
    EXPECT_TRUE(generator.drain_output().empty());
    EXPECT_EQ(generator.wait(), 1);
    const auto lines = generator.plain_stderr_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              R"(Error: Jpeg(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" })))");
    // The scratch folder may hold only the state folder and the stderr file: no partial JPEG may
    // be left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_), {}), 2) << "only the log folder and stderr";
}

TEST_F(Stillwright, FfmpegErrorsAreLoggedOnceAtErrorLevel) {
    // A damaged MPEG-2 stream: its first slice makes the decoder report an error.
    const char stream[] =
        "\x00\x00\x01\xb3\x01\x00\x10\x13\xff\xff\xe0\x14\x00\x00\x01\x00\x00\x0f\x00\x00\x01\xb5\x23"
        "\x45\x58\x80\x00\x00\x01\x01\xf3\xc7";
    const std::string damaged = out("damaged.m2v");
    // sizeof counts the literal's terminating NUL, which is not part of the stream.
    std::ofstream(damaged, std::ios::binary).write(stream, sizeof stream - 1);
    GeneratorProcess generator(kExecutable, scratch_);
    generator.send(Request{damaged, out("damaged.jpg"), box(64, 36)});
    ASSERT_TRUE(generator.receive());
    EXPECT_EQ(generator.wait(), 1);

    std::vector<std::string> reports;
    std::istringstream in(generator.stderr_text());
    for (std::string line; std::getline(in, line);)
        if (line.find("ac-tex damaged") != std::string::npos) reports.push_back(line);
    // The decoder's complaint must appear exactly once, at ERROR level under the vxapi target.
    ASSERT_EQ(reports.size(), 1u) << generator.stderr_text();
    EXPECT_NE(reports[0].find("ERROR vxapi: [mpeg1video @ "), std::string::npos) << reports[0];
}

TEST_F(Stillwright, FlipsInsetsAndRotationReachTheRendererInOrder) {
    struct Case {
        const char* what;
        Transformation t;
        int width, height;
        std::array<std::string, 4> quadrants;
    };
    // Each case starts from the 64 × 64 box and changes one thing.
    auto with = [](auto change) {
        Transformation t = box(64, 64);
        change(t);
        return t;
    };
    // Insets trim the source before scaling. A left inset of 32 keeps the right column, 32 × 64; a
    // top inset of 32 keeps the bottom row, 64 × 32; right and bottom insets of 32 keep only the
    // red quadrant, stretched back to 64 × 64. A quarter turn clockwise moves blue from
    // bottom-left to top-left.
    const Case cases[] = {
        {"as stored", box(64, 64), 64, 64, {"red", "green", "blue", "white"}},
        {"flip horizontally", with([](Transformation& t) { t.flip_horizontally = true; }), 64, 64,
         {"green", "red", "white", "blue"}},
        {"flip vertically", with([](Transformation& t) { t.flip_vertically = true; }), 64, 64,
         {"blue", "white", "red", "green"}},
        {"flip both", with([](Transformation& t) { t.flip_horizontally = t.flip_vertically = true; }), 64, 64,
         {"white", "blue", "green", "red"}},
        {"left inset", with([](Transformation& t) { t.insets_left = 32; }), 32, 64,
         {"green", "green", "white", "white"}},
        {"top inset", with([](Transformation& t) { t.insets_top = 32; }), 64, 32,
         {"blue", "white", "blue", "white"}},
        {"right and bottom insets", with([](Transformation& t) { t.insets_right = t.insets_bottom = 32; }), 64, 64,
         {"red", "red", "red", "red"}},
        {"quarter turn clockwise", with([](Transformation& t) { t.rotation = 90; }), 64, 64,
         {"blue", "red", "white", "green"}},
    };
    GeneratorProcess generator(kExecutable, scratch_);
    int n = 0;
    for (const Case& c : cases) {
        const std::string output = out("q" + std::to_string(n++) + ".jpg");
        generator.send(Request{media("quadrants.png"), output, c.t});
        const auto reply = generator.receive();
        ASSERT_TRUE(reply && media_info(*reply)) << c.what;
        const auto picture = decode_jpeg(output);
        ASSERT_TRUE(picture) << c.what;
        EXPECT_EQ(picture->width, c.width) << c.what;
        EXPECT_EQ(picture->height, c.height) << c.what;
        EXPECT_EQ(quadrants(*picture), c.quadrants) << c.what;
    }
}

TEST_F(Stillwright, AlphaIsStraightPremultipliedOrIgnoredAsAsked) {
    GeneratorProcess generator(kExecutable, scratch_);
    struct Case {
        std::int32_t alpha_type;
        int red_low, red_high;
    };
    // JPEG keeps no alpha: straight keeps the stored red, premultiplied halves it.
    const Case cases[] = {{1, 230, 255}, {2, 110, 145}, {0, 230, 255}};
    for (const Case& c : cases) {
        Transformation t = box(32, 32);
        t.alpha_type = c.alpha_type;
        const std::string output = out("alpha" + std::to_string(c.alpha_type) + ".jpg");
        generator.send(Request{media("glass.png"), output, t});
        const auto reply = generator.receive();
        ASSERT_TRUE(reply && media_info(*reply)) << c.alpha_type;
        EXPECT_TRUE(media_info(*reply)->has_alpha_channel);
        const auto picture = decode_jpeg(output);
        ASSERT_TRUE(picture);
        const int red = picture->at(16, 16)[0];
        EXPECT_GE(red, c.red_low) << c.alpha_type;
        EXPECT_LE(red, c.red_high) << c.alpha_type;
    }
}

TEST_F(Stillwright, InheritedTurboJpegVariablesDoNotChangeTheFile) {
    {
        // The inner scope kills and reaps the first process before the second starts. Its reply
        // has already arrived, so its file is complete.
        GeneratorProcess plain(kExecutable, scratch_);
        plain.send(Request{media("quadrants.png"), out("plain.jpg"), box(64, 64)});
        ASSERT_TRUE(plain.receive());
    }
    GeneratorProcess tuned(kExecutable, scratch_,
                           {"TJ_OPTIMIZE=1", "TJ_ARITHMETIC=1", "TJ_PROGRESSIVE=1", "TJ_RESTART=1"});
    tuned.send(Request{media("quadrants.png"), out("tuned.jpg"), box(64, 64)});
    ASSERT_TRUE(tuned.receive());
    const auto plain_bytes = read_file(out("plain.jpg"));
    ASSERT_FALSE(plain_bytes.empty());
    EXPECT_EQ(plain_bytes, read_file(out("tuned.jpg")));
}

// The first still of a file not opened before is the JPEG, byte for byte, that the same frame gives
// once the file was decoded further on, and once the same pictures come in a container that is
// probed when opened.
TEST_F(Stillwright, AFreshFilesFirstStillIsTheSameFileAsTheSameFrameReachedOtherwise) {
    struct Clip {
        const char* name;
        std::string encode;
    };
    const Clip clips[] = {
        {"b-frames.mp4", "-c:v libx264 -preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p"},
        {"stereo.mov", "-f lavfi -i sine=d=1 -c:v libx264 -preset ultrafast -g 12 -c:a aac -ac 2"},
        {"hevc.mp4", "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=12 -pix_fmt yuv420p"},
    };
    for (const Clip& clip : clips) {
        SCOPED_TRACE(clip.name);
        const std::string path = out(clip.name);
        // Each clip has 25 frames per second for one second; the .mkv copy takes only the video
        // stream, without re-encoding.
        run_ffmpeg("-f lavfi -i testsrc2=s=1280x720:r=25:d=1 " + clip.encode + " " + path);
        run_ffmpeg("-i " + path + " -map 0:v -c copy " + path + ".mkv");
        for (const float position : {0.0f, 0.5f}) {
            SCOPED_TRACE("at " + std::to_string(position) + " s");
            // The tag is ten times the position, giving "-0" for 0 s and "-5" for 0.5 s, so each
            // position's files have their own names.
            const std::string at = "-" + std::to_string(static_cast<int>(position * 10));
            Transformation t = box(640, 360);
            t.position = position;
            Transformation further = t;
            further.position = 0.9f;

            // A new process for each position makes the first request truly the first opening of
            // that file.
            GeneratorProcess generator(kExecutable, scratch_);
            generator.send(Request{path, out(clip.name + at + "-first.jpg"), t});
            ASSERT_TRUE(generator.receive());
            generator.send(Request{path, out(clip.name + at + "-further.jpg"), further});
            ASSERT_TRUE(generator.receive());
            generator.send(Request{path, out(clip.name + at + "-again.jpg"), t});
            ASSERT_TRUE(generator.receive());
            generator.send(Request{path + ".mkv", out(clip.name + at + "-probed.jpg"), t});
            ASSERT_TRUE(generator.receive());

            const auto first = read_file(out(clip.name + at + "-first.jpg"));
            ASSERT_FALSE(first.empty());
            EXPECT_EQ(first, read_file(out(clip.name + at + "-again.jpg")));
            EXPECT_EQ(first, read_file(out(clip.name + at + "-probed.jpg")));
            // The frame at 0.9 s must differ, which shows the equal files are not one fixed
            // output.
            EXPECT_NE(first, read_file(out(clip.name + at + "-further.jpg")));
        }
    }
}

TEST_F(Stillwright, RefusesPipesAndFifosWithoutHanging) {
    const std::string fifo = out("fifo.mp4");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    GeneratorProcess generator(kExecutable, scratch_);
    // Each of these names must get Invalid File promptly. The fifo has no writer, so an open that
    // waited on it would block, and receive would then fail after its one-minute limit.
    for (const std::string& input : {std::string("pipe:0"), fifo, std::string("fd:0"), "concat:" + media("red.mp4")}) {
        generator.send(Request{input, out("never.jpg"), std::nullopt});
        const auto reply = generator.receive();
        ASSERT_TRUE(reply) << input;
        EXPECT_EQ(error_text(*reply), kInvalidFile) << input;
    }
    EXPECT_FALSE(fs::exists(out("never.jpg")));
}

}  // namespace
