/*
 * Checks the snapshot JPEG writer and the debug text of its errors, each test working in its own
 * temporary folder. The fixture makes a BGRA gradient frame, wraps it in a JpegJob aimed at that
 * folder, and reads results back as raw bytes or as a list of file names. TurboJPEG decodes the
 * output to check its size, subsampling, markers, quantiser and colours. Other tests cover
 * in-place replacement, symbolic links, folders that refuse new files, and bad frames, which must
 * leave an existing output byte-for-byte unchanged.
 */
#include "generator_error.hpp"
#include "jpeg_writer.hpp"

#include "holdkit/debug.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
using namespace stillwright;
namespace fs = std::filesystem;

class JpegWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix gives each test its own folder, so leftover files from one test cannot
        // satisfy another's file-list checks.
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("stillwright-jpeg-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    // Removes the folder and everything in it, including symbolic link targets made inside it.
    void TearDown() override { fs::remove_all(dir_); }

    // A frame whose colours change across it, so the encoder has real work.
    static std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
        // Four bytes per pixel. The size is computed in size_t so that width times height cannot
        // wrap in 32 bits.
        std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
                // For 608 by 1080, the middle pixel (304, 540) gets 304*255/608 = 127 for blue and
                // 540*255/1080 = 127 for green. The round-trip test expects these values.
                p[0] = static_cast<std::uint8_t>(x * 255 / w);  // blue
                p[1] = static_cast<std::uint8_t>(y * 255 / h);  // green
                p[2] = 200;                                     // red
                // A non-opaque alpha shows whether the writer drops the fourth byte instead of
                // encoding it.
                p[3] = 17;                                      // alpha, not stored
            }
        return px;
    }

    static std::vector<unsigned char> read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // If the file does not exist, the stream yields nothing and the result is empty.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    JpegJob job(std::uint32_t w, std::uint32_t h, std::string name) const {
        auto px = gradient(w, h);
        // The byte count is taken before px is moved into the job, so data_size matches the pixel
        // length.
        const std::uint64_t size = px.size();
        return JpegJob{std::move(px), (dir_ / name).string(), size, w, h};
    }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        // Only file names are kept, and their order is unspecified, so tests compare against one
        // name or a count.
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        return out;
    }

    fs::path dir_;
};

bool has_marker(const std::vector<unsigned char>& jpeg, unsigned char marker) {
    // JPEG byte stuffing follows an 0xFF in coded data with 0x00, so a pair matching a marker code
    // is a real marker.
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
    return false;
}

TEST_F(JpegWriter, WritesABaselineQuality70File) {
    ASSERT_TRUE(save_snapshot_jpeg(job(608, 1080, "a.jpg")).has_value());
    const auto jpeg = read(dir_ / "a.jpg");
    ASSERT_GT(jpeg.size(), 4u);

    // tjDestroy frees the handle on every exit, including a failed ASSERT.
    std::unique_ptr<void, int (*)(void*)> tj(tjInitDecompress(), tjDestroy);
    int w = 0, h = 0, subsamp = -1, colorspace = -1;
    ASSERT_EQ(tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace), 0);
    EXPECT_EQ(w, 608);
    EXPECT_EQ(h, 1080);
    // 4:2:0 chroma subsampling in YCbCr is the layout the writer is expected to choose.
    EXPECT_EQ(subsamp, TJSAMP_420);
    EXPECT_EQ(colorspace, TJCS_YCbCr);
    EXPECT_TRUE(has_marker(jpeg, 0xC0));   // baseline sequential
    EXPECT_FALSE(has_marker(jpeg, 0xC2));  // not progressive
    EXPECT_FALSE(has_marker(jpeg, 0xC9));  // not arithmetic
    EXPECT_FALSE(has_marker(jpeg, 0xDD));  // no restart interval

    // The first luminance quantiser of quality 70 is 16 scaled by 60%.
    std::size_t dqt = 2;
    while (dqt + 5 < jpeg.size() && !(jpeg[dqt] == 0xFF && jpeg[dqt + 1] == 0xDB)) ++dqt;
    // The DQT segment reads FF DB, a two-byte length, and a precision/table byte, so the first
    // quantiser value sits at offset 5.
    ASSERT_LT(dqt + 5, jpeg.size());
    EXPECT_EQ(jpeg[dqt + 5], 10);

    // The colours survive the round trip (blue, green, red order is right).
    std::vector<unsigned char> back(std::size_t(w) * h * 3);
    // A pitch of 0 lets TurboJPEG use width times three bytes per row for RGB output.
    ASSERT_EQ(tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), back.data(), w, 0, h, TJPF_RGB, 0), 0);
    const unsigned char* middle = &back[(std::size_t(h / 2) * w + w / 2) * 3];
    // If blue and red were swapped on input, this would read about 127 and the third value about
    // 200.
    EXPECT_NEAR(middle[0], 200, 8);  // red
    EXPECT_NEAR(middle[1], 127, 8);  // green
    EXPECT_NEAR(middle[2], 127, 8);  // blue
}

TEST_F(JpegWriter, InheritedTurboJpegVariablesChangeNothingOnceCleared) {
    // The first file is written before any variable is set, so it is the reference the second file
    // must equal byte for byte.
    ASSERT_TRUE(save_snapshot_jpeg(job(64, 48, "plain.jpg")).has_value());
    for (const char* name : {"TJ_OPTIMIZE", "TJ_ARITHMETIC", "TJ_PROGRESSIVE"}) ::setenv(name, "1", 1);
    ::setenv("TJ_RESTART", "1", 1);
    // The variables are set before this call and are not unset afterwards, so the second encode
    // relies on this call alone to stop them having any effect.
    clear_jpeg_environment();
    ASSERT_TRUE(save_snapshot_jpeg(job(64, 48, "again.jpg")).has_value());
    EXPECT_EQ(read(dir_ / "plain.jpg"), read(dir_ / "again.jpg"));
}

TEST_F(JpegWriter, ReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
    { std::ofstream(dir_ / "s.jpg") << "old snapshot"; }
    ASSERT_TRUE(save_snapshot_jpeg(job(32, 32, "s.jpg")).has_value());
    const auto jpeg = read(dir_ / "s.jpg");
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    // A lone s.jpg shows that no temporary or backup name remained beside it.
    EXPECT_EQ(files(), std::vector<fs::path>{"s.jpg"});
}

TEST_F(JpegWriter, AnOutputNameOfAnyLegalLengthIsWritten) {
    // The name is 255 characters, the usual per-component limit on Linux file systems.
    const std::string name = std::string(255 - 4, 'n') + ".jpg";
    ASSERT_TRUE(save_snapshot_jpeg(job(16, 16, name)).has_value());
    EXPECT_EQ(read(dir_ / name).at(1), 0xD8);
    EXPECT_EQ(files(), std::vector<fs::path>{name});
}

TEST_F(JpegWriter, ASymbolicLinkIsWrittenThroughAndStays) {
    { std::ofstream(dir_ / "real.jpg") << "old snapshot"; }
    fs::create_directories(dir_ / "elsewhere");
    // link.jpg points at an existing file, while dangling.jpg points at a name in elsewhere that
    // does not exist yet.
    fs::create_symlink(dir_ / "real.jpg", dir_ / "link.jpg");
    fs::create_symlink(dir_ / "elsewhere" / "new.jpg", dir_ / "dangling.jpg");
    for (const char* name : {"link.jpg", "dangling.jpg"}) {
        ASSERT_TRUE(save_snapshot_jpeg(job(16, 16, name)).has_value()) << name;
        EXPECT_TRUE(fs::is_symlink(dir_ / name)) << name;
    }
    EXPECT_EQ(read(dir_ / "real.jpg").at(1), 0xD8);
    EXPECT_EQ(read(dir_ / "elsewhere" / "new.jpg").at(1), 0xD8);
    // real.jpg, link.jpg, dangling.jpg and the elsewhere folder. Any replacement of a link by a
    // plain file, or any stray file, changes this count.
    EXPECT_EQ(files().size(), 4u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "elsewhere"), {}), 1);
}

// Makes a folder refuse new files while its files stay writable: without write permission, or for
// the superuser, with the immutable flag. Undone when it goes.
class ClosedFolder {
public:
    // An ordinary user loses write permission on the folder. The superuser bypasses permissions,
    // so the immutable flag is set through ioctl instead.
    explicit ClosedFolder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            // Changing permissions is assumed to succeed. Only the superuser path can leave the
            // folder open, which the test reports by skipping.
            closed_ = true;
            return;
        }
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            closed_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    // Undoes only what the constructor did. For ordinary users it restores full owner permissions
    // instead of the earlier mode, which is enough for TearDown to delete the folder.
    ~ClosedFolder() {
        if (!closed_) return;
        if (::geteuid() != 0) {
            fs::permissions(folder_, fs::perms::owner_all);
            return;
        }
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    ClosedFolder(const ClosedFolder&) = delete;
    ClosedFolder& operator=(const ClosedFolder&) = delete;
    // False means the folder could not be closed, so the test cannot exercise the refusal path.
    bool closed() const { return closed_; }

private:
    fs::path folder_;
    bool closed_ = false;
};

TEST_F(JpegWriter, AFolderThatTakesNoNewFileHasTheOutputRewrittenInPlace) {
    { std::ofstream(dir_ / "s.jpg") << "old snapshot"; }
    {
        // Scoped so the folder is reopened before the reads and before TearDown removes it.
        ClosedFolder closed(dir_);
        if (!closed.closed()) GTEST_SKIP() << "this file system cannot close a folder to the superuser";
        // Even with new names refused, the existing s.jpg must still be replaced, so the writer
        // has to rewrite it in place.
        ASSERT_TRUE(save_snapshot_jpeg(job(16, 16, "s.jpg")).has_value());
        // A file that is not there yet cannot be made.
        const auto refused = save_snapshot_jpeg(job(16, 16, "t.jpg"));
        ASSERT_FALSE(refused.has_value());
        // The failure must surface as an I/O error rather than as an encoder error.
        EXPECT_TRUE(std::holds_alternative<holdkit::IoError>(refused.error().kind));
    }
    const auto jpeg = read(dir_ / "s.jpg");
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    EXPECT_EQ(files(), std::vector<fs::path>{"s.jpg"});
}

TEST_F(JpegWriter, MissingFolderIsAnIoError) {
    JpegJob j = job(16, 16, "none/s.jpg");
    const auto result = save_snapshot_jpeg(std::move(j));
    ASSERT_FALSE(result.has_value());
    // Error code 2 with kind NotFound is what the missing none folder gives.
    EXPECT_EQ(holdkit::debug::to_string(result.error()),
              R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
    // A failed write must not create the missing folder or leave anything in the test folder.
    EXPECT_TRUE(files().empty());
}

TEST_F(JpegWriter, RefusesBadFramesWithoutTouchingTheFile) {
    { std::ofstream(dir_ / "keep.jpg") << "last good"; }
    struct Case {
        JpegJob job;
        std::string error;
    };
    JpegJob short_data = job(16, 16, "keep.jpg");
    // A 16 by 16 frame needs 16*16*4 = 1024 bytes, and only 100 remain, matching the expected
    // BadImageData text.
    short_data.pixels.resize(100);
    short_data.data_size = 100;
    JpegJob zero_width = job(16, 16, "keep.jpg");
    zero_width.width = 0;
    JpegJob zero_height = job(16, 16, "keep.jpg");
    zero_height.height = 0;
    // The 2 by 2 frame carries 2*2*4 = 16 bytes, the length shown in its error, while the claimed
    // size is enormous.
    JpegJob huge = job(2, 2, "keep.jpg");
    huge.width = 0xFFFFFFFFu;
    huge.height = 0xFFFFFFFFu;
    // A width of 65536 is beyond TurboJPEG's limit, so only the encoder rejects it after the size
    // checks pass.
    JpegJob too_wide = {std::vector<std::uint8_t>(std::size_t{65536} * 4), (dir_ / "keep.jpg").string(), 65536 * 4,
                        65536, 1};

    Case cases[] = {
        {std::move(short_data), "BadImageData { length: 100, required: 1024 }"},
        {std::move(zero_width), "ZeroImageDimensions { width: 0, height: 16 }"},
        {std::move(zero_height), "ZeroImageDimensions { width: 16, height: 0 }"},
        {std::move(huge), "BadImageData { length: 16, required: 18446744039349813252 }"},
        {std::move(too_wide), R"(Encoder("Maximum supported image dimension is 65500 pixels"))"},
    };
    for (auto& c : cases) {
        const auto result = save_snapshot_jpeg(std::move(c.job));
        ASSERT_FALSE(result.has_value()) << c.error;
        EXPECT_EQ(holdkit::debug::to_string(result.error()), c.error);
    }
    // Every rejected case aimed at keep.jpg, yet its old text must remain intact.
    EXPECT_EQ(read(dir_ / "keep.jpg"), (std::vector<unsigned char>{'l', 'a', 's', 't', ' ', 'g', 'o', 'o', 'd'}));
    EXPECT_EQ(files(), std::vector<fs::path>{"keep.jpg"});
}

// Each error variant prints as its name with the payload's own debug text in parentheses.
TEST(GeneratorErrorDebug, NamesTheVariantAroundItsPayload) {
    const MediaGeneratorError eof{MediaGeneratorError::IO{
        holdkit::IoError::custom(holdkit::IoErrorKind::UnexpectedEof, "unexpected end of file")}};
    EXPECT_EQ(holdkit::debug::to_string(eof), R"(IO(Custom { kind: UnexpectedEof, error: "unexpected end of file" }))");

    const MediaGeneratorError jpeg{MediaGeneratorError::Jpeg{JpegError{ZeroImageDimensions{0, 1080}}}};
    EXPECT_EQ(holdkit::debug::to_string(jpeg), "Jpeg(ZeroImageDimensions { width: 0, height: 1080 })");

    const MediaGeneratorError join{MediaGeneratorError::Join{JoinError{"std::bad_alloc"}}};
    EXPECT_EQ(holdkit::debug::to_string(join), R"(Join(JoinError::Panic("std::bad_alloc")))");

    const MediaGeneratorError engine{MediaGeneratorError::ThumbnailEngine{RendererError{RendererError::InvalidPath{}}}};
    EXPECT_EQ(holdkit::debug::to_string(engine), "ThumbnailEngine(InvalidPath)");

    const MediaGeneratorError nul{MediaGeneratorError::CString{NulError{1, {97, 0}}}};
    EXPECT_EQ(holdkit::debug::to_string(nul), "CString(NulError(1, [97, 0]))");
}

}  // namespace
