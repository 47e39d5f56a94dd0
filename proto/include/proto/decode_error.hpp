#pragma once
// The error of decoding a Protocol Buffers payload: what went wrong, and the fields the failure
// passed through on its way out, innermost first.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proto {

struct DecodeError {
    std::string description;
    // (message name, field name), innermost first.
    std::vector<std::pair<std::string_view, std::string_view>> stack;

    // "failed to decode Protobuf message: Msg.field: Outer.field: description"
    std::string display() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// DecodeError { description: "...", stack: [("Msg", "field")] }
void debug_write(std::string& out, const DecodeError& error);

}  // namespace proto
