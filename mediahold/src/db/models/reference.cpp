/*
 * Implements debug text and the JSON round trip for Reference by handing the record to holdkit's
 * generic struct functions, which follow its StructInfo key list.
 */
#include "db/models/reference.hpp"

#include "holdkit/json/uuid.hpp"

namespace mediahold::db::models {

void debug_write(std::string& out, const Reference& reference) { holdkit::json::debug_struct(out, reference); }

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Reference>(const Reference& record) {
    return holdkit::json::to_json(record, 160);
}

template <>
holdkit::Result<Reference, holdkit::json::Error> record_from_json<Reference>(std::string_view bytes) {
    return holdkit::json::from_json<Reference>(bytes);
}

}  // namespace mediahold::db::models
