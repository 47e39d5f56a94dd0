#pragma once
// The single-line debug form that log lines and error texts print values in:
//   records   Name { field: value, other: value }
//   variants  Name(value, value)  or a bare Name
//   lists     [a, b]      optionals  None / Some(value)
//   text      "quoted \"escaped\" \u{301}"
//   floats    shortest round-trip digits: 1.0, 0.25, 1e-5, 1.5e16, NaN, inf, -0.0
//
// A type gains a debug form by declaring `void debug_write(std::string&, const T&)` in its own
// namespace; the templates here find it by argument-dependent lookup.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace holdkit::debug {

// Text in double quotes with backslash escapes. Ill-formed UTF-8 is read as U+FFFD.
void write_text(std::string& out, std::string_view utf8);
// Text in double quotes that escapes only quote, backslash and control characters (NUL as \u{0});
// every other character stays as it is.
void write_text_escaping_controls(std::string& out, std::string_view utf8);
void write_float(std::string& out, float value);
void write_double(std::string& out, double value);

inline void debug_write(std::string& out, std::string_view v) { write_text(out, v); }
inline void debug_write(std::string& out, const std::string& v) { write_text(out, v); }
inline void debug_write(std::string& out, const char* v) { write_text(out, v); }
inline void debug_write(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void debug_write(std::string& out, float v) { write_float(out, v); }
inline void debug_write(std::string& out, double v) { write_double(out, v); }
void debug_write(std::string& out, std::int64_t v);
void debug_write(std::string& out, std::uint64_t v);
inline void debug_write(std::string& out, std::int32_t v) { debug_write(out, std::int64_t{v}); }
inline void debug_write(std::string& out, std::uint32_t v) { debug_write(out, std::uint64_t{v}); }
inline void debug_write(std::string& out, std::int16_t v) { debug_write(out, std::int64_t{v}); }
inline void debug_write(std::string& out, std::uint16_t v) { debug_write(out, std::uint64_t{v}); }
inline void debug_write(std::string& out, std::int8_t v) { debug_write(out, std::int64_t{v}); }
inline void debug_write(std::string& out, std::uint8_t v) { debug_write(out, std::uint64_t{v}); }

template <class T>
void debug_write(std::string& out, const std::optional<T>& v);
template <class T>
void debug_write(std::string& out, std::span<const T> items);
template <class T, class A>
void debug_write(std::string& out, const std::vector<T, A>& items);

// Writes any value that has a debug form.
template <class T>
void write(std::string& out, const T& value) {
    debug_write(out, value);
}

template <class T>
std::string to_string(const T& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string float_text(float value);
std::string double_text(double value);
std::string quoted(std::string_view utf8);

// Name { a: 1, b: 2 }; a record without fields prints its bare name.
class Record {
public:
    Record(std::string& out, std::string_view name) : out_(out) { out_ += name; }
    template <class V>
    Record& field(std::string_view name, const V& value) {
        begin_field(name);
        write(out_, value);
        return *this;
    }
    // A field whose value is already in its printed form.
    Record& field_verbatim(std::string_view name, std::string_view printed) {
        begin_field(name);
        out_ += printed;
        return *this;
    }
    void finish() {
        if (has_fields_) out_ += " }";
    }

private:
    void begin_field(std::string_view name) {
        out_ += has_fields_ ? ", " : " { ";
        has_fields_ = true;
        out_ += name;
        out_ += ": ";
    }
    std::string& out_;
    bool has_fields_ = false;
};

// Name(a, b); a variant without values prints its bare name.
class Tuple {
public:
    Tuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
    template <class V>
    Tuple& value(const V& v) {
        begin_value();
        write(out_, v);
        return *this;
    }
    Tuple& value_verbatim(std::string_view printed) {
        begin_value();
        out_ += printed;
        return *this;
    }
    void finish() {
        if (has_values_) out_ += ')';
    }

private:
    void begin_value() {
        out_ += has_values_ ? ", " : "(";
        has_values_ = true;
    }
    std::string& out_;
    bool has_values_ = false;
};

// Name(printed): an enumeration variant whose one value is already in its printed form.
inline void write_variant(std::string& out, std::string_view name, std::string_view printed) {
    Tuple(out, name).value_verbatim(printed).finish();
}

template <class T>
void debug_write(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    write(out, *v);
    out += ')';
}

template <class T>
void debug_write(std::string& out, std::span<const T> items) {
    out += '[';
    bool first = true;
    for (const T& item : items) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
    }
    out += ']';
}

template <class T, class A>
void debug_write(std::string& out, const std::vector<T, A>& items) {
    debug_write(out, std::span<const T>(items.data(), items.size()));
}

}  // namespace holdkit::debug
