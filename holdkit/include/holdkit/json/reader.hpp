#pragma once
// Pull reader over one JSON text. Every read function returns false on failure and keeps the first
// error (message, line and column); callers stop at the first false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "holdkit/json/error.hpp"

namespace holdkit::json {

// Arrays and objects may nest this deep, the outermost one counted.
inline constexpr int max_depth = 127;

// A JSON number as read: an integer that fits 64 bits, or any other number kept as its text.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string_view text;  // the number as written, for Float
    // Float: the value as mantissa x 10^exp10 when the mantissa took all digits (up to 19).
    bool negative = false;
    bool simple = false;
    std::uint64_t mantissa = 0;
    std::int32_t exp10 = 0;
};

class Reader {
public:
    explicit Reader(std::string_view input) : input_(input) {}

    // Skips blanks and returns the next byte, or -1 at the end of the input.
    int peek() {
        if (pos_ < input_.size()) {
            const auto c = static_cast<unsigned char>(input_[pos_]);
            if (c > ' ') return c;
        }
        return peek_past_blanks();
    }

    bool failed() const { return error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }
    Error take_error() { return std::move(*error_); }

    // Record an error placed at the next byte (after blanks) or at the last byte read.
    bool fail_at_peek(std::string message);
    bool fail_here(std::string message);
    // "invalid type: <what the next value is>, expected <expected>" (or the syntax error that
    // reading the next value meets).
    bool fail_invalid_type(std::string_view expected);
    // Same, for a number that has been read already.
    bool fail_number_type(const Number& n, std::string_view expected);

    // Scalars; each reads the next value and fails with the invalid-type message when it is of
    // another kind. `expected` names what was wanted in that message.
    bool read_null();  // the caller has peeked 'n'
    bool read_bool(bool& value);
    bool read_number(Number& value, std::string_view expected);
    // Text; the view stays valid until the next read.
    bool read_string_view(std::string_view& value, std::string_view expected = "a string");
    bool read_string(std::string& value, std::string_view expected = "a string");

    // Integers within [min, max]; "integer" fails outside that with the invalid-value message.
    bool read_unsigned(std::uint64_t& value, std::uint64_t max, std::string_view type_name);
    bool read_signed(std::int64_t& value, std::int64_t min, std::int64_t max, std::string_view type_name);
    // Floats accept any number; null reads as NaN (non-finite values are stored as null).
    bool read_f64(double& value);
    bool read_f32(float& value);

    // Arrays: begin_array consumes '[' (the caller has peeked it); next_element is called before
    // each element with first set for the first call and reports whether an element follows.
    bool begin_array();
    bool next_element(bool first, bool& has_element);
    // Objects: begin_object consumes '{'; next_key reads the next member name and its colon.
    bool begin_object();
    bool next_key(bool first, std::string_view& key, bool& has_member);

    // An object with exactly one member naming an enum variant: begin reads '{', the name and the
    // colon; end expects the closing brace after the member's value.
    bool begin_variant_object(std::string_view& name);
    bool end_variant_object();

    bool skip_value();
    // After the outermost value: only blanks may follow.
    bool finish();

private:
    int peek_past_blanks();
    bool parse_string(std::string_view& out);
    // parse_number also refuses a number beyond the 64-bit float range; scan_number only checks its form.
    bool parse_number(Number& out);
    bool scan_number(Number& out);
    bool parse_ident(std::string_view rest);
    bool enter(char open);
    bool fail_at(std::size_t index, std::string message);
    bool number_to_f64(const Number& n, double& out);

    std::string_view input_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string scratch_;
    std::optional<Error> error_;
};

}  // namespace holdkit::json
