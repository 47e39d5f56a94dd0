#pragma once
// A uuid in stored JSON: the 36-character text; any accepted text form reads.

#include "holdkit/json/codec.hpp"
#include "holdkit/uuid.hpp"

namespace holdkit::json {

template <>
struct Codec<holdkit::Uuid> {
    static constexpr bool optional = false;
    static void write(Writer& w, const holdkit::Uuid& id) {
        char text[holdkit::Uuid::text_length];
        id.write_to(text);
        w.string(std::string_view(text, sizeof text));
    }
    static bool read(Reader& r, holdkit::Uuid& id) {
        std::string_view text;
        if (!r.read_string_view(text, "a UUID string")) return false;
        auto parsed = holdkit::Uuid::parse(text);
        if (!parsed) return r.fail_here("UUID parsing failed: " + parsed.error().display());
        id = *parsed;
        return true;
    }
};

}  // namespace holdkit::json
