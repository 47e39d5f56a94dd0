/*
 * Declares the Transformation record with its FlipMode and AlphaMode types, and registers its JSON
 * form with holdkit. The StructInfo key list drives both writing and reading. flip_mode goes
 * through FlipModeCodec as one text string, alpha_type is written by its EnumNames name, and
 * effects use the StructInfo specializations from effect_json.hpp. Reordering enumerators or keys
 * changes the stored form.
 */
#pragma once
// The Transformation record: the stored form of a look a client applied to a media reference.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/effect_json.hpp"
#include "db/models/model.hpp"
#include "proto/zq_data.hpp"

namespace mediahold::db::models {

// Flips as a set of bits; bits beyond the two named ones only come from stored hexadecimal parts.
struct FlipMode {
    // These values match the Vertical and Horizontal entries of the flags table in the .cpp file,
    // and must stay in step with it.
    static constexpr std::uint32_t Vertical = 1;
    static constexpr std::uint32_t Horizontal = 2;

    std::uint32_t bits = 0;

    // True only when every bit of `flag` is set: contains(0) is always true, and contains(3) needs
    // both flips.
    bool contains(std::uint32_t flag) const { return (bits & flag) == flag; }
    friend bool operator==(const FlipMode&, const FlipMode&) = default;
};

// Each enumerator has its own text in display_text.
enum class FlipModeParseError { EmptyFlag, InvalidNamedFlag, InvalidHexFlag };

// "encountered empty flag", "unrecognized named flag", "invalid hex flag"
std::string_view display_text(FlipModeParseError error);

// The stored text: "Vertical | Horizontal", "Horizontal | 0x4", "" for no bits.
std::string flip_mode_text(FlipMode mode);
holdkit::Result<FlipMode, FlipModeParseError> parse_flip_mode(std::string_view text);

// FlipMode(Vertical | Horizontal), FlipMode(0x0) for no bits.
void debug_write(std::string& out, FlipMode mode);

// Names are looked up by numeric value, so these values must stay 0, 1, 2 in the order of the
// EnumNames array.
enum class AlphaMode : std::uint8_t { Straight = 0, Premultiplied = 1, Disabled = 2 };

void debug_write(std::string& out, AlphaMode mode);

struct FlipModeCodec {
    // The codec works on a plain FlipMode; it has no null form.
    static constexpr bool optional = false;
    static void write(holdkit::json::Writer& w, const FlipMode& mode);
    static bool read(holdkit::json::Reader& r, FlipMode& mode);
};

struct Transformation {
    static constexpr std::string_view type_path = "mediahold::db::models::transformation::Transformation";

    Uuid key;
    std::vector<zq::data::Effect> effects;
    double position = 0;  // as received, a 32-bit value widened exactly
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t rotation = 0;
    float insets_top = 0;
    float insets_left = 0;
    float insets_right = 0;
    float insets_bottom = 0;
    FlipMode flip_mode;
    AlphaMode alpha_type = AlphaMode::Straight;
    bool use_default_native_rotation = false;
    Timestamp date_created = 0;
    Timestamp date_modified = 0;
    Timestamp date_last_accessed = 0;

    // Compares every field, the dates and the whole effects list included.
    friend bool operator==(const Transformation&, const Transformation&) = default;
};

void debug_write(std::string& out, const Transformation& transformation);

template <>
holdkit::Result<std::string, holdkit::json::Error> record_to_json<Transformation>(const Transformation& record);
template <>
holdkit::Result<Transformation, holdkit::json::Error> record_from_json<Transformation>(std::string_view bytes);

}  // namespace mediahold::db::models

// Indexed by AlphaMode's numeric value.
template <>
struct holdkit::json::EnumNames<mediahold::db::models::AlphaMode> {
    static constexpr std::array<std::string_view, 3> names = {"Straight", "Premultiplied", "Disabled"};
};

template <>
struct holdkit::json::StructInfo<mediahold::db::models::Transformation> {
    using T = mediahold::db::models::Transformation;
    static constexpr std::string_view name = "Transformation";
    // The explicit FlipModeCodec makes flip_mode a "|"-separated string instead of a number.
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("effects", &T::effects), field("position", &T::position),
        field("width", &T::width), field("height", &T::height), field("rotation", &T::rotation),
        field("insets_top", &T::insets_top), field("insets_left", &T::insets_left),
        field("insets_right", &T::insets_right), field("insets_bottom", &T::insets_bottom),
        field<mediahold::db::models::FlipModeCodec>("flip_mode", &T::flip_mode), field("alpha_type", &T::alpha_type),
        field("use_default_native_rotation", &T::use_default_native_rotation),
        field("date_created", &T::date_created), field("date_modified", &T::date_modified),
        field("date_last_accessed", &T::date_last_accessed));
};
