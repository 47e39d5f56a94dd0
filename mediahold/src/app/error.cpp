/*
 * Turns a listen failure into an AppError and renders an AppError as a tuple-style string named
 * after whichever alternative it holds.
 */
#include "app/error.hpp"

#include "holdkit/debug.hpp"

namespace mediahold::app {

AppError AppError::from(const ListenError& error) {
    // A Pipe failure keeps its socket-name error; every other ListenError is read as its IO
    // alternative.
    if (const auto* pipe = std::get_if<ListenError::Pipe>(&error.variant())) return app_error::Pipe{pipe->error};
    return app_error::IO{std::get<ListenError::IO>(error.variant()).error};
}

std::string AppError::debug() const {
    std::string out;
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Picked at compile time per alternative; any type other than Pipe, Mailbox or IO is
            // named "Logger".
            const char* name = std::is_same_v<V, app_error::Pipe>      ? "Pipe"
                               : std::is_same_v<V, app_error::Mailbox> ? "Mailbox"
                               : std::is_same_v<V, app_error::IO>      ? "IO"
                                                                       : "Logger";
            holdkit::debug::Tuple(out, name).value(v.error).finish();
        },
        variant());
    return out;
}

}  // namespace mediahold::app
