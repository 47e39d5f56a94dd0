/*
 * Declares one Codec specialisation per value kind (scalars, std::optional, std::vector, named
 * enums, records), so writing or reading any value means calling Codec<T>::write or Codec<T>::read
 * with a Writer or Reader. Record codecs turn the StructInfo field tuple into index sequences and
 * fold over them, so each field's own codec runs in table order and a runtime member index can
 * reach its compile-time field. Reading stops at the first false; the Reader keeps that error and
 * to_json/from_json turn a Writer or Reader error into an Err result.
 */
#pragma once
// Value codecs and field tables. One declaration per record type drives its JSON writing, its
// JSON reading and its debug form:
//
//   template <> struct holdkit::json::StructInfo<Point> {
//       static constexpr std::string_view name = "Point";
//       static constexpr auto fields = std::make_tuple(field("x", &Point::x), field("y", &Point::y));
//   };
//
// A record is written as one object with every field in table order, and read from an object
// (members in any order, unknown ones skipped, duplicates and missing required fields refused) or
// from an array of all field values in table order. Fields whose codec is optional (std::optional)
// may be missing or null.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "holdkit/debug.hpp"
#include "holdkit/json/reader.hpp"
#include "holdkit/json/writer.hpp"
#include "holdkit/result.hpp"

namespace holdkit::json {

// Codec<T>: static void write(Writer&, const T&); static bool read(Reader&, T&);
// static constexpr bool optional (missing member allowed).
template <class T>
struct Codec;

// Has no definition; a specialisation supplies `name` and a `fields` tuple of Field values made
// with field().
template <class T>
struct StructInfo;

// Every type with a StructInfo specialisation satisfies this and so takes the record Codec defined
// further down.
template <class T>
concept Struct = requires {
    { StructInfo<T>::name } -> std::convertible_to<std::string_view>;
    StructInfo<T>::fields;
};

// EnumNames<E>::names: the variant names indexed by the enum's underlying value.
template <class E>
struct EnumNames;

// The names array must list variants in the order of their underlying values, from 0 up.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// ---- scalars ----

template <>
struct Codec<bool> {
    static constexpr bool optional = false;
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};

// Sizes 1, 2 and 4 get their own names and any other size takes the 64-bit name, e.g. a 2-byte
// unsigned gives "u16"; the name goes into the reader's out-of-range message.
template <class I>
constexpr std::string_view integer_type_name() {
    constexpr bool is_signed = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return is_signed ? "i8" : "u8";
        case 2: return is_signed ? "i16" : "u16";
        case 4: return is_signed ? "i32" : "u32";
        default: return is_signed ? "i64" : "u64";
    }
}

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Codec<I> {
    static constexpr bool optional = false;
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>)
            w.i64(v);
        else
            w.u64(v);
    }
    static bool read(Reader& r, I& v) {
        if constexpr (std::is_signed_v<I>) {
            // Reading through a 64-bit value with I's own bounds means the cast below never
            // truncates: a std::int8_t field given 200 fails inside read_signed against [-128,
            // 127].
            std::int64_t x = 0;
            if (!r.read_signed(x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               integer_type_name<I>()))
                return false;
            v = static_cast<I>(x);
        } else {
            std::uint64_t x = 0;
            if (!r.read_unsigned(x, std::numeric_limits<I>::max(), integer_type_name<I>())) return false;
            v = static_cast<I>(x);
        }
        return true;
    }
};

template <>
struct Codec<float> {
    static constexpr bool optional = false;
    static void write(Writer& w, float v) { w.f32(v); }
    static bool read(Reader& r, float& v) { return r.read_f32(v); }
};

template <>
struct Codec<double> {
    static constexpr bool optional = false;
    static void write(Writer& w, double v) { w.f64(v); }
    static bool read(Reader& r, double& v) { return r.read_f64(v); }
};

template <>
struct Codec<std::string> {
    static constexpr bool optional = false;
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};

// ---- optional and list ----

template <class T>
struct Codec<std::optional<T>> {
    // This flag lets read_struct accept a missing member for the field and leave it empty.
    static constexpr bool optional = true;
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    static bool read(Reader& r, std::optional<T>& v) {
        // Only a null starts with 'n'; every other first byte goes to the inner codec, which
        // reports its own type errors.
        if (r.peek() == 'n') {
            v.reset();
            return r.read_null();
        }
        // An existing value is kept and read into instead of being replaced.
        if (!v) v.emplace();
        return Codec<T>::read(r, *v);
    }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static constexpr bool optional = false;
    static void write(Writer& w, const std::vector<T, A>& items) {
        w.begin_array();
        for (const T& item : items) Codec<T>::write(w, item);
        w.end_array();
    }
    static bool read(Reader& r, std::vector<T, A>& items) {
        // On failure the vector keeps the elements read so far, the last one possibly only partly
        // filled.
        items.clear();
        // begin_array expects '[' to have been peeked, so anything else is reported here as a type
        // error.
        if (r.peek() != '[') return r.fail_invalid_type("a sequence");
        if (!r.begin_array()) return false;
        bool has = false;
        for (bool first = true;; first = false) {
            if (!r.next_element(first, has)) return false;
            if (!has) return true;
            items.emplace_back();
            if (!Codec<T>::read(r, items.back())) return false;
        }
    }
};

// ---- enums without values ----

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out;
    if constexpr (N == 0) {
        // An empty names table still gives a readable message after "expected ".
        out = "there are no variants";
    } else if constexpr (N == 1) {
        out = "`" + std::string(names[0]) + "`";
    } else if constexpr (N == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out = "one of ";
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out += ", ";
            out += '`';
            out += names[i];
            out += '`';
        }
    }
    return out;
}

template <std::size_t N>
bool fail_unknown_variant(Reader& r, std::string_view name, const std::array<std::string_view, N>& names) {
    return r.fail_here("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

template <NamedEnum E>
struct Codec<E> {
    static constexpr bool optional = false;
    static constexpr auto& names = EnumNames<E>::names;

    static void write(Writer& w, E v) {
        const auto index = static_cast<std::size_t>(v);
        // A value outside the table writes an empty string: with three names, the value 5 writes
        // "".
        w.string(index < names.size() ? names[index] : std::string_view{});
    }
    // A variant name as a string, or an object whose one member is the name with a null value.
    static bool read(Reader& r, E& v) {
        // The first byte after blanks picks the form: '"' for a bare name, '{' for the one-member
        // object, -1 for the end of input.
        const int c = r.peek();
        std::string_view name;
        if (c == '"') {
            if (!r.read_string_view(name)) return false;
            return lookup(r, name, v);
        }
        if (c == '{') {
            // The object form is e.g. {"a":null}: name and colon are read, the name looked up, the
            // value must be null, then the brace must close.
            if (!r.begin_variant_object(name)) return false;
            if (!lookup(r, name, v)) return false;
            if (!r.read_null()) return false;
            return r.end_variant_object();
        }
        if (c == -1) return r.fail_here("EOF while parsing a value");
        return r.fail_at_peek("expected value");
    }

private:
    // A linear search where the matching position becomes the enum value; an unknown name fails
    // with the list of every accepted name.
    static bool lookup(Reader& r, std::string_view name, E& v) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                v = static_cast<E>(i);
                return true;
            }
        }
        return fail_unknown_variant(r, name, names);
    }
};

// ---- field tables ----

template <class Owner, class Member, class C>
struct Field {
    using owner_type = Owner;
    using member_type = Member;
    using codec = C;
    // Written as the JSON key by plain_key, so it must need no escapes.
    std::string_view name;
    Member Owner::*member;
};

// A field with its member type's codec, or with the codec given as the template argument.
template <class C = void, class Owner, class Member>
constexpr auto field(std::string_view name, Member Owner::*member) {
    using Chosen = std::conditional_t<std::is_void_v<C>, Codec<Member>, C>;
    // With C left as void the member's own codec is used; passing a codec type lets one field be
    // stored differently from its type's default.
    return Field<Owner, Member, Chosen>{name, member};
}

template <Struct T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(StructInfo<T>::fields)>>;

template <Struct T>
std::string struct_expectation() {
    return "struct " + std::string(StructInfo<T>::name);
}

// A two-field Point gives "struct Point with 2 elements"; exactly one field gives "element".
template <Struct T>
std::string struct_length_expectation() {
    constexpr std::size_t n = field_count<T>;
    return "struct " + std::string(StructInfo<T>::name) + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
}

namespace detail {

// Short member names: an inline loop beats a library call.
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A comma fold that writes, for each field in table order, its key and then its value through that
// field's codec.
template <Struct T, std::size_t... Is>
void write_fields(Writer& w, const T& value, std::index_sequence<Is...>) {
    constexpr auto& fields = StructInfo<T>::fields;
    ((w.plain_key(std::get<Is>(fields).name),
      std::tuple_element_t<Is, std::remove_cvref_t<decltype(fields)>>::codec::write(w, value.*(std::get<Is>(fields).member))),
     ...);
}

template <Struct T, std::size_t I>
bool read_field(Reader& r, T& value) {
    constexpr auto& f = std::get<I>(StructInfo<T>::fields);
    using F = std::remove_cvref_t<decltype(f)>;
    return F::codec::read(r, value.*(f.member));
}

// Maps a runtime index to its compile-time field; the || fold stops at the match, and an index
// with no match leaves ok false.
template <Struct T, std::size_t... Is>
bool read_field_at(std::size_t index, Reader& r, T& value, std::index_sequence<Is...>) {
    bool ok = false;
    (void)((index == Is ? (ok = read_field<T, Is>(r, value), true) : false) || ...);
    return ok;
}

template <Struct T, std::size_t... Is>
constexpr auto field_names(std::index_sequence<Is...>) {
    return std::array<std::string_view, sizeof...(Is)>{std::get<Is>(StructInfo<T>::fields).name...};
}

template <Struct T, std::size_t... Is>
constexpr auto field_optional(std::index_sequence<Is...>) {
    using Tuple = std::remove_cvref_t<decltype(StructInfo<T>::fields)>;
    return std::array<bool, sizeof...(Is)>{std::tuple_element_t<Is, Tuple>::codec::optional...};
}

// Assigns {} to the chosen member; read_struct calls this only for optional fields absent from the
// object, so a reused value loses an earlier content.
template <Struct T, std::size_t... Is>
void reset_field_at(std::size_t index, T& value, std::index_sequence<Is...>) {
    constexpr auto& fields = StructInfo<T>::fields;
    (void)((index == Is ? (value.*(std::get<Is>(fields).member) = {}, true) : false) || ...);
}

template <Struct T, std::size_t... Is>
void debug_fields(holdkit::debug::Record& rec, const T& value, std::index_sequence<Is...>) {
    constexpr auto& fields = StructInfo<T>::fields;
    (rec.field(std::get<Is>(fields).name, value.*(std::get<Is>(fields).member)), ...);
}

}  // namespace detail

template <Struct T>
void write_struct(Writer& w, const T& value) {
    w.begin_object();
    detail::write_fields(w, value, std::make_index_sequence<field_count<T>>{});
    w.end_object();
}

template <Struct T>
bool read_struct(Reader& r, T& value) {
    constexpr std::size_t n = field_count<T>;
    // Bit i of `seen` marks field i, so 64 fields is the most one word can track.
    static_assert(n <= 64, "field set is tracked in one 64-bit word");
    using Seq = std::make_index_sequence<n>;
    // Built once per record type, these give each field's name and whether it may be missing, by
    // table position.
    static constexpr auto names = detail::field_names<T>(Seq{});
    static constexpr auto optional = detail::field_optional<T>(Seq{});

    const int c = r.peek();
    if (c == '{') {
        if (!r.begin_object()) return false;
        std::uint64_t seen = 0;
        // After field i matches, the next key is compared first with field i + 1, so keys in table
        // order each cost one comparison instead of a scan.
        std::size_t hint = 0;  // members usually come in table order
        bool has = false;
        std::string_view key;
        for (bool first = true;; first = false) {
            if (!r.next_key(first, key, has)) return false;
            if (!has) break;
            std::size_t index = n;
            if (hint < n && detail::same_text(names[hint], key)) {
                index = hint;
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    if (detail::same_text(names[i], key)) {
                        index = i;
                        break;
                    }
                }
            }
            // An unknown member's value is skipped whole, nested arrays and objects included.
            if (index == n) {
                if (!r.skip_value()) return false;
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << index;
            // A repeated member fails even when its first value was valid, e.g. {"x":1,"x":2}.
            if (seen & bit) return r.fail_here("duplicate field `" + std::string(names[index]) + "`");
            seen |= bit;
            if (!detail::read_field_at(index, r, value, Seq{})) return false;
            hint = index + 1;
        }
        // Runs once the closing brace is read, so a missing required field is reported at the end
        // of the object.
        for (std::size_t i = 0; i < n; ++i) {
            if (seen & (std::uint64_t{1} << i)) continue;
            if (!optional[i]) return r.fail_here("missing field `" + std::string(names[i]) + "`");
            detail::reset_field_at(i, value, Seq{});
        }
        return true;
    }
    if (c == '[') {
        if (!r.begin_array()) return false;
        bool has = false;
        // The array form needs exactly one element per field in table order: a Point given [1]
        // fails with "invalid length 1, expected struct Point with 2 elements".
        for (std::size_t i = 0; i < n; ++i) {
            if (!r.next_element(i == 0, has)) return false;
            if (!has)
                return r.fail_here("invalid length " + std::to_string(i) + ", expected " +
                                   struct_length_expectation<T>());
            if (!detail::read_field_at(i, r, value, Seq{})) return false;
        }
        // For a record with no fields this call is the first one, hence `n == 0` as the first
        // flag; an element beyond the last field fails as trailing characters.
        if (!r.next_element(n == 0, has)) return false;
        if (has) return r.fail_at_peek("trailing characters");
        return true;
    }
    // fail_invalid_type names what the next value actually is, or reports the syntax error met
    // while reading it.
    return r.fail_invalid_type(struct_expectation<T>());
}

template <Struct T>
struct Codec<T> {
    static constexpr bool optional = false;
    static void write(Writer& w, const T& v) { write_struct(w, v); }
    static bool read(Reader& r, T& v) { return read_struct(r, v); }
};

// Name { field: value, ... } with every field's own debug form.
template <Struct T>
void debug_struct(std::string& out, const T& value) {
    // Each field goes through the debug Record under its table name, in table order; finish closes
    // the form.
    holdkit::debug::Record rec(out, StructInfo<T>::name);
    detail::debug_fields(rec, value, std::make_index_sequence<field_count<T>>{});
    rec.finish();
}

// ---- whole texts ----

// The compact JSON text of a value, or the first writing error.
template <class T>
holdkit::Result<std::string, Error> to_json(const T& value, std::size_t reserve = 256) {
    std::string out;
    // The reserve is only a size hint for one allocation; finish below trims the string to what
    // was written.
    Writer w(out, reserve);
    Codec<T>::write(w, value);
    w.finish();
    // The Writer keeps only its first failure and keeps writing, so the text is dropped whenever
    // any error was kept.
    if (w.error()) return holdkit::Err{*w.error()};
    return out;
}

// Reads one value from a whole text (blanks around it allowed).
template <class T>
holdkit::Result<T, Error> from_json(std::string_view text) {
    Reader r(text);
    // T is default-constructed before reading, so it must be default-constructible; after the
    // value, finish allows only blanks before the end.
    T value{};
    if (!Codec<T>::read(r, value) || !r.finish()) return holdkit::Err{r.take_error()};
    return value;
}

}  // namespace holdkit::json
