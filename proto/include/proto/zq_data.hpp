#pragma once
// Messages of the package zq.data: renderer effects and their typed parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zq::data {

// Every value but None is a single bit; a set of directions is the bitwise OR of its values.
enum class DirectionValue : std::int32_t {
    None = 0,
    TopLeft = 1,
    Top = 2,
    TopRight = 4,
    Left = 8,
    Center = 16,
    Right = 32,
    BottomLeft = 64,
    Bottom = 128,
    BottomRight = 256,
};

// The variant name of a known value, nothing for any other number.
std::optional<std::string_view> direction_value_name(std::int32_t value);

struct Uuid {
    std::string string;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct EffectInt {
    std::int32_t value = 0;
    std::int32_t default_value = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;

    friend bool operator==(const EffectInt&, const EffectInt&) = default;
};

struct EffectFloat {
    float value = 0;
    float default_value = 0;
    float min = 0;
    float max = 0;

    friend bool operator==(const EffectFloat&, const EffectFloat&) = default;
};

struct EffectDouble {
    double value = 0;
    double default_value = 0;
    double min = 0;
    double max = 0;

    friend bool operator==(const EffectDouble&, const EffectDouble&) = default;
};

struct Color {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

struct EffectColor {
    std::optional<Color> color;
    std::optional<Color> default_color;

    friend bool operator==(const EffectColor&, const EffectColor&) = default;
};

struct EffectDirection {
    // DirectionValue numbers; any other number is kept as it came.
    std::int32_t direction = 0;
    std::int32_t default_direction = 0;
    // Bitwise OR of the offered DirectionValue values.
    std::uint32_t available_directions = 0;

    friend bool operator==(const EffectDirection&, const EffectDirection&) = default;
};

struct EffectVariable {
    // The oneof `type`, members in tag order: Int (3), Float (4), Color (5), Direction (6), Double (7).
    using Type = std::variant<EffectInt, EffectFloat, EffectColor, EffectDirection, EffectDouble>;

    std::string name;
    std::string description;
    std::optional<Type> type;

    friend bool operator==(const EffectVariable&, const EffectVariable&) = default;
};

struct Effect {
    std::optional<Uuid> uuid;
    bool enabled = false;
    std::string name;
    std::string render_id;
    std::string behavior_description;
    std::string category;
    std::vector<EffectVariable> variables;

    friend bool operator==(const Effect&, const Effect&) = default;
};

// Debug forms, as log lines print them.
void debug_write(std::string& out, const Uuid& v);
void debug_write(std::string& out, const EffectInt& v);
void debug_write(std::string& out, const EffectFloat& v);
void debug_write(std::string& out, const EffectDouble& v);
void debug_write(std::string& out, const Color& v);
void debug_write(std::string& out, const EffectColor& v);
void debug_write(std::string& out, const EffectDirection& v);
void debug_write(std::string& out, const EffectVariable& v);
void debug_write(std::string& out, const Effect& v);

}  // namespace zq::data
