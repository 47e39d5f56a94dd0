/*
 * Keeps a process-wide flag for the library bridge and passes library records to the logging
 * dispatch. Installing returns true only to the first caller, because exchange reports whether the
 * flag was already set.
 */
#include "holdkit/logging/bridge.hpp"

#include <atomic>

namespace holdkit::log {
namespace {
std::atomic<bool> g_bridge_installed{false};
}

bool install_library_bridge() noexcept { return !g_bridge_installed.exchange(true, std::memory_order_acq_rel); }

bool library_bridge_installed() noexcept { return g_bridge_installed.load(std::memory_order_acquire); }

void forward_library_record(Level level, std::string_view target, std::string_view message) {
    if (enabled(level, target)) emit(level, target, message, {});
}

}  // namespace holdkit::log
