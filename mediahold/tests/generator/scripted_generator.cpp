// A stand-in media generator for tests and benchmarks: it speaks the real packet protocol on its
// standard streams, and each request's input file name says how it behaves.
//
// Use from CMake: link the interface library `mediahold_test_generator`; it adds the compile
// definition SCRIPTED_GENERATOR_PATH (the absolute path of this program) and builds it first.
// Hand that path to GeneratorSettings::executable (a name with a folder part is taken as it stands).
//
// Behaviour: the input's file name is split at '.', and the first of these tokens found decides
// (so "clip.fail2.mp4" fails twice; a name with none of them, like "clip.mp4", renders):
//   (none)     render: write a small real JPEG to the output path (when the output is not empty),
//              then answer with MediaInfo { url: input, width 640, height 360, fps 25, duration 2,
//              codec "scripted", title: this child's pid }. A JPEG that cannot be written ends the
//              child without an answer, as the real generator does.
//   error      answer with Error "scripted failure of <input> in <pid>" (the child lives on)
//   noresult   answer with an empty ResponseEnvelope
//   nometa     answer with a Response without MediaInfo
//   garbage    answer with a whole packet that is no valid ResponseEnvelope
//   failN      answer with Error for the first N requests of this input in this child, then render
//   exitN      end with exit code N without answering
//   signalN    die by signal N without answering
//   hang       never answer (until killed)
//   slow       wait until the gate file exists, then render. The gate is $SCRIPTED_GENERATOR_GATE
//              when set, else "<input>.gate"
//   bigN       announce a reply of N bytes and write it: a Response whose MediaInfo codec is padded
//              so that the payload is exactly N bytes (N at least 64)
// Journal: when $SCRIPTED_GENERATOR_JOURNAL names a file, a line "<pid> <input>" is appended as each
// request arrives (before its behaviour runs), and "<pid> overlap" when a further request was
// already waiting on standard input before this one was answered.
// Standard input ending between requests ends the child with code 0.

#include "holdkit/pipes/packet.hpp"
#include "proto/helper_snapshot.hpp"

#include <turbojpeg.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using helper::snapshot::Error;
using helper::snapshot::MediaInfo;
using helper::snapshot::Request;
using helper::snapshot::Response;
using helper::snapshot::ResponseEnvelope;

struct Behaviour {
    std::string kind = "render";
    long number = 0;
};

Behaviour behaviour_of(const std::string& input) {
    const std::size_t slash = input.rfind('/');
    const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const std::string token = name.substr(start, dot - start);
        for (const char* fixed : {"error", "noresult", "nometa", "garbage", "hang", "slow"}) {
            if (token == fixed) return Behaviour{token, 0};
        }
        for (const char* counted : {"fail", "exit", "signal", "big"}) {
            const std::string_view prefix(counted);
            if (token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0 &&
                token.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
                return Behaviour{std::string(prefix), std::strtol(token.c_str() + prefix.size(), nullptr, 10)};
            }
        }
        start = dot + 1;
    }
    return Behaviour{};
}

void journal(const std::string& line) {
    const char* path = std::getenv("SCRIPTED_GENERATOR_JOURNAL");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << ::getpid() << ' ' << line << '\n';
}

bool request_waiting() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool write_jpeg(const std::string& output) {
    constexpr int kSide = 16;
    std::vector<unsigned char> pixels(kSide * kSide * 3, 128);
    tjhandle handle = tjInitCompress();
    if (!handle) return false;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, pixels.data(), kSide, 0, kSide, TJPF_RGB, &jpeg, &size, TJSAMP_444, 80, 0);
    bool written = false;
    if (rc == 0) {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
        written = static_cast<bool>(out);
    }
    tjFree(jpeg);
    tjDestroy(handle);
    return written;
}

MediaInfo media_info(const Request& request) {
    MediaInfo info;
    info.url = request.input;
    info.width = 640;
    info.height = 360;
    info.fps = 25;
    info.duration = 2;
    info.codec = "scripted";
    info.title = std::to_string(::getpid());
    return info;
}

void send_payload(const std::vector<std::uint8_t>& payload) {
    if (request_waiting()) journal("overlap");
    if (!holdkit::pipes::blocking::write_packet(STDOUT_FILENO, payload)) std::exit(4);
}

void reply(const ResponseEnvelope& envelope) { send_payload(helper::snapshot::encode_response_envelope(envelope)); }

void render(const Request& request) {
    if (!request.output.empty() && !write_jpeg(request.output)) std::exit(3);
    reply(ResponseEnvelope{Response{media_info(request)}});
}

// A reply payload of exactly `size` bytes: the codec text is padded until the encoding fits.
std::vector<std::uint8_t> sized_payload(const Request& request, std::size_t size) {
    MediaInfo info = media_info(request);
    info.codec.clear();
    for (int round = 0; round < 8; ++round) {
        const std::size_t now = helper::snapshot::encode_response_envelope(ResponseEnvelope{Response{info}}).size();
        if (now == size) break;
        if (now < size) {
            info.codec.append(size - now, 'x');
        } else {
            info.codec.resize(info.codec.size() - std::min(info.codec.size(), now - size));
        }
    }
    return helper::snapshot::encode_response_envelope(ResponseEnvelope{Response{info}});
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_DFL);
    std::map<std::string, long> failures;
    for (;;) {
        auto payload = holdkit::pipes::blocking::read_packet(STDIN_FILENO);
        if (!payload) return 0;
        auto request = helper::snapshot::decode_snapshot_request(*payload);
        if (!request) return 2;
        journal(request->input);
        const Behaviour behaviour = behaviour_of(request->input);
        const std::string& kind = behaviour.kind;
        if (kind == "error") {
            reply(
                ResponseEnvelope{Error{"scripted failure of " + request->input + " in " + std::to_string(::getpid())}});
        } else if (kind == "noresult") {
            reply(ResponseEnvelope{});
        } else if (kind == "nometa") {
            reply(ResponseEnvelope{Response{}});
        } else if (kind == "garbage") {
            // A Response whose announced length runs past the end of the payload.
            send_payload({0x0A, 0x05, 0x0A});
        } else if (kind == "fail") {
            if (failures[request->input]++ < behaviour.number) {
                reply(ResponseEnvelope{
                    Error{"scripted failure " + std::to_string(failures[request->input]) + " of " + request->input}});
            } else {
                render(*request);
            }
        } else if (kind == "exit") {
            std::_Exit(static_cast<int>(behaviour.number));
        } else if (kind == "signal") {
            std::signal(static_cast<int>(behaviour.number), SIG_DFL);
            std::raise(static_cast<int>(behaviour.number));
            std::_Exit(125);
        } else if (kind == "hang") {
            for (;;) ::pause();
        } else if (kind == "slow") {
            const char* gate_variable = std::getenv("SCRIPTED_GENERATOR_GATE");
            const std::string gate = gate_variable && *gate_variable ? gate_variable : request->input + ".gate";
            struct stat info {};
            while (::stat(gate.c_str(), &info) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            render(*request);
        } else if (kind == "big") {
            send_payload(sized_payload(*request, static_cast<std::size_t>(behaviour.number)));
        } else {
            render(*request);
        }
    }
}
