/*
 * Maps raw enum numbers read off the wire to their enumerator names for DirectionValue and
 * AlphaType. A number that matches no enumerator, such as a combination of flags or a negative
 * value, yields nullopt instead of a name.
 */
#include "proto/helper_snapshot.hpp"
#include "proto/zq_data.hpp"

namespace zq::data {

std::optional<std::string_view> direction_value_name(std::int32_t value) {
    // The direction enumerators are single-bit values (Center is 16 in the tests), so a value such
    // as 3 matches no case and falls through to nullopt.
    switch (static_cast<DirectionValue>(value)) {
        case DirectionValue::None: return "None";
        case DirectionValue::TopLeft: return "TopLeft";
        case DirectionValue::Top: return "Top";
        case DirectionValue::TopRight: return "TopRight";
        case DirectionValue::Left: return "Left";
        case DirectionValue::Center: return "Center";
        case DirectionValue::Right: return "Right";
        case DirectionValue::BottomLeft: return "BottomLeft";
        case DirectionValue::Bottom: return "Bottom";
        case DirectionValue::BottomRight: return "BottomRight";
    }
    return std::nullopt;
}

}  // namespace zq::data

namespace helper::snapshot {

// Only 0, 1 and 2 have names here; the tests show 7 and -1 being printed as bare numbers instead.
std::optional<std::string_view> alpha_type_name(std::int32_t value) {
    switch (static_cast<AlphaType>(value)) {
        case AlphaType::Unknown: return "Unknown";
        case AlphaType::Straight: return "Straight";
        case AlphaType::Premultiplied: return "Premultiplied";
    }
    return std::nullopt;
}

}  // namespace helper::snapshot
