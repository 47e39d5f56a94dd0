#pragma once
// The Reference record: one per media reference a client added.

#include "db/models/model.hpp"

namespace mediahold::db::models {

struct Reference {
    static constexpr std::string_view type_path = "mediahold::db::models::reference::Reference";

    Uuid key;                  // chosen by the client
    Uuid asset_uuid;           // the referenced Asset
    Uuid transformation_uuid;  // nil while no transformation was applied

    friend bool operator==(const Reference&, const Reference&) = default;
};

// Reference { key: K, asset_uuid: A, transformation_uuid: T }
void debug_write(std::string& out, const Reference& reference);

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Reference>(const Reference& record);
template <>
holdkit::Result<Reference, holdkit::json::Error> record_from_json<Reference>(std::string_view bytes);

}  // namespace mediahold::db::models

template <>
struct holdkit::json::StructInfo<mediahold::db::models::Reference> {
    using R = mediahold::db::models::Reference;
    static constexpr std::string_view name = "Reference";
    static constexpr auto fields = std::make_tuple(field("key", &R::key), field("asset_uuid", &R::asset_uuid),
                                                   field("transformation_uuid", &R::transformation_uuid));
};
