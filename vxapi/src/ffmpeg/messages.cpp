// The library's message function: one process-wide handler, standard error by default.
#include "vxapi/library.hpp"

#include <mutex>
#include <utility>

namespace vx {
namespace {

std::mutex handler_mutex;
std::shared_ptr<const vxMessageHandler> installed_handler;

std::shared_ptr<const vxMessageHandler> current_handler() {
    std::lock_guard lock(handler_mutex);
    return installed_handler;
}

}  // namespace

void vxSetMessageHandler(vxMessageHandler handler) {
    auto shared = handler ? std::make_shared<const vxMessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handler_mutex);
    installed_handler = std::move(shared);
}

void vxMessage(vxMessageType type, std::string_view text) {
    // Called without the lock held, so a handler may itself send messages or replace the handler.
    if (auto handler = current_handler()) {
        (*handler)(type, text);
        return;
    }
    std::fprintf(stderr, "vxapi[%d]: %.*s\n", static_cast<int>(type), static_cast<int>(text.size()), text.data());
}

}  // namespace vx
