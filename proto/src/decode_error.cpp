/*
 * Renders a DecodeError two ways, both walking its stack of (message, field) pairs in stored
 * order: as readable text for callers through display, and as a struct-like debug form for logs
 * through debug_write.
 */
#include "proto/decode_error.hpp"

#include "holdkit/debug.hpp"

namespace proto {

std::string DecodeError::display() const {
    std::string out = "failed to decode Protobuf message: ";
    // Each entry adds "Message.field: ", so a stack stored innermost first reads outward, as in
    // "Ping.id: RequestEnvelope.request: ", and the description follows the last entry.
    for (const auto& [message, field] : stack) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
    }
    out += description;
    return out;
}

void debug_write(std::string& out, const DecodeError& error) {
    out += "DecodeError { description: ";
    holdkit::debug::write_text(out, error.description);
    out += ", stack: [";
    bool first = true;
    for (const auto& [message, field] : error.stack) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        holdkit::debug::write_text(out, message);
        out += ", ";
        holdkit::debug::write_text(out, field);
        out += ')';
    }
    out += "] }";
}

}  // namespace proto
