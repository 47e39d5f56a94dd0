// The floor for a file's first still: plain FFmpeg and TurboJPEG, nothing else. Each file is opened
// afresh without the stream probe, its first frame decoded on one thread, converted to BGRA at the
// asked size and written as the same JPEG stillwright writes (4:2:0, quality 70, accurate DCT).
//
// One process kept alive, like stillwright: reads "<input>\t<output>\t<width>\t<height>" lines on
// standard input and answers each with "ok" or "error" on standard output once the file is written.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What a lean program keeps from one file to the next: the converter, the pixel buffer and the encoder.
struct Kept {
    SwsContext* scaler = nullptr;
    std::vector<uint8_t> pixels;
    tjhandle jpeg = tjInitCompress();
};

bool first_still(Kept& kept, const std::string& input, const std::string& output, int width, int height) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, input.c_str(), nullptr, nullptr) < 0) return false;
    bool written = false;
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = video >= 0 ? avcodec_find_decoder(format->streams[video]->codecpar->codec_id) : nullptr;
    AVCodecContext* decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (decoder != nullptr && avcodec_parameters_to_context(decoder, format->streams[video]->codecpar) >= 0) {
        decoder->thread_count = 1;
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (static_cast<int>(i) != video) format->streams[i]->discard = AVDISCARD_ALL;
        bool got = false;
        if (avcodec_open2(decoder, codec, nullptr) >= 0) {
            bool ended = false;
            while (!got) {
                const int rc = avcodec_receive_frame(decoder, frame);
                if (rc == 0) {
                    got = true;
                } else if (rc != AVERROR(EAGAIN) || ended) {
                    break;
                } else if (av_read_frame(format, packet) < 0) {
                    ended = true;
                    avcodec_send_packet(decoder, nullptr);
                } else {
                    if (packet->stream_index == video) avcodec_send_packet(decoder, packet);
                    av_packet_unref(packet);
                }
            }
        }
        if (got) {
            kept.scaler = sws_getCachedContext(kept.scaler, frame->width, frame->height,
                                               static_cast<AVPixelFormat>(frame->format), width, height,
                                               AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
            kept.pixels.resize(static_cast<size_t>(width) * height * 4);
            uint8_t* planes[4] = {kept.pixels.data()};
            int strides[4] = {width * 4};
            if (kept.scaler != nullptr &&
                sws_scale(kept.scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) == height) {
                unsigned char* bytes = nullptr;
                unsigned long size = 0;
                if (tjCompress2(kept.jpeg, kept.pixels.data(), width, 0, height, TJPF_BGRA, &bytes, &size, TJSAMP_420,
                                70, TJFLAG_ACCURATEDCT) == 0) {
                    std::ofstream file(output, std::ios::binary | std::ios::trunc);
                    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
                    written = static_cast<bool>(file);
                }
                tjFree(bytes);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return written;
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_ERROR);
    // Freed frame pools stay in the heap for the next file instead of being mapped and zeroed afresh.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    Kept kept;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string input, output;
        int width = 0, height = 0;
        std::getline(fields, input, '\t');
        std::getline(fields, output, '\t');
        fields >> width >> height;
        const bool ok = width > 0 && height > 0 && first_still(kept, input, output, width, height);
        std::cout << (ok ? "ok" : "error") << std::endl;
    }
    return 0;
}
