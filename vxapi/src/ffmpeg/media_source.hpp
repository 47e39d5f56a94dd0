#pragma once
// One opened media file: its demuxer, the stream the picture comes from, and a decoder that finds
// the frame shown at a given time.

#include "av_handles.hpp"
#include "failure.hpp"
#include "file_source.hpp"
#include "orientation.hpp"
#include "vxapi/library.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vx::ffmpeg {

// Above this many pixels a picture is refused instead of decoded.
inline constexpr int64_t pixel_limit = int64_t{1} << 27;

// How long opening a file, and finding one picture in it, may take.
struct Budgets {
    std::chrono::steady_clock::duration open = std::chrono::seconds(15);
    std::chrono::steady_clock::duration picture = std::chrono::seconds(15);
};

// Whether opening decodes the start of every stream to learn their parameters.
enum class StreamProbe {
    WhenIncomplete,  // only where the container's headers leave some parameter unknown
    Always,
};

class MediaSource {
public:
    // Opens the file and learns its streams' parameters. Opening has a deadline; text and playlist
    // formats are refused.
    static Outcome<std::unique_ptr<MediaSource>> open(const std::string& path, Budgets budgets = {},
                                                      StreamProbe probe = StreamProbe::WhenIncomplete);
    ~MediaSource();
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;

    const FileIdentity& identity() const { return file_->identity(); }

    // The properties of the media. Unless `audio_only`, a still picture is decoded here already
    // (its size depends on its own orientation).
    Outcome<vxMediaData> describe(bool audio_only);

    struct Picture {
        const AVFrame* frame;
        Orientation orientation;  // how the stored frame is shown upright
        AVRational sample_aspect;  // shape of its pixels
    };
    // The frame shown at `seconds`: NaN or negative is the first frame, past the end the last one.
    // The frame stays valid until the next call.
    Outcome<Picture> picture_at(double seconds);

private:
    enum class Aim { First, At, Last };
    struct Target {
        Aim aim;
        int64_t ts;  // stream time base; only for At
    };
    enum class Pass { Found, NeedEarlier, Misled };

    explicit MediaSource(Budgets budgets) : budgets_(budgets) {}
    Outcome<void> open_file(const std::string& path, StreamProbe probe);
    bool parameters_complete();
    void choose_streams();
    Outcome<void> open_decoder(int threads);
    bool near_start(Target target) const;
    Outcome<const AVFrame*> decode_still();
    Outcome<Target> target_for(double seconds) const;
    bool reusable(Target target) const;
    bool should_seek(Target target) const;
    void seek_to(int64_t ts);
    void seek_to_start();
    void reset_decoding();
    Outcome<Pass> find(Target target, bool from_start);
    Outcome<bool> receive(FramePtr& frame);
    double duration_seconds() const;
    AVRational sample_aspect(const AVFrame* frame) const;
    bool alpha_is_real(int pixel_format) const;

    Budgets budgets_;
    Deadline deadline_;
    std::unique_ptr<FileSource> file_;
    FormatPtr format_;
    CodecPtr decoder_;
    int decoder_thread_count_ = 0;
    PacketPtr packet_;
    int video_ = -1;
    int audio_ = -1;
    bool still_ = false;

    // Decoding position.
    bool at_start_ = true;       // nothing read since the file was opened
    bool input_ended_ = false;   // the demuxer reported the end and the decoder was told
    bool skipping_allowed_ = true;
    int64_t skip_below_ = INT64_MIN;   // packets whose next frame starts at or before this may be dropped
    int64_t skipped_max_ = INT64_MIN;  // latest time of a packet sent while dropping was on
    int64_t last_read_dts_ = INT64_MIN;
    int64_t next_synthetic_ = 0;
    FramePtr lookahead_;  // received, but later than the last target

    // The last frame handed out and the time span it is shown for.
    FramePtr shown_;
    int64_t shown_pts_ = 0;
    int64_t shown_until_ = INT64_MIN;  // INT64_MAX: it is the last frame
    bool shown_is_first_ = false;
    Orientation still_orientation_;
};

}  // namespace vx::ffmpeg
