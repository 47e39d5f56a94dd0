#pragma once
// Compact JSON writer: no blanks or line breaks, members in the order they are written. It appends
// to a string through a raw cursor; the string gets its final length in finish() (or when the
// writer goes).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "holdkit/json/error.hpp"
#include "holdkit/json/number.hpp"

namespace holdkit::json {

class Writer {
public:
    // size_hint: the expected length of what will be written, to allocate once.
    explicit Writer(std::string& out, std::size_t size_hint = 0) : out_(out), len_(out.size()) {
        if (size_hint) out_.resize(len_ + size_hint);
    }
    ~Writer() { finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Gives the string its final length. Writing may go on afterwards.
    void finish() { out_.resize(len_); }

    void begin_object() {
        separate();
        put('{');
        need_comma_ = false;
    }
    void end_object() {
        put('}');
        need_comma_ = true;
    }
    void begin_array() {
        separate();
        put('[');
        need_comma_ = false;
    }
    void end_array() {
        put(']');
        need_comma_ = true;
    }
    // A member name; the next value written is its value.
    void key(std::string_view name) {
        separate();
        write_string_body(name);
        put(':');
        need_comma_ = false;
    }
    // A member name known to need no escapes (field names of the tables).
    void plain_key(std::string_view name) {
        char* p = room(name.size() + 4);
        char* const start = p;
        if (need_comma_) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        *p++ = ':';
        len_ += static_cast<std::size_t>(p - start);
        need_comma_ = false;
    }

    void null() {
        separate();
        put("null");
        need_comma_ = true;
    }
    void boolean(bool v) {
        separate();
        put(v ? std::string_view("true") : std::string_view("false"));
        need_comma_ = true;
    }
    void u64(std::uint64_t v) {
        separate();
        len_ = static_cast<std::size_t>(format_u64(room(max_number_length), v) - out_.data());
        need_comma_ = true;
    }
    void i64(std::int64_t v) {
        separate();
        len_ = static_cast<std::size_t>(format_i64(room(max_number_length), v) - out_.data());
        need_comma_ = true;
    }
    // Non-finite values have no JSON number: they are written as null.
    void f32(float v) {
        if (!std::isfinite(v)) return null();
        separate();
        len_ = static_cast<std::size_t>(format_f32(room(max_number_length), v) - out_.data());
        need_comma_ = true;
    }
    void f64(double v) {
        if (!std::isfinite(v)) return null();
        separate();
        len_ = static_cast<std::size_t>(format_f64(room(max_number_length), v) - out_.data());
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

private:
    // A cursor with room for n more bytes at the current end.
    char* room(std::size_t n) {
        if (out_.size() - len_ < n) grow(n);
        return out_.data() + len_;
    }
    void grow(std::size_t n);
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        len_ += s.size();
    }
    void separate() {
        if (need_comma_) put(',');
    }
    void write_string_body(std::string_view utf8);

    std::string& out_;
    std::size_t len_;  // bytes written; out_ may be longer while writing
    bool need_comma_ = false;
    std::optional<Error> error_;
};

// Whether a byte string is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace holdkit::json
