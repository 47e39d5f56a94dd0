// Stored record texts come from disk: the reader must refuse anything malformed without crashing,
// and whatever it accepts must write back to a text that reads to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/models/asset.hpp"
#include "db/models/reference.hpp"
#include "db/models/snapshot.hpp"
#include "db/models/transformation.hpp"

namespace {

using namespace mediahold::db::models;

template <class R>
void check(std::string_view text) {
    auto record = record_from_json<R>(text);
    if (!record) {
        if (record.error().message.empty() || record.error().line == 0) std::abort();
        return;
    }
    auto written = record_to_json(*record);
    if (!written) std::abort();
    auto again = record_from_json<R>(*written);
    if (!again) std::abort();
    auto rewritten = record_to_json(*again);
    if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check<Asset>(text); break;
        case 1: check<Reference>(text); break;
        case 2: check<Snapshot>(text); break;
        default: check<Transformation>(text); break;
    }
    return 0;
}
