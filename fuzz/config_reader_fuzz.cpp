// The settings file is edited by hand: the reader must refuse anything malformed without crashing,
// and whatever it accepts must write to a text that reads back to the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/error.hpp"
#include "workspace/config.hpp"

using namespace mediahold::workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Config::load turns text that is not UTF-8 into an I/O error before parsing.
    if (mediahold::db::check_utf8(text)) return 0;
    auto config = config_from_text(text);
    if (!config) {
        const auto* refused = config.error().get_if<ConfigError::Deserealizarion>();
        if (!refused || refused->message.empty()) std::abort();
        return 0;
    }
    auto written = config_text(*config);
    // Every string the reader gives is Unicode, so it can always be written.
    if (!written) std::abort();
    auto again = config_from_text(*written);
    if (!again || again->workspaces.locations != config->workspaces.locations) std::abort();
    auto rewritten = config_text(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
