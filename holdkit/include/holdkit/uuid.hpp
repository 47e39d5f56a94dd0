#pragma once
// 128-bit identifiers: random version 4, written as 36 lower-case hyphenated characters, parsed from
// the simple, hyphenated, braced and urn:uuid: forms with hexadecimal digits in either case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "holdkit/result.hpp"

namespace holdkit {

// Why a text is not a uuid; display() gives the texts that reach clients.
struct UuidError {
    enum class Kind { Char, SimpleLength, GroupCount, GroupLength, Other };
    Kind kind = Kind::Other;
    char32_t character = 0;   // Char
    std::size_t index = 0;    // Char: position counted from 1; GroupLength: where the group starts
    std::size_t length = 0;   // SimpleLength, GroupLength
    std::size_t count = 0;    // GroupCount
    std::size_t group = 0;    // GroupLength, counted from 0

    std::string display() const;
    friend bool operator==(const UuidError&, const UuidError&) = default;
};

class Uuid {
public:
    static constexpr std::size_t text_length = 36;

    constexpr Uuid() = default;  // the nil uuid
    constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static Uuid new_v4();
    static constexpr Uuid nil() { return Uuid(); }
    static Result<Uuid, UuidError> parse(std::string_view text);

    bool is_nil() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    // 36 lower-case characters in groups of 8, 4, 4, 4 and 12.
    std::string to_string() const;
    // Writes the same 36 characters to out[0..36).
    void write_to(char* out) const;
    std::string display() const { return to_string(); }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    // Byte order, which is also the order of the texts.
    friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// The debug form is the bare 36-character text.
void debug_write(std::string& out, const Uuid& id);
void debug_write(std::string& out, const UuidError& error);

}  // namespace holdkit

template <>
struct std::hash<holdkit::Uuid> {
    std::size_t operator()(const holdkit::Uuid& id) const noexcept;
};
