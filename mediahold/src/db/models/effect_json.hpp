/*
 * Tells holdkit's JSON layer how each zq.data effect message maps to a JSON object. Each
 * StructInfo specialization gives a record name and a tuple of field entries that bind a JSON key
 * to a member pointer. An Effect holds a list of EffectVariable, EffectColor nests Color objects,
 * and EffectVariable sends `type` through EffectTypeCodec instead of the default codec. The key
 * strings are the text that appears in stored records, so renaming one changes the stored form.
 */
#pragma once
// JSON form of the zq.data effect messages inside the stored Transformation record: one object per
// message with all its fields in declaration order, the variable's `type` as an object whose one
// member names the kind ({"Float": {...}}), or null.

#include "holdkit/json/codec.hpp"
#include "proto/zq_data.hpp"

namespace mediahold::db::models {

// The oneof `type` of an EffectVariable.
struct EffectTypeCodec {
    // Marks this codec as one for an optional value: its write emits null for an empty `type` and
    // its read accepts null.
    static constexpr bool optional = true;
    static void write(holdkit::json::Writer& w, const std::optional<zq::data::EffectVariable::Type>& type);
    static bool read(holdkit::json::Reader& r, std::optional<zq::data::EffectVariable::Type>& type);
};

}  // namespace mediahold::db::models

namespace holdkit::json {

// A Uuid message appears as an object with one key, {"string": ...}.
template <>
struct StructInfo<zq::data::Uuid> {
    static constexpr std::string_view name = "Uuid";
    static constexpr auto fields = std::make_tuple(field("string", &zq::data::Uuid::string));
};

// EffectInt, EffectFloat and EffectDouble use the same four keys, so inside `type` only the member
// name ("Int", "Float", "Double") tells them apart.
template <>
struct StructInfo<zq::data::EffectInt> {
    using T = zq::data::EffectInt;
    static constexpr std::string_view name = "EffectInt";
    static constexpr auto fields = std::make_tuple(field("value", &T::value), field("default_value", &T::default_value),
                                                   field("min", &T::min), field("max", &T::max));
};

template <>
struct StructInfo<zq::data::EffectFloat> {
    using T = zq::data::EffectFloat;
    static constexpr std::string_view name = "EffectFloat";
    static constexpr auto fields = std::make_tuple(field("value", &T::value), field("default_value", &T::default_value),
                                                   field("min", &T::min), field("max", &T::max));
};

template <>
struct StructInfo<zq::data::EffectDouble> {
    using T = zq::data::EffectDouble;
    static constexpr std::string_view name = "EffectDouble";
    static constexpr auto fields = std::make_tuple(field("value", &T::value), field("default_value", &T::default_value),
                                                   field("min", &T::min), field("max", &T::max));
};

template <>
struct StructInfo<zq::data::Color> {
    using T = zq::data::Color;
    static constexpr std::string_view name = "Color";
    static constexpr auto fields = std::make_tuple(field("red", &T::red), field("green", &T::green),
                                                   field("blue", &T::blue), field("alpha", &T::alpha));
};

// color and default_color each nest a Color object with red, green, blue and alpha.
template <>
struct StructInfo<zq::data::EffectColor> {
    using T = zq::data::EffectColor;
    static constexpr std::string_view name = "EffectColor";
    static constexpr auto fields =
        std::make_tuple(field("color", &T::color), field("default_color", &T::default_color));
};

template <>
struct StructInfo<zq::data::EffectDirection> {
    using T = zq::data::EffectDirection;
    static constexpr std::string_view name = "EffectDirection";
    static constexpr auto fields =
        std::make_tuple(field("direction", &T::direction), field("default_direction", &T::default_direction),
                        field("available_directions", &T::available_directions));
};

// The explicit codec argument replaces the default one for `type`, giving the {"Kind": {...}} or
// null form.
template <>
struct StructInfo<zq::data::EffectVariable> {
    using T = zq::data::EffectVariable;
    static constexpr std::string_view name = "EffectVariable";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("description", &T::description),
                        field<mediahold::db::models::EffectTypeCodec>("type", &T::type));
};

// variables is a list, and each element is written as an EffectVariable object.
template <>
struct StructInfo<zq::data::Effect> {
    using T = zq::data::Effect;
    static constexpr std::string_view name = "Effect";
    static constexpr auto fields = std::make_tuple(
        field("uuid", &T::uuid), field("enabled", &T::enabled), field("name", &T::name),
        field("render_id", &T::render_id), field("behavior_description", &T::behavior_description),
        field("category", &T::category), field("variables", &T::variables));
};

}  // namespace holdkit::json
