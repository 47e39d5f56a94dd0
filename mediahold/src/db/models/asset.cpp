/*
 * Connects Asset to the model layer's generic debug-print, JSON encode and JSON decode entry
 * points, each handing off to holdkit's struct handling through the StructInfo specialization in
 * the header.
 */
#include "db/models/asset.hpp"

#include "holdkit/json/uuid.hpp"

namespace mediahold::db::models {

void debug_write(std::string& out, const Asset& asset) { holdkit::json::debug_struct(out, asset); }

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Asset>(const Asset& record) {
    return holdkit::json::to_json(record, 512);
}

template <>
holdkit::Result<Asset, holdkit::json::Error> record_from_json<Asset>(std::string_view bytes) {
    return holdkit::json::from_json<Asset>(bytes);
}

}  // namespace mediahold::db::models
