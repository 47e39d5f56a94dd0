#pragma once
// Compact JSON writer: no blanks or line breaks, members in the order they are written.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "holdkit/json/error.hpp"
#include "holdkit/json/number.hpp"

namespace holdkit::json {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object() {
        separate();
        out_ += '{';
        need_comma_ = false;
    }
    void end_object() {
        out_ += '}';
        need_comma_ = true;
    }
    void begin_array() {
        separate();
        out_ += '[';
        need_comma_ = false;
    }
    void end_array() {
        out_ += ']';
        need_comma_ = true;
    }
    // A member name; the next value written is its value.
    void key(std::string_view name) {
        separate();
        write_string_body(name);
        out_ += ':';
        need_comma_ = false;
    }

    void null() {
        separate();
        out_ += "null";
        need_comma_ = true;
    }
    void boolean(bool v) {
        separate();
        out_ += v ? "true" : "false";
        need_comma_ = true;
    }
    void u64(std::uint64_t v) {
        separate();
        write_u64(out_, v);
        need_comma_ = true;
    }
    void i64(std::int64_t v) {
        separate();
        write_i64(out_, v);
        need_comma_ = true;
    }
    // Non-finite values have no JSON number: they are written as null.
    void f32(float v) {
        if (!std::isfinite(v)) return null();
        separate();
        write_f32(out_, v);
        need_comma_ = true;
    }
    void f64(double v) {
        if (!std::isfinite(v)) return null();
        separate();
        write_f64(out_, v);
        need_comma_ = true;
    }
    // Text with JSON escapes; ill-formed UTF-8 is written as U+FFFD so the text stays readable.
    void string(std::string_view utf8) {
        separate();
        write_string_body(utf8);
        need_comma_ = true;
    }

    // The first failure is kept; writing goes on, and the caller reports the error.
    void fail(std::string message) {
        if (!error_) error_ = Error{std::move(message), 0, 0};
    }
    const std::optional<Error>& error() const { return error_; }

    std::string& out() { return out_; }

private:
    void separate() {
        if (need_comma_) out_ += ',';
    }
    void write_string_body(std::string_view utf8);

    std::string& out_;
    bool need_comma_ = false;
    std::optional<Error> error_;
};

// Whether a byte string is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace holdkit::json
