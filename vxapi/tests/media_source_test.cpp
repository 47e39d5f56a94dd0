// The renderer's media sources and the cache of open ones, with their time limits made short.
#include "media_cache.hpp"
#include "media_source.hpp"
#include "test_media.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <chrono>
#include <thread>

namespace vxtest {
namespace {

using namespace std::chrono_literals;
using vx::ffmpeg::Budgets;
using vx::ffmpeg::MediaSource;

// Makes the 1-second, 10 fps, 32×32 clip once per process. It is stored in a static folder that
// lives until the process exits.
const std::string& clip() {
    static TempFolder folder;
    static const std::string path = [] {
        const std::string made = folder.file("clip.mp4");
        ffmpeg("-f lavfi -i color=gray:s=32x32:r=10:d=1 -c:v libx264 -pix_fmt yuv420p " + made);
        return made;
    }();
    return path;
}

// How many descriptors of this process are open on `path` (also after it was deleted).
int open_descriptors(const std::string& path) {
    // Counts this process's descriptors by reading the /proc/self/fd links. A link to a removed
    // file reads as its path plus " (deleted)".
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && (target == path || target == path + " (deleted)")) ++count;
    }
    return count;
}

// Waits, within a generous bound, until `done` holds.
template <class Condition>
bool eventually(Condition done) {
    // Polls every 5 ms and gives up after 60 seconds, so a cache that never empties fails the test
    // instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// On failure this records a non-fatal test failure and returns null, so the caller's ASSERT stops
// the test.
std::unique_ptr<MediaSource> open_source(const std::string& path, Budgets budgets = {}) {
    auto opened = MediaSource::open(path, budgets);
    if (!opened) {
        ADD_FAILURE() << opened.error().text;
        return nullptr;
    }
    return std::move(*opened);
}

TEST(RendererDeadline, OpeningThatTakesTooLongIsAbandoned) {
    // A zero open budget must fail with vxErrTimedOut and a message naming the file.
    auto opened = MediaSource::open(clip(), Budgets{.open = 0s});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, vx::vxErrTimedOut);
    EXPECT_EQ(opened.error().text, "Opening the media file took too long: " + clip());
}

TEST(RendererDeadline, FindingAPictureThatTakesTooLongIsAbandoned) {
    // Only the picture budget is zero, so opening and describing still succeed, and only the
    // search for a picture times out.
    auto source = open_source(clip(), Budgets{.picture = 0s});
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->describe(false).has_value());
    auto picture = source->picture_at(0.5);
    ASSERT_FALSE(picture.has_value());
    EXPECT_EQ(picture.error().code, vx::vxErrTimedOut);
    EXPECT_EQ(picture.error().text, "Decoding the media file took too long");
}

TEST(MediaCache, ClosesKeptFilesThatWereDeletedOrReplaced) {
    TempFolder folder;
    const std::string deleted = folder.file("deleted.mp4");
    const std::string replaced = folder.file("replaced.mp4");
    const std::string kept = folder.file("kept.mp4");
    for (const auto& path : {deleted, replaced, kept}) std::filesystem::copy_file(clip(), path);

    // An idle time of one hour keeps the cache from emptying itself during the test, so only
    // drop_stale can close files here.
    vx::MediaCache cache(1h);
    for (const auto& path : {deleted, replaced, kept}) cache.keep(path, open_source(path));
    ASSERT_EQ(cache.size(), 3u);
    ASSERT_EQ(open_descriptors(deleted), 1);

    // The replaced path gets a new file with the same content. Its kept descriptor still refers to
    // the old file, so drop_stale must treat it as stale as well.
    std::filesystem::remove(deleted);
    std::filesystem::remove(replaced);
    std::filesystem::copy_file(clip(), replaced);
    cache.drop_stale();
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(open_descriptors(deleted), 0);
    EXPECT_EQ(open_descriptors(replaced), 0);
    EXPECT_EQ(open_descriptors(kept), 1);
}

TEST(MediaCache, EmptiesItselfOnceNoRequestCameForItsIdleTime) {
    {
        // Destroying the cache at the end of this block must close its kept file.
        vx::MediaCache patient(1h);
        patient.keep(clip(), open_source(clip()));
        EXPECT_EQ(patient.size(), 1u);
        EXPECT_EQ(open_descriptors(clip()), 1);
    }
    EXPECT_EQ(open_descriptors(clip()), 0);

    // With a zero idle time the cache empties itself on its own schedule, so the test polls
    // instead of checking once.
    vx::MediaCache hasty(0s);
    hasty.keep(clip(), open_source(clip()));
    EXPECT_TRUE(eventually([&] { return hasty.size() == 0 && open_descriptors(clip()) == 0; }));
    // And again after it was emptied once.
    hasty.keep(clip(), open_source(clip()));
    EXPECT_TRUE(eventually([&] { return hasty.size() == 0 && open_descriptors(clip()) == 0; }));
}

TEST(MediaCache, TheRendererClosesADeletedFileAtTheNextOpen) {
    TempFolder folder;
    const std::string first = folder.file("first.mp4");
    std::filesystem::copy_file(clip(), first);
    // This goes through the library renderer, whose close with false keeps the file cached.
    auto renderer = make_renderer();
    vx::vxMediaData media;
    ASSERT_EQ(renderer->MediaFileOpen(first, &media, {}, 0), vx::vxOK);
    renderer->MediaFileClose(false);
    ASSERT_EQ(open_descriptors(first), 1);  // kept for a later open

    std::filesystem::remove(first);
    // Opening a different file is when the renderer notices that the kept one was deleted and
    // closes it.
    ASSERT_EQ(renderer->MediaFileOpen(clip(), &media, {}, 0), vx::vxOK);
    EXPECT_EQ(open_descriptors(first), 0);
    renderer->MediaFileClose(true);
}

TEST(FfmpegLog, ErrorsAndWarningsReachTheMessageFunctionAsSuch) {
    const auto renderer = make_renderer();  // routes FFmpeg's log
    std::vector<std::pair<vx::vxMessageType, std::string>> messages;
    vx::vxSetMessageHandler([&](vx::vxMessageType type, std::string_view text) { messages.emplace_back(type, text); });
    // Two error calls with no newline between them arrive as one message. The trailing newline is
    // dropped, info output does not appear at all, and fatal output arrives as an error.
    av_log(nullptr, AV_LOG_ERROR, "broken ");
    av_log(nullptr, AV_LOG_ERROR, "stream %d\n", 7);
    av_log(nullptr, AV_LOG_WARNING, "odd size\n");
    av_log(nullptr, AV_LOG_INFO, "chatter\n");
    av_log(nullptr, AV_LOG_FATAL, "gone\n");
    // The handler is cleared while the messages vector it captures is still alive.
    vx::vxSetMessageHandler({});
    const std::vector<std::pair<vx::vxMessageType, std::string>> expected = {
        {vx::vxMessageType::Error, "broken stream 7"},
        {vx::vxMessageType::Warning, "odd size"},
        {vx::vxMessageType::Error, "gone"},
    };
    EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace vxtest
