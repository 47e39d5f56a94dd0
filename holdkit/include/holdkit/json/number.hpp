#pragma once
// Number layout of the stored JSON texts. Floats are written with the fewest digits that read back
// to the same value at the field's own width; plain notation is used up to 13 (32-bit) or 16
// (64-bit) integer digits and down to 5 (32-bit) or 4 (64-bit) leading fraction zeros, exponent
// notation beyond. Non-finite values have no JSON form; callers write null for them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace holdkit::json {

// Room that the buffer forms below need at most.
inline constexpr std::size_t max_number_length = 32;

// Each writes the number's text at out and returns the end.
char* format_f32(char* out, float value);
char* format_f64(char* out, double value);
char* format_u64(char* out, std::uint64_t value);
char* format_i64(char* out, std::int64_t value);

void write_f32(std::string& out, float value);
void write_f64(std::string& out, double value);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);

// The nearest 32-bit float to a double; magnitudes beyond the 32-bit range become infinities and
// NaN stays NaN (a plain cast would be undefined for those).
float narrow_to_f32(double value);

}  // namespace holdkit::json
