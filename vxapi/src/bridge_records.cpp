/*
 * Writes an Exception's what text as a debug record named Exception.
 */
#include "vxapi/bridge_records.hpp"

#include "holdkit/debug.hpp"

namespace zq::vxapi {

void debug_write(std::string& out, const Exception& e) {
    holdkit::debug::Record(out, "Exception").field("what", e.what).finish();
}

}  // namespace zq::vxapi
