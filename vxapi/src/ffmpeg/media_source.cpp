#include "media_source.hpp"

#include "picture.hpp"

#include "holdkit/utf8.hpp"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace vx::ffmpeg {
namespace {

// Demuxers for text, playlists, scripts and metadata: they read other files or turn text into
// pictures, neither of which a media file should do here.
constexpr std::string_view refused_formats[] = {
    "hls", "applehttp", "dash", "webm_dash_manifest", "imf", "concat", "ffmetadata", "sdp",
    "rtsp", "rtp", "sap", "tty", "bin", "xbin", "adf", "idf", "ass", "srt", "webvtt", "subviewer", "subviewer1",
    "microdvd", "mpl2", "mpsub", "pjs", "realtext", "sami", "stl", "vplayer", "aqtitle", "jacosub", "lrc", "scc",
    "mcc", "tedcaptions", "vobsub", "sbg", "svg_pipe", "image2", "image2pipe", "avisynth", "vapoursynth", "data",
};

bool is_refused(std::string_view names) {
    // A demuxer's name may list several names separated by commas.
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        if (std::find(std::begin(refused_formats), std::end(refused_formats), name) != std::end(refused_formats)) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

bool is_still_format(std::string_view name) {
    return name.size() > 5 && name.substr(name.size() - 5) == "_pipe";
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Threads pay off for large pictures only; small ones decode faster on one.
int decoder_threads(const AVCodecParameters& parameters) {
    const long long pixels = static_cast<long long>(std::max(parameters.width, 0)) * std::max(parameters.height, 0);
    const long long cores = std::clamp(static_cast<long long>(std::thread::hardware_concurrency()), 1LL, 8LL);
    return static_cast<int>(std::clamp(pixels / 200'000, 1LL, cores));
}

struct ParserCloser {
    void operator()(AVCodecParserContext* parser) const noexcept { av_parser_close(parser); }
};
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserCloser>;

// A first sample larger than this is not read ahead for its headers.
constexpr int64_t largest_header_sample = int64_t{32} << 20;

struct CodedPicture {
    int width = 0;
    int height = 0;
};

// The picture size that the stream's first sample declares, read from its parameter sets
// (in the codec configuration record or in the sample itself) without decoding it. Reads the sample
// straight from the file: the demuxer seeks to each sample it reads anyway.
std::optional<CodedPicture> first_sample_picture(const AVStream& stream, AVIOContext* io) {
    const AVIndexEntry* first = avformat_index_get_entry(const_cast<AVStream*>(&stream), 0);
    if (first == nullptr || first->size <= 0 || first->size > largest_header_sample || first->pos < 0) return std::nullopt;
    if (const int64_t file_size = avio_size(io); file_size < 0 || first->pos > file_size - first->size)
        return std::nullopt;  // a table that points past the end
    std::vector<uint8_t> sample(static_cast<size_t>(first->size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (avio_seek(io, first->pos, SEEK_SET) != first->pos) return std::nullopt;
    if (avio_read(io, sample.data(), first->size) != first->size) return std::nullopt;

    ParserPtr parser(av_parser_init(stream.codecpar->codec_id));
    CodecPtr context(avcodec_alloc_context3(nullptr));
    if (!parser || !context) return std::nullopt;
    if (avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) return std::nullopt;
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* unused = nullptr;
    int unused_size = 0;
    av_parser_parse2(parser.get(), context.get(), &unused, &unused_size, sample.data(), first->size, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (parser->width <= 0 || parser->height <= 0 || parser->format < 0) return std::nullopt;
    return CodedPicture{parser->width, parser->height};
}

bool valid(AVRational ratio) { return ratio.num > 0 && ratio.den > 0; }

// Clockwise degrees 0..359 that turn the stored picture upright, from the display matrix.
int32_t stream_rotation(const AVStream& stream) {
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) return 0;
    const double counter_clockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (!std::isfinite(counter_clockwise)) return 0;
    const long degrees = std::lround(-counter_clockwise) % 360;
    return static_cast<int32_t>(degrees < 0 ? degrees + 360 : degrees);
}

std::string metadata_text(const AVFormatContext& format, const AVStream* picture, const AVStream* sound,
                          const char* key) {
    const AVDictionary* dictionaries[] = {format.metadata, picture != nullptr ? picture->metadata : nullptr,
                                          sound != nullptr ? sound->metadata : nullptr};
    for (const AVDictionary* dictionary : dictionaries) {
        if (const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, 0); entry != nullptr && entry->value)
            return holdkit::utf8_lossy(entry->value);
    }
    return {};
}

float frame_rate(const AVStream& stream) {
    for (const AVRational rate : {stream.avg_frame_rate, stream.r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0) return static_cast<float>(av_q2d(rate));
    }
    return 0.0f;
}

int64_t frame_time(const AVFrame& frame) {
    if (frame.best_effort_timestamp != AV_NOPTS_VALUE) return frame.best_effort_timestamp;
    return frame.pts;
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

MediaSource::~MediaSource() {
    // The decoder and demuxer go before the file they read from.
    shown_.reset();
    lookahead_.reset();
    decoder_.reset();
    format_.reset();
}

Outcome<std::unique_ptr<MediaSource>> MediaSource::open(const std::string& path, Budgets budgets, StreamProbe probe) {
    std::unique_ptr<MediaSource> source(new MediaSource(budgets));
    auto opened = source->open_file(path, probe);
    if (!opened) return holdkit::Err{std::move(opened).error()};
    return source;
}

Outcome<void> MediaSource::open_file(const std::string& path, StreamProbe probe) {
    deadline_.start(budgets_.open);
    auto file = FileSource::open(path, deadline_);
    if (!file) return holdkit::Err{std::move(file).error()};
    file_ = std::move(*file);

    // The format is chosen from the content alone: no file name, so no image-sequence pattern and
    // no guess from the extension.
    const AVInputFormat* input_format = nullptr;
    if (const int rc = av_probe_input_buffer2(file_->io(), &input_format, "", nullptr, 0, 0); rc < 0) {
        if (deadline_.passed()) return fail(vxErrTimedOut, "Opening the media file took too long: " + holdkit::utf8_lossy(path));
        return fail(vxErrOpenFailed, "Unknown media format: " + holdkit::utf8_lossy(path) + ": " + error_text(rc));
    }
    if (is_refused(input_format->name))
        return fail(vxErrNotAllowed,
                    "Media format is not allowed: " + std::string(input_format->name) + ": " + holdkit::utf8_lossy(path));

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) throw std::bad_alloc();
    context->pb = file_->io();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->interrupt_callback = {&Deadline::interrupt, &deadline_};
    context->io_open = &refuse_nested_open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int rc = avformat_open_input(&context, "", input_format, &options);  // frees `context` on failure
    av_dict_free(&options);
    if (rc < 0) {
        if (deadline_.passed()) return fail(vxErrTimedOut, "Opening the media file took too long: " + holdkit::utf8_lossy(path));
        return fail(vxErrOpenFailed, "Cannot read media file " + holdkit::utf8_lossy(path) + ": " + error_text(rc));
    }
    format_.reset(context);

    // The probe decodes the start of each stream, which the picture's own decoding does again; it is
    // left out where the headers already say all that is used of the streams.
    const bool complete = probe == StreamProbe::WhenIncomplete && parameters_complete();
    int info = 0;
    if (!complete) {
        // Probing decodes a few frames: with the pixel limit and one thread each.
        std::vector<AVDictionary*> stream_options(format_->nb_streams, nullptr);
        for (AVDictionary*& entry : stream_options) {
            av_dict_set_int(&entry, "max_pixels", pixel_limit, 0);
            av_dict_set(&entry, "threads", "1", 0);
        }
        info = avformat_find_stream_info(format_.get(), stream_options.empty() ? nullptr : stream_options.data());
        for (AVDictionary*& entry : stream_options) av_dict_free(&entry);
    }
    if (deadline_.passed()) return fail(vxErrTimedOut, "Opening the media file took too long: " + holdkit::utf8_lossy(path));
    if (info < 0) return fail(vxErrOpenFailed, "Cannot read media file " + holdkit::utf8_lossy(path) + ": " + error_text(info));

    choose_streams();
    if (video_ < 0 && audio_ < 0)
        return fail(vxErrNoStream, "Media file has neither picture nor sound: " + holdkit::utf8_lossy(path));
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (static_cast<int>(i) != video_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    still_ = video_ >= 0 && is_still_format(format_->iformat->name);
    packet_ = make_packet();
    return holdkit::Ok;
}

bool MediaSource::parameters_complete() {
    // MP4 and QuickTime headers hold every sample's time and place, the durations and the codec's
    // configuration record; of H.264 and HEVC the decoder takes everything else from the parameter
    // sets.
    if (std::string_view(format_->iformat->name).substr(0, 4) != "mov,") return false;
    if (format_->duration == AV_NOPTS_VALUE || format_->duration <= 0) return false;
    AVStream* picture = nullptr;
    int sounds = 0;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        AVStream* stream = format_->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            if (picture != nullptr) return false;  // which one is chosen may depend on what probing finds
            picture = stream;
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            // Of AAC only a mono configuration can turn into stereo once decoded (parametric stereo).
            if (++sounds > 1 || parameters->codec_id != AV_CODEC_ID_AAC || parameters->ch_layout.nb_channels != 2 ||
                parameters->sample_rate <= 0)
                return false;
        }
    }
    if (picture == nullptr) return false;
    const AVCodecParameters* parameters = picture->codecpar;
    if (parameters->codec_id != AV_CODEC_ID_H264 && parameters->codec_id != AV_CODEC_ID_HEVC) return false;
    if (parameters->extradata_size <= 0 || parameters->width <= 0 || parameters->height <= 0) return false;
    // The shape of the pixels from the container, since the parameter sets' own is known after decoding only.
    if (!valid(picture->sample_aspect_ratio) || !valid(picture->avg_frame_rate)) return false;
    if (picture->start_time == AV_NOPTS_VALUE || picture->duration == AV_NOPTS_VALUE || picture->duration <= 0)
        return false;
    if (avcodec_find_decoder(parameters->codec_id) == nullptr) return false;
    // The decoder shows the size of the parameter sets, cropped, where it differs from the container's.
    const auto coded = first_sample_picture(*picture, file_->io());
    return coded && coded->width == parameters->width && coded->height == parameters->height;
}

void MediaSource::choose_streams() {
    // The picture stream: a video stream that is not cover art, the default one first, then the largest.
    long long best_score = -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        const AVStream* stream = format_->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        if (avcodec_find_decoder(parameters->codec_id) == nullptr) continue;
        const long long score = ((stream->disposition & AV_DISPOSITION_DEFAULT) ? (1LL << 40) : 0) +
                                static_cast<long long>(std::max(parameters->width, 0)) * std::max(parameters->height, 0);
        if (score > best_score) {
            best_score = score;
            video_ = static_cast<int>(i);
        }
    }
    audio_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio_ < 0) audio_ = -1;
}

double MediaSource::duration_seconds() const {
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        return static_cast<double>(format_->duration) / AV_TIME_BASE;
    const int index = video_ >= 0 ? video_ : audio_;
    const AVStream* stream = format_->streams[index];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    return 0.0;
}

AVRational MediaSource::sample_aspect(const AVFrame* frame) const {
    // The container's ratio where it has one, else the stream's own.
    return av_guess_sample_aspect_ratio(format_.get(), format_->streams[video_], const_cast<AVFrame*>(frame));
}

bool MediaSource::alpha_is_real(int pixel_format) const {
    // JPEG has no alpha: the decoder keeps the fourth plane of a CMYK or YCCK picture in an alpha format.
    return has_alpha(pixel_format) && format_->streams[video_]->codecpar->codec_id != AV_CODEC_ID_MJPEG;
}

Outcome<vxMediaData> MediaSource::describe(bool audio_only) {
    vxMediaData media;
    const AVStream* picture = video_ >= 0 ? format_->streams[video_] : nullptr;
    const AVStream* sound = audio_ >= 0 ? format_->streams[audio_] : nullptr;
    if (sound != nullptr) media.audio_channels = static_cast<uint32_t>(std::max(sound->codecpar->ch_layout.nb_channels, 0));
    media.artist = metadata_text(*format_, picture, sound, "artist");
    media.title = metadata_text(*format_, picture, sound, "title");
    media.codec = avcodec_get_name((picture != nullptr ? picture : sound)->codecpar->codec_id);

    if (picture == nullptr) {
        media.content_type = vxContentAudio;
        media.duration = static_cast<float>(duration_seconds());
        return media;
    }
    if (still_) {
        media.content_type = vxContentImage;
        media.width = static_cast<uint32_t>(display_width(std::max(picture->codecpar->width, 0), sample_aspect(nullptr)));
        media.height = static_cast<uint32_t>(std::max(picture->codecpar->height, 0));
        media.has_alpha = alpha_is_real(picture->codecpar->format);
        if (!audio_only) {
            // The picture's own orientation decides its upright size.
            deadline_.start(budgets_.open);
            auto frame = decode_still();
            if (!frame) return holdkit::Err{std::move(frame).error()};
            const Size upright = shown_size(
                still_orientation_, {display_width((*frame)->width, sample_aspect(*frame)), (*frame)->height});
            media.width = static_cast<uint32_t>(upright.width);
            media.height = static_cast<uint32_t>(upright.height);
            media.has_alpha = alpha_is_real((*frame)->format);
        }
        return media;
    }
    media.content_type = sound != nullptr && audio_only ? vxContentAudio : vxContentVideo;
    // The size a player shows: non-square pixels stretch the width.
    media.width = static_cast<uint32_t>(display_width(std::max(picture->codecpar->width, 0), sample_aspect(nullptr)));
    media.height = static_cast<uint32_t>(std::max(picture->codecpar->height, 0));
    media.frame_rate = frame_rate(*picture);
    media.duration = static_cast<float>(duration_seconds());
    media.rotation = stream_rotation(*picture);
    media.has_alpha = alpha_is_real(picture->codecpar->format);
    return media;
}

Outcome<void> MediaSource::open_decoder(int threads) {
    if (decoder_) return holdkit::Ok;
    const AVStream* stream = format_->streams[video_];
    const AVCodecParameters* parameters = stream->codecpar;
    if (static_cast<int64_t>(parameters->width) * parameters->height > pixel_limit)
        return fail(vxErrTooLarge, "The picture is too large: " + std::to_string(parameters->width) + " x " +
                                       std::to_string(parameters->height));
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr)
        return fail(vxErrDecodeFailed, std::string("No decoder for ") + avcodec_get_name(parameters->codec_id));
    CodecPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw std::bad_alloc();
    if (const int rc = avcodec_parameters_to_context(decoder.get(), parameters); rc < 0)
        return fail(vxErrDecodeFailed, "Cannot set up the decoder: " + error_text(rc));
    decoder->pkt_timebase = stream->time_base;
    decoder->max_pixels = pixel_limit;
    decoder->thread_count = threads;
    if (const int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
        return fail(vxErrDecodeFailed, "Cannot open the decoder: " + error_text(rc));
    decoder_ = std::move(decoder);
    decoder_thread_count_ = threads;
    return holdkit::Ok;
}

Outcome<bool> MediaSource::receive(FramePtr& frame) {
    if (!frame) frame = make_frame();
    for (;;) {
        if (deadline_.passed()) return fail(vxErrTimedOut, "Decoding the media file took too long");
        const int got = avcodec_receive_frame(decoder_.get(), frame.get());
        if (got == 0) {
            if (frame_time(*frame) == AV_NOPTS_VALUE) frame->best_effort_timestamp = next_synthetic_;
            next_synthetic_ = saturating_add(frame_time(*frame), 1);
            return true;
        }
        if (got == AVERROR_EOF) return false;
        if (got != AVERROR(EAGAIN)) return fail(vxErrDecodeFailed, "Cannot decode the picture: " + error_text(got));
        if (input_ended_) return false;

        const int read = av_read_frame(format_.get(), packet_.get());
        if (read < 0) {
            if (deadline_.passed()) return fail(vxErrTimedOut, "Decoding the media file took too long");
            // The end, or a damaged tail: decode what has been sent.
            input_ended_ = true;
            avcodec_send_packet(decoder_.get(), nullptr);
            continue;
        }
        at_start_ = false;
        if (packet_->stream_index != video_) {
            av_packet_unref(packet_.get());
            continue;
        }
        last_read_dts_ = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : last_read_dts_;
        // Frames that only lead up to the wanted one need not be decoded unless others refer to them.
        const bool droppable = packet_->pts != AV_NOPTS_VALUE && packet_->duration > 0 &&
                               saturating_add(packet_->pts, packet_->duration) <= skip_below_;
        decoder_->skip_frame = droppable ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        if (droppable) skipped_max_ = std::max(skipped_max_, packet_->pts);
        avcodec_send_packet(decoder_.get(), packet_.get());  // a damaged packet is passed over
        av_packet_unref(packet_.get());
    }
}

Outcome<const AVFrame*> MediaSource::decode_still() {
    if (shown_) return static_cast<const AVFrame*>(shown_.get());
    if (auto opened = open_decoder(1); !opened) return holdkit::Err{std::move(opened).error()};
    FramePtr frame;
    auto got = receive(frame);
    if (!got) return holdkit::Err{std::move(got).error()};
    if (!*got) return fail(vxErrDecodeFailed, "The picture could not be decoded");
    if (const AVDictionaryEntry* entry = av_dict_get(frame->metadata, "Orientation", nullptr, 0); entry != nullptr)
        still_orientation_ = exif_orientation(std::atoi(entry->value));
    shown_ = std::move(frame);
    return static_cast<const AVFrame*>(shown_.get());
}

Outcome<MediaSource::Target> MediaSource::target_for(double seconds) const {
    if (!(seconds >= 0.0)) return Target{Aim::First, 0};
    const double duration = duration_seconds();
    if (duration > 0.0 && seconds >= duration) return Target{Aim::Last, 0};
    const AVStream* stream = format_->streams[video_];
    // A time given at a frame's start, rounded through a 32-bit float, still selects that frame.
    const double tolerant = seconds + seconds * 0x1p-22 + 1e-9;
    const double ticks = std::floor(tolerant * stream->time_base.den / stream->time_base.num);
    if (!(ticks < 0x1p62)) return Target{Aim::Last, 0};
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    return Target{Aim::At, saturating_add(start, static_cast<int64_t>(ticks))};
}

bool MediaSource::reusable(Target target) const {
    if (!shown_) return false;
    switch (target.aim) {
        case Aim::First: return shown_is_first_;
        case Aim::Last: return shown_until_ == INT64_MAX;
        case Aim::At:
            return (shown_pts_ <= target.ts && target.ts < shown_until_) || (shown_is_first_ && target.ts < shown_pts_);
    }
    return false;
}

bool MediaSource::near_start(Target target) const {
    if (target.aim == Aim::First) return true;
    if (target.aim == Aim::Last) return false;
    // Within the first two frames' time.
    const AVStream* stream = format_->streams[video_];
    if (!valid(stream->avg_frame_rate)) return false;
    const int64_t frames = av_rescale_q(2, av_inv_q(stream->avg_frame_rate), stream->time_base);
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    return target.ts < saturating_add(start, frames);
}

bool MediaSource::should_seek(Target target) const {
    if (target.aim == Aim::Last) return true;
    if (target.aim == Aim::First) return !at_start_;
    if (input_ended_) return true;
    if (lookahead_ && frame_time(*lookahead_) > target.ts) return true;
    AVStream* stream = format_->streams[video_];
    const int index = av_index_search_timestamp(stream, target.ts, AVSEEK_FLAG_BACKWARD);
    if (at_start_) return index > 0;
    if (!lookahead_ && shown_ && shown_pts_ > target.ts) return true;
    if (index < 0) return true;
    const AVIndexEntry* keyframe = avformat_index_get_entry(stream, index);
    // Seek only when the keyframe before the target lies ahead of what has been read.
    return keyframe == nullptr || keyframe->timestamp > last_read_dts_;
}

void MediaSource::reset_decoding() {
    avcodec_flush_buffers(decoder_.get());
    lookahead_.reset();
    input_ended_ = false;
    at_start_ = false;
    last_read_dts_ = INT64_MIN;
}

void MediaSource::seek_to(int64_t ts) {
    reset_decoding();
    if (av_seek_frame(format_.get(), video_, ts, AVSEEK_FLAG_BACKWARD) < 0) seek_to_start();
}

void MediaSource::seek_to_start() {
    reset_decoding();
    const AVStream* stream = format_->streams[video_];
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : INT64_MIN + 1;
    if (av_seek_frame(format_.get(), video_, start, AVSEEK_FLAG_BACKWARD) >= 0) return;
    if (avformat_seek_file(format_.get(), -1, INT64_MIN, 0, 0, 0) >= 0) return;
    av_seek_frame(format_.get(), -1, 0, AVSEEK_FLAG_BYTE);
}

Outcome<MediaSource::Pass> MediaSource::find(Target target, bool from_start) {
    FramePtr candidate;
    bool candidate_is_first = false;
    bool received_any = false;
    bool done = false;
    skip_below_ = (target.aim == Aim::At && skipping_allowed_) ? target.ts : INT64_MIN;
    skipped_max_ = INT64_MIN;

    const auto take = [&](FramePtr frame) {
        const bool first = from_start && !received_any;
        received_any = true;
        if (target.aim == Aim::First) {
            candidate = std::move(frame);
            candidate_is_first = first;
            done = true;
        } else if (target.aim == Aim::Last || frame_time(*frame) <= target.ts) {
            candidate = std::move(frame);
            candidate_is_first = first;
        } else {
            lookahead_ = std::move(frame);
            done = true;
        }
    };
    if (lookahead_) take(std::move(lookahead_));
    while (!done) {
        FramePtr frame;
        auto got = receive(frame);
        if (!got) return holdkit::Err{std::move(got).error()};
        if (!*got) break;
        take(std::move(frame));
    }
    skip_below_ = INT64_MIN;

    if (!candidate) {
        if (!from_start) return Pass::NeedEarlier;
        if (!lookahead_) return fail(vxErrDecodeFailed, "No picture could be decoded at that time");
        // The wanted time lies before the first frame.
        candidate.reset(av_frame_clone(lookahead_.get()));
        if (!candidate) throw std::bad_alloc();
        candidate_is_first = true;
    }
    // A dropped frame may have been the one shown at that time.
    if (frame_time(*candidate) < skipped_max_) return Pass::Misled;
    shown_pts_ = frame_time(*candidate);
    if (lookahead_) shown_until_ = frame_time(*lookahead_);
    else if (target.aim == Aim::First) shown_until_ = shown_pts_;  // its end is not known yet
    else shown_until_ = INT64_MAX;                                 // the last frame
    shown_is_first_ = candidate_is_first;
    shown_ = std::move(candidate);
    return Pass::Found;
}

Outcome<MediaSource::Picture> MediaSource::picture_at(double seconds) {
    if (video_ < 0) return fail(vxErrNoStream, "The media file has no picture");
    deadline_.start(budgets_.picture);
    if (still_) {
        auto frame = decode_still();
        if (!frame) return holdkit::Err{std::move(frame).error()};
        return Picture{*frame, still_orientation_, sample_aspect(*frame)};
    }
    auto target = target_for(seconds);
    if (!target) return holdkit::Err{std::move(target).error()};
    if (reusable(*target)) return Picture{shown_.get(), {}, sample_aspect(shown_.get())};

    // A fresh pool of threads costs more than the first frames it would share out. The first frame
    // alone is decoded on one thread; the frame shown at a time near the start on two, which decode
    // it and the frame after it (that tells where it ends) side by side. Anything further on gets the
    // whole pool, in a decoder that starts at a keyframe.
    const int pool = decoder_threads(*format_->streams[video_]->codecpar);
    int threads = pool;
    if (at_start_ && near_start(*target)) threads = target->aim == Aim::First ? 1 : std::min(pool, 2);
    bool restarted = false;
    if (decoder_ && threads > decoder_thread_count_) {
        reset_decoding();
        decoder_.reset();
        restarted = true;
    }
    if (auto opened = open_decoder(threads); !opened) return holdkit::Err{std::move(opened).error()};

    const AVStream* stream = format_->streams[video_];
    const int64_t second = std::max<int64_t>(av_rescale_q(1, AVRational{1, 1}, stream->time_base), 1);
    int64_t end = INT64_MAX / 2;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        end = saturating_add(stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0, stream->duration);
    const int64_t aim = target->aim == Aim::Last ? end : target->ts;

    // Where to look from, in turn: where decoding stands (when the target is still ahead), the
    // keyframe before the target, ever earlier keyframes, and finally the start of the file. When
    // dropping frames on the way turns out to have dropped the wanted one, all of it once more
    // without dropping.
    constexpr std::array<int64_t, 4> back_off = {0, 1, 4, 16};
    for (int round = 0; round < 2; ++round) {
        skipping_allowed_ = round == 0;
        const auto attempt = [&](int step) -> Outcome<Pass> {
            if (step < 0) return find(*target, at_start_);
            if (step < static_cast<int>(back_off.size())) {
                seek_to(saturating_add(aim, -back_off[static_cast<size_t>(step)] * second));
                return find(*target, false);
            }
            seek_to_start();
            return find(*target, true);
        };
        int step = 0;
        if (target->aim == Aim::First) step = at_start_ ? -1 : static_cast<int>(back_off.size());
        else if (round == 0 && !restarted && !should_seek(*target)) step = -1;
        for (; step <= static_cast<int>(back_off.size()); ++step) {
            auto pass = attempt(step);
            if (!pass) {
                // Whatever state decoding was left in, the next request starts afresh.
                reset_decoding();
                input_ended_ = true;
                return holdkit::Err{std::move(pass).error()};
            }
            if (*pass == Pass::Found) return Picture{shown_.get(), {}, sample_aspect(shown_.get())};
            if (*pass == Pass::Misled) break;
        }
    }
    return fail(vxErrDecodeFailed, "No picture could be decoded at that time");
}

}  // namespace vx::ffmpeg
