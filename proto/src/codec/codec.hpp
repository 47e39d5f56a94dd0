/*
 * Everything below is driven at compile time by folding over each message's Schema<M>::fields
 * tuple. Each kind of table entry (plain field, enum field, oneof) picks its own overload of
 * measure_field, write_field, merge_one and debug_field; EnumField falls to the Field overloads
 * for the wire. One Decoder carries the read cursor and the shared DecodeError. merge_fields reads
 * keys up to a limit, finds the table entry by tag, and skips tags it does not know. The debug
 * form and for_each_text walk the same tables.
 */
#pragma once
// Encoding, decoding and debug form of any message that has a field table (schema.hpp).
//
// Encoding runs in two passes: `measure` walks the message once, keeping the length of every nested
// message in pre-order, and `write` then fills a buffer of exactly the measured size front to back,
// taking those lengths in the same order. Decoding follows the proto3 merge rules and unwinds a
// failure through every field it passed, innermost first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/schema.hpp"
#include "codec/wire.hpp"
#include "holdkit/debug.hpp"
#include "holdkit/result.hpp"
#include "proto/decode_error.hpp"

namespace proto::codec {

using wire::WireType;

// Nesting budget for a top-level decode. Each nested message costs one unit, and so does each
// level of a group being skipped. This allows 100 levels of nested messages, and the 101st fails
// with "recursion limit reached".
inline constexpr int recursion_limit = 100;

// These traits let the if-constexpr chains below tell an optional nested message or a repeated
// field apart from a plain member.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The order of the tests matters: bool is integral and so becomes a varint. Strings, optionals,
// vectors and message types all fall to length-delimited.
template <class T>
constexpr WireType wire_type_of() {
    if constexpr (std::is_same_v<T, float>) {
        return WireType::ThirtyTwoBit;
    } else if constexpr (std::is_same_v<T, double>) {
        return WireType::SixtyFourBit;
    } else if constexpr (std::is_integral_v<T>) {
        return WireType::Varint;
    } else {
        return WireType::LengthDelimited;
    }
}

// Unsigned values widen unchanged, so a uint32 holding 300 becomes the two bytes 0xAC 0x02.
template <class T>
constexpr std::uint64_t varint_of(T v) {
    // int32 travels as its 64-bit two's complement, so a negative value takes ten bytes.
    if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// Keys are fixed per tag and wire type at compile time, and any tag below 16 gives a key_len of 1.
template <std::uint32_t Tag, WireType W>
inline constexpr std::uint64_t key_of = wire::make_key(Tag, W);
template <std::uint32_t Tag, WireType W>
inline constexpr std::size_t key_len = wire::varint_len(key_of<Tag, W>);

// ---------------------------------------------------------------- encoding

struct SizeCache {
    // Body lengths of nested messages, in the order measure meets them. A parent's slot comes
    // before the slots of its children, and the top-level message has no slot.
    std::vector<std::size_t> sizes;
};

// These are declared ahead because nested values recurse back into them through measure_nested and
// write_nested.
template <class M>
std::size_t measure(const M& message, SizeCache& cache);
template <class M>
std::uint8_t* write(const M& message, std::uint8_t* p, const std::size_t*& next_size);

// Length prefix and body of a nested message; its body length is kept for `write`.
template <class M>
std::size_t measure_nested(const M& message, SizeCache& cache) {
    // The slot is reserved before recursing, so the parent's length sits ahead of its children's,
    // the order in which write_nested takes them. An index is kept rather than a reference because
    // the recursive push_backs may reallocate the vector. Example: a top message holding B, which
    // holds C, gives the slots [len(B), len(C)].
    const std::size_t slot = cache.sizes.size();
    cache.sizes.push_back(0);
    const std::size_t body = measure(message, cache);
    cache.sizes[slot] = body;
    // This is the length prefix plus the body, without the key, which callers add. A 200-byte body
    // returns 2 + 200 = 202.
    return wire::varint_len(body) + body;
}

template <std::uint32_t Tag, class M>
std::uint8_t* write_nested(const M& message, std::uint8_t* p, const std::size_t*& next_size) {
    p = wire::write_varint(p, key_of<Tag, WireType::LengthDelimited>);
    // This takes exactly one slot, before the body's own slots are taken inside write, which
    // mirrors measure_nested.
    p = wire::write_varint(p, *next_size++);
    return write(message, p, next_size);
}

// Each branch returns 0 exactly where write_value writes nothing. If the two ever differ, the
// buffer size and the size slots go out of step.
template <std::uint32_t Tag, class T>
std::size_t measure_value(const T& v, SizeCache& cache) {
    constexpr WireType W = wire_type_of<T>();
    constexpr std::size_t key = key_len<Tag, W>;
    if constexpr (std::is_same_v<T, bool>) {
        // Only true is written, as the key plus the single byte 1.
        return v ? key + 1 : 0;
    } else if constexpr (std::is_integral_v<T>) {
        // Example: tag 2 holding 300 gives 1 key byte plus 2 varint bytes, 3 in all. A negative
        // int32 gives 1 + 10.
        return v != 0 ? key + wire::varint_len(varint_of(v)) : 0;
    } else if constexpr (std::is_same_v<T, float>) {
        return v != 0 ? key + 4 : 0;  // -0.0 compares equal to zero and is left out; NaN is written
    } else if constexpr (std::is_same_v<T, double>) {
        return v != 0 ? key + 8 : 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Example: a 5-byte string at tag 1 gives 1 + 1 + 5 = 7.
        return v.empty() ? 0 : key + wire::varint_len(v.size()) + v.size();
    } else if constexpr (is_optional<T>::value) {
        // A present message is written even when all its fields hold defaults, as the key plus a
        // zero length byte.
        return v ? key + measure_nested(*v, cache) : 0;
    } else if constexpr (is_vector<T>::value) {
        // Repeated strings and messages write every element, empty ones included, unlike the
        // singular forms that skip defaults.
        std::size_t n = 0;
        for (const auto& item : v) {
            if constexpr (std::is_same_v<typename T::value_type, std::string>) {
                n += key + wire::varint_len(item.size()) + item.size();
            } else {
                n += key + measure_nested(item, cache);
            }
        }
        return n;
    } else {
        // This fires only for a member type that none of the branches above accepts.
        static_assert(sizeof(T) == 0, "no wire form for this member type");
    }
}

template <std::uint32_t Tag>
std::uint8_t* write_string(const std::string& s, std::uint8_t* p) {
    p = wire::write_varint(p, key_of<Tag, WireType::LengthDelimited>);
    p = wire::write_varint(p, s.size());
    return wire::write_bytes(p, s.data(), s.size());
}

template <std::uint32_t Tag, class T>
std::uint8_t* write_value(const T& v, std::uint8_t* p, const std::size_t*& next_size) {
    // The branches and emptiness tests here are the same as in measure_value.
    constexpr std::uint64_t key = key_of<Tag, wire_type_of<T>()>;
    if constexpr (std::is_same_v<T, bool>) {
        if (v) {
            p = wire::write_varint(p, key);
            *p++ = 1;
        }
    } else if constexpr (std::is_integral_v<T>) {
        if (v != 0) {
            p = wire::write_varint(p, key);
            p = wire::write_varint(p, varint_of(v));
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (v != 0) {
            p = wire::write_varint(p, key);
            // The value's in-memory bytes are copied out, 4 for float and 8 for double.
            p = wire::write_bytes(p, &v, sizeof v);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.empty()) p = write_string<Tag>(v, p);
    } else if constexpr (is_optional<T>::value) {
        // Each nested write takes the next size slot, in the same order measure_nested filled
        // them.
        if (v) p = write_nested<Tag>(*v, p, next_size);
    } else if constexpr (is_vector<T>::value) {
        for (const auto& item : v) {
            if constexpr (std::is_same_v<typename T::value_type, std::string>) {
                p = write_string<Tag>(item, p);
            } else {
                p = write_nested<Tag>(item, p, next_size);
            }
        }
    }
    return p;
}

template <class M, std::uint32_t Tag, auto Member>
std::size_t measure_field(const M& m, const schema::Field<Tag, Member>&, SizeCache& cache) {
    return measure_value<Tag>(m.*Member, cache);
}

// Only the held alternative is measured. The fold over || stops at the index that matches, and the
// tag at that position of Tags becomes its key. Every alternative goes through measure_nested, so
// each one must be a message type. A held alternative with default fields still costs key plus one
// length byte, which is how the reader learns the oneof is set.
template <class M, auto Member, std::uint32_t... Tags>
std::size_t measure_field(const M& m, const schema::Oneof<Member, Tags...>&, SizeCache& cache) {
    const auto& held = m.*Member;
    if (!held) return 0;
    constexpr std::uint32_t tags[] = {Tags...};
    std::size_t n = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((held->index() == I
                    ? (n = key_len<tags[I], WireType::LengthDelimited> + measure_nested(std::get<I>(*held), cache),
                       true)
                    : false) ||
               ...);
    }(std::make_index_sequence<sizeof...(Tags)>{});
    return n;
}

template <class M, std::uint32_t Tag, auto Member>
std::uint8_t* write_field(const M& m, const schema::Field<Tag, Member>&, std::uint8_t* p,
                          const std::size_t*& next_size) {
    return write_value<Tag>(m.*Member, p, next_size);
}

template <class M, auto Member, std::uint32_t... Tags>
std::uint8_t* write_field(const M& m, const schema::Oneof<Member, Tags...>&, std::uint8_t* p,
                          const std::size_t*& next_size) {
    const auto& held = m.*Member;
    if (!held) return p;
    constexpr std::uint32_t tags[] = {Tags...};
    // This mirrors the oneof measure: same alternative, same tag, and one size slot.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((held->index() == I ? (p = write_nested<tags[I]>(std::get<I>(*held), p, next_size), true) : false) ||
               ...);
    }(std::make_index_sequence<sizeof...(Tags)>{});
    return p;
}

template <class M>
std::size_t measure(const M& message, SizeCache& cache) {
    std::size_t n = 0;
    // Fields are measured in table order. write folds over the same tuple in the same order, which
    // keeps the size slots aligned.
    std::apply([&](const auto&... f) { ((n += measure_field(message, f, cache)), ...); }, Schema<M>::fields);
    return n;
}

template <class M>
std::uint8_t* write(const M& message, std::uint8_t* p, const std::size_t*& next_size) {
    std::apply([&](const auto&... f) { ((p = write_field(message, f, p, next_size)), ...); }, Schema<M>::fields);
    return p;
}

// Appends the encoding of `message` to `out`.
template <class M>
void encode_append(const M& message, std::vector<std::uint8_t>& out) {
    // One cache per thread keeps its capacity between calls, and clear drops only the old lengths.
    thread_local SizeCache cache;
    cache.sizes.clear();
    const std::size_t n = measure(message, cache);
    // The output grows to the exact measured size and is written in place after any bytes already
    // in out. write does no bounds checks, so it relies on n matching it exactly.
    const std::size_t start = out.size();
    out.resize(start + n);
    // This cursor into the size slots moves forward once per nested message written.
    const std::size_t* next = cache.sizes.data();
    write(message, out.data() + start, next);
    // Kept for the next message, unless one with very many parts made it large: an idle program
    // would hold it for good.
    constexpr std::size_t kKeptSizes = 8192;
    if (cache.sizes.capacity() > kKeptSizes) std::vector<std::size_t>().swap(cache.sizes);
}

template <class M>
std::vector<std::uint8_t> encode_to_vec(const M& message) {
    std::vector<std::uint8_t> out;
    encode_append(message, out);
    return out;
}

template <class M>
std::size_t encoded_len(const M& message) {
    // This uses its own cache rather than the thread-local one, so it allocates on each call when
    // the message has nested parts.
    SizeCache cache;
    return measure(message, cache);
}

// ---------------------------------------------------------------- decoding

class Decoder {
public:
    // The decoder holds a reference to error, which must outlive it. p is the read cursor that the
    // free merge functions advance directly, and end stays fixed at the end of the whole input.
    Decoder(const std::uint8_t* begin, const std::uint8_t* end, DecodeError& error)
        : p(begin), end(end), error_(error) {}

    const std::uint8_t* p;
    const std::uint8_t* const end;

    // This counts bytes left to the end of the whole input, not to the current nested limit.
    std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

    // This stores the innermost failure text and returns false, so callers can write return
    // d.fail(...).
    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }
    // This is called as each enclosing field unwinds, so the stack grows from the innermost field
    // outward. It also returns false so it can be returned directly.
    bool push(std::string_view message, std::string_view field) {
        error_.stack.emplace_back(message, field);
        return false;
    }
    bool wrong_wire_type(WireType got, WireType expected) {
        std::string text = "invalid wire type: ";
        text += wire::wire_type_name(got);
        text += " (expected ";
        text += wire::wire_type_name(expected);
        text += ')';
        return fail(std::move(text));
    }

    // A single byte below 0x80 takes the inline path. A longer varint, or a cursor already at the
    // end, goes to the out-of-line reader.
    bool read_varint(std::uint64_t& out) {
        if (p < end && *p < 0x80) [[likely]] {
            out = *p++;
            return true;
        }
        return read_varint_slow(out);
    }

    bool read_key(std::uint32_t& tag, WireType& type) {
        // Tags below 16 fit one key byte: every field of these messages.
        if (p < end && *p < 0x80) [[likely]] {
            const std::uint8_t key = *p;
            // The test key >= 8 rules out tag 0, and the other test rules out low three bits of 6
            // or 7, which name no wire type. Either case falls to the slow path, which reports it.
            // Example: 0x0A gives wire type 2 (length-delimited) and tag 1.
            if ((key & 7) <= 5 && key >= 8) [[likely]] {
                ++p;
                type = static_cast<WireType>(key & 7);
                tag = key >> 3;
                return true;
            }
        }
        return read_key_slow(tag, type);
    }

    bool read_string(std::string& out) {
        std::uint64_t len;
        if (!read_varint(len)) return false;
        // The length is checked against the bytes left before anything is read, so the UTF-8 check
        // only looks inside the input.
        if (len > remaining()) return fail("buffer underflow");
        if (!wire::is_utf8(p, static_cast<std::size_t>(len))) {
            return fail("invalid string value: data is not UTF-8 encoded");
        }
        // This replaces the old contents, so a singular string that occurs twice keeps the last
        // value.
        out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
        p += len;
        return true;
    }

    // Skips a field of an unknown tag; a group up to its matching end.
    bool skip_field(std::uint32_t tag, WireType type, int budget) {
        // Each group level skipped costs one unit of budget, the same as a nested message.
        if (budget <= 0) return fail("recursion limit reached");
        // This stays 0 for varints and groups, which move p themselves, so the common tail below
        // does nothing for them.
        std::uint64_t len = 0;
        switch (type) {
            case WireType::Varint: {
                std::uint64_t ignored;
                if (!read_varint(ignored)) return false;
                break;
            }
            case WireType::SixtyFourBit: len = 8; break;
            case WireType::ThirtyTwoBit: len = 4; break;
            case WireType::LengthDelimited:
                if (!read_varint(len)) return false;
                break;
            case WireType::StartGroup:
                // Fields are read until an EndGroup whose tag matches the group's own; nested
                // groups recurse with one less budget.
                for (;;) {
                    std::uint32_t inner_tag;
                    WireType inner_type;
                    if (!read_key(inner_tag, inner_type)) return false;
                    if (inner_type == WireType::EndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip_field(inner_tag, inner_type, budget - 1)) return false;
                }
                break;
            case WireType::EndGroup: return fail("unexpected end group tag");
        }
        if (len > remaining()) return fail("buffer underflow");
        p += len;
        return true;
    }

private:
    // This is kept out of line, so only the one-byte test is inlined at each call site.
    [[gnu::noinline]] bool read_varint_slow(std::uint64_t& out) {
        if (!holdkit::read_varint(p, end, out)) return fail("invalid varint");
        return true;
    }

    [[gnu::noinline]] bool read_key_slow(std::uint32_t& tag, WireType& type) {
        std::uint64_t key;
        if (!read_varint_slow(key)) return false;
        // A key above 32 bits cannot carry a uint32 tag, and its value goes into the error text.
        if (key > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(key));
        // Example: the bytes 0x80 0x01 give key 128, so wire type 0 and tag 16, the smallest tag
        // that needs this path.
        const auto raw_type = static_cast<unsigned>(key & 7);
        if (raw_type > 5) return fail("invalid wire type value: " + std::to_string(raw_type));
        type = static_cast<WireType>(raw_type);
        tag = static_cast<std::uint32_t>(key >> 3);
        if (tag == 0) return fail("invalid tag value: 0");
        return true;
    }

    DecodeError& error_;
};

// Result of offering one key to a message's table. Unknown means no entry has that tag, and the
// caller then skips the field.
enum class Step { Done, Failed, Unknown };

template <class M>
bool merge_fields(Decoder& d, M& message, const std::uint8_t* limit, int budget);

// A nested message: length prefix, then its fields read with one less budget. Its fields are read
// against the whole input, so one that runs past the nested length shows as "delimited length
// exceeded" once the nested message ends.
template <class M>
bool merge_nested(Decoder& d, M& message, WireType type, int budget) {
    if (type != WireType::LengthDelimited) return d.wrong_wire_type(type, WireType::LengthDelimited);
    // The budget is checked before the length is read, so the 101st nested level fails even when
    // its body is empty.
    if (budget <= 0) return d.fail("recursion limit reached");
    std::uint64_t len;
    if (!d.read_varint(len)) return false;
    if (len > d.remaining()) return d.fail("buffer underflow");
    // limit marks where this message's bytes end inside the whole input.
    const std::uint8_t* limit = d.p + len;
    if (!merge_fields(d, message, limit, budget - 1)) return false;
    if (d.p != limit) return d.fail("delimited length exceeded");
    return true;
}

template <class T>
bool merge_value(Decoder& d, T& v, WireType type, int budget) {
    if constexpr (is_optional<T>::value) {
        if (type != WireType::LengthDelimited) return d.wrong_wire_type(type, WireType::LengthDelimited);
        // A singular message field that occurs again merges into the one already present instead
        // of replacing it.
        if (!v) v.emplace();
        return merge_nested(d, *v, type, budget);
    } else if constexpr (is_vector<T>::value) {
        if (type != WireType::LengthDelimited) return d.wrong_wire_type(type, WireType::LengthDelimited);
        if constexpr (std::is_same_v<typename T::value_type, std::string>) {
            return d.read_string(v.emplace_back());
        } else {
            // Each occurrence appends one element before decoding it, so on failure that element
            // stays in v, partly filled.
            return merge_nested(d, v.emplace_back(), type, budget);
        }
    } else {
        constexpr WireType expected = wire_type_of<T>();
        // The type is checked before the value is read, so a known tag with the wrong wire type
        // stops decoding rather than being skipped.
        if (type != expected) return d.wrong_wire_type(type, expected);
        if constexpr (std::is_same_v<T, std::string>) {
            return d.read_string(v);
        } else if constexpr (std::is_integral_v<T>) {
            std::uint64_t raw;
            if (!d.read_varint(raw)) return false;
            if constexpr (std::is_same_v<T, bool>) {
                // Any nonzero varint reads as true.
                v = raw != 0;
            } else {
                // 32-bit fields keep the low 32 bits, unchecked.
                v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw));
            }
            return true;
        } else {
            // float and double read their 4 or 8 raw bytes, after checking that many remain.
            if (d.remaining() < sizeof(T)) return d.fail("buffer underflow");
            std::memcpy(&v, d.p, sizeof(T));
            d.p += sizeof(T);
            return true;
        }
    }
}

template <class M, std::uint32_t Tag, auto Member>
bool merge_one(Decoder& d, M& m, const schema::Field<Tag, Member>& f, std::uint32_t, WireType type, int budget) {
    // On failure this pushes the message name and field name, so each level of nesting adds one
    // entry on the way out.
    if (merge_value(d, m.*Member, type, budget)) return true;
    return d.push(Schema<M>::name, f.name);
}

// An occurrence of the member already held merges into it; another member is decoded from its
// defaults and replaces the held one only once it decoded.
template <std::size_t I, class V>
bool merge_member(Decoder& d, std::optional<V>& held, WireType type, int budget) {
    // Example: alternative 0 is held and a key for alternative 2 arrives. Alternative 2 is decoded
    // from defaults and then takes the place of alternative 0.
    if (held && held->index() == I) return merge_nested(d, std::get<I>(*held), type, budget);
    std::variant_alternative_t<I, V> fresh{};
    if (!merge_nested(d, fresh, type, budget)) return false;
    held.emplace(std::in_place_index<I>, std::move(fresh));
    return true;
}

template <class M, auto Member, std::uint32_t... Tags>
bool merge_one(Decoder& d, M& m, const schema::Oneof<Member, Tags...>& f, std::uint32_t tag, WireType type,
               int budget) {
    // A tag maps to an alternative by its position in Tags: for tags 3, 4, 5, a key of 5 selects
    // alternative 2. ok stays false only when merge_member failed, because merge_field calls this
    // only for a tag in Tags.
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((tag == Tags ? (ok = merge_member<I>(d, m.*Member, type, budget), true) : false) || ...);
    }(std::make_index_sequence<sizeof...(Tags)>{});
    if (ok) return true;
    return d.push(Schema<M>::name, f.name);
}

// These report whether a table entry answers to a tag; a oneof answers to each of its member tags.
// EnumField binds to the Field overload through its base.
template <std::uint32_t Tag, auto Member>
constexpr bool has_tag(const schema::Field<Tag, Member>&, std::uint32_t tag) {
    return tag == Tag;
}
template <auto Member, std::uint32_t... Tags>
constexpr bool has_tag(const schema::Oneof<Member, Tags...>&, std::uint32_t tag) {
    return ((tag == Tags) || ...);
}

template <class M>
Step merge_field(Decoder& d, M& message, std::uint32_t tag, WireType type, int budget) {
    // The first entry whose tag matches is merged, and step stays Unknown when none matches.
    Step step = Step::Unknown;
    std::apply(
        [&](const auto&... f) {
            (void)((has_tag(f, tag) ? (step = merge_one(d, message, f, tag, type, budget) ? Step::Done : Step::Failed,
                                       true)
                                    : false) ||
                   ...);
        },
        Schema<M>::fields);
    return step;
}

template <class M>
bool merge_fields(Decoder& d, M& message, const std::uint8_t* limit, int budget) {
    // Keys are read until this message's limit; at the top level that limit is the end of the
    // input.
    while (d.p < limit) {
        std::uint32_t tag;
        WireType type;
        if (!d.read_key(tag, type)) return false;
        switch (merge_field(d, message, tag, type, budget)) {
            case Step::Done: break;
            case Step::Failed: return false;
            case Step::Unknown:
                // Unknown tags are skipped with the current budget. Their bytes are not kept, so
                // encoding the message again leaves them out.
                if (!d.skip_field(tag, type, budget)) return false;
                break;
        }
    }
    return true;
}

// Merges a whole payload into `message`, starting with the full nesting budget.
template <class M>
holdkit::Result<void, DecodeError> merge_payload(M& message, const std::uint8_t* data, std::size_t size) {
    // This decodes into the existing message, so fields read before a failure stay merged into it.
    DecodeError error;
    Decoder d(data, data + size, error);
    if (!merge_fields(d, message, d.end, recursion_limit)) return holdkit::Err{std::move(error)};
    return holdkit::Ok;
}

template <class M>
holdkit::Result<M, DecodeError> decode_payload(const std::uint8_t* data, std::size_t size) {
    // Decoding starts from a default M. On failure the partial message is dropped and only the
    // error is returned.
    M message;
    DecodeError error;
    Decoder d(data, data + size, error);
    if (!merge_fields(d, message, d.end, recursion_limit)) return holdkit::Err{std::move(error)};
    return message;
}

// ---------------------------------------------------------------- debug form

template <class M>
void debug_message(std::string& out, const M& message);

template <class T>
void debug_value(std::string& out, const T& v) {
    // An optional prints as None or Some(...) and a vector as [a, b]; strings and numbers go to
    // holdkit::debug::write.
    if constexpr (is_optional<T>::value) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        debug_value(out, *v);
        out += ')';
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            debug_value(out, item);
        }
        out += ']';
    } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
        holdkit::debug::write(out, v);
    } else {
        // Any other type is taken as a nested message with its own table.
        debug_message(out, v);
    }
}

template <class M, std::uint32_t Tag, auto Member>
void debug_field(std::string& out, const M& m, const schema::Field<Tag, Member>&) {
    debug_value(out, m.*Member);
}

template <class M, std::uint32_t Tag, auto Member, auto NameOf>
void debug_field(std::string& out, const M& m, const schema::EnumField<Tag, Member, NameOf>&) {
    // NameOf returns an optional-like name. A known number prints as that bare name, and any other
    // number prints as the number.
    const auto value = m.*Member;
    if (const auto name = NameOf(value)) {
        out += *name;
    } else {
        holdkit::debug::write(out, value);
    }
}

// Output has the form Some(MemberName(Message { ... })). member_names is indexed by the variant
// index, so the names must follow the tag order.
template <class M, auto Member, std::uint32_t... Tags>
void debug_field(std::string& out, const M& m, const schema::Oneof<Member, Tags...>& f) {
    const auto& held = m.*Member;
    if (!held) {
        out += "None";
        return;
    }
    out += "Some(";
    out += f.member_names[held->index()];
    out += '(';
    std::visit([&](const auto& member) { debug_message(out, member); }, *held);
    out += "))";
}

// Name { field: value, ... }; a message without fields prints its bare name.
template <class M>
void debug_message(std::string& out, const M& message) {
    out += Schema<M>::name;
    // The comma fold writes " { " before the first field and ", " before each later one, and first
    // stays true only for an empty table. Example: a Ping prints "Ping { id: ", then the written
    // value, then " }".
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            ((out += first ? " { " : ", ", first = false, out += f.name, out += ": ", debug_field(out, message, f)),
             ...);
        },
        Schema<M>::fields);
    if (!first) out += " }";
}

}  // namespace proto::codec

namespace proto::codec {

// Calls `f` on every text of the message, nested messages included.
template <class M, class F>
void for_each_text(M& message, F&& f);

// Strings go to f, optionals and vectors are entered, and other non-arithmetic types are taken as
// messages; numbers and bools are passed over. const is stripped only for these tests, so a const
// message hands f const strings.
template <class T, class F>
void for_each_text_in_value(T& v, F& f) {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, std::string>) {
        f(v);
    } else if constexpr (is_optional<U>::value) {
        if (v) for_each_text_in_value(*v, f);
    } else if constexpr (is_vector<U>::value) {
        for (auto& item : v) for_each_text_in_value(item, f);
    } else if constexpr (!std::is_arithmetic_v<U>) {
        for_each_text(v, f);
    }
}

template <class M, class F>
void for_each_text(M& message, F&& f) {
    std::apply(
        [&](const auto&... field) {
            (
                [&](const auto& d) {
                    // The member pointer comes from the table entry's type. An entry that has tags
                    // is a oneof, and only its held alternative is walked.
                    auto& v = message.*(std::remove_cvref_t<decltype(d)>::member);
                    if constexpr (is_optional<std::remove_cvref_t<decltype(v)>>::value &&
                                  requires { std::remove_cvref_t<decltype(d)>::tags; }) {
                        if (v) std::visit([&](auto& member) { for_each_text(member, f); }, *v);
                    } else {
                        for_each_text_in_value(v, f);
                    }
                }(field),
                ...);
        },
        Schema<std::remove_const_t<M>>::fields);
}

}  // namespace proto::codec
