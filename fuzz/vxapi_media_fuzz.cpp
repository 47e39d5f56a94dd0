// Media files are untrusted: open and render whatever bytes arrive, with parameters from the
// first bytes: the look, whether the file is opened as audio, and the effects asked for. The file
// lives in memory (memfd), which the renderer sees as a regular file.
#include "vxapi/library.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Parameters {
    double time;
    int32_t width, height, rotation;
    vx::vxFlipMode flip;
    vx::vxAlphaType alpha;
    vx::vxINSETSf insets;
    int32_t is_audio;
    std::vector<vx::vxEffect> effects;
};

// Effects the renderer cannot apply, among them texts that are not UTF-8.
vx::vxEffect effect(std::size_t which) {
    static const char* const names[][2] = {
        {"Blur", "blur"}, {"", ""}, {"Sepia\xff", "\xc3("}, {"Vignette", "vignette"},
    };
    const auto& [name, render_id] = names[which % 4];
    vx::vxEffect e;
    e.name = name;
    e.render_id = render_id;
    e.variables.push_back({.name = "amount", .type = vx::vxEffectVarFloat, .value = {0.5f, 0, 0, 0}});
    return e;
}

Parameters take_parameters(const uint8_t*& data, size_t& size) {
    uint8_t p[8] = {};
    const size_t n = size < sizeof p ? size : sizeof p;
    std::memcpy(p, data, n);
    data += n;
    size -= n;
    // p[4]: bits 0-1 flip, bit 2 audio, bits 3-4 the number of effects, bits 5-7 the first of them.
    std::vector<vx::vxEffect> effects;
    for (std::size_t i = 0; i < ((p[4] >> 3) & 3u); ++i) effects.push_back(effect((p[4] >> 5) + i));
    return Parameters{
        .time = p[0] == 255 ? -1.0 : p[0] / 16.0,
        .width = 1 + p[1] % 48,
        .height = 1 + p[2] % 48,
        .rotation = (p[3] % 8) * 45 - 90,
        .flip = static_cast<vx::vxFlipMode>(p[4] % 4),
        .alpha = static_cast<vx::vxAlphaType>(p[5] % 3),
        .insets = {static_cast<float>(p[6] % 16), 0.0f, static_cast<float>(p[7] % 16), 0.5f},
        .is_audio = (p[4] >> 2) & 1,
        .effects = std::move(effects),
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vx::vxThumbnailRenderer renderer{[] {
        vx::vxSetMessageHandler([](vx::vxMessageType, std::string_view) {});
        return vx::vxRenderCreateOptions{};
    }()};
    const Parameters parameters = take_parameters(data, size);
    const int fd = memfd_create("media", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    vx::vxMediaData media;
    if (renderer.MediaFileOpen(path, &media, parameters.effects, parameters.is_audio) == vx::vxOK) {
        std::vector<uint8_t> pixels(static_cast<size_t>(parameters.width) * static_cast<size_t>(parameters.height) * 4);
        renderer.MediaFileSnapshot(parameters.time, pixels, parameters.width, parameters.height, &parameters.insets,
                                   parameters.flip, parameters.rotation, parameters.alpha);
        // Dropped rather than kept: every input is a new file.
        renderer.MediaFileClose(true);
    }
    close(fd);
    return 0;
}
