/*
 * Reads and writes the oneof `type` of an EffectVariable as JSON: null when it is empty, otherwise
 * an object with one member named after the alternative it holds. Writing takes the name from
 * type_names by the variant's index and visits the held value with that alternative's codec.
 * Reading peeks at the first character and takes one of three paths: null, a bare string (always
 * refused), or an object. For an object, index_of maps the member name to a position and
 * read_member_at turns that runtime position into a typed read. type_names must stay in the
 * variant's alternative order.
 */
#include "db/models/effect_json.hpp"

#include <array>

namespace mediahold::db::models {
namespace {

using Type = zq::data::EffectVariable::Type;
namespace json = holdkit::json;

// Member names in oneof order, which is also the variant's alternative order.
constexpr std::array<std::string_view, 5> type_names = {"Int", "Float", "Color", "Direction", "Double"};

// Reads into a local value first, so `type` is replaced only when the member parses; on failure it
// keeps whatever it held before.
template <std::size_t I>
bool read_member(json::Reader& r, std::optional<Type>& type) {
    using Member = std::variant_alternative_t<I, Type>;
    Member value{};
    if (!json::Codec<Member>::read(r, value)) return false;
    type.emplace(std::in_place_index<I>, std::move(value));
    return true;
}

// The index comes from index_of after its not-found check, so it is 0 to 4; the default case
// stands for 4.
bool read_member_at(std::size_t index, json::Reader& r, std::optional<Type>& type) {
    switch (index) {
        case 0: return read_member<0>(r, type);
        case 1: return read_member<1>(r, type);
        case 2: return read_member<2>(r, type);
        case 3: return read_member<3>(r, type);
        default: return read_member<4>(r, type);
    }
}

// Exact, case-sensitive match; a miss returns type_names.size() (5) as the not-found mark, so
// "float" gives 5.
std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < type_names.size(); ++i)
        if (type_names[i] == name) return i;
    return type_names.size();
}

}  // namespace

void EffectTypeCodec::write(json::Writer& w, const std::optional<Type>& type) {
    if (!type) return w.null();
    w.begin_object();
    // The variant's index picks the name, so the variant's fifth alternative must be the Double
    // one.
    w.key(type_names[type->index()]);
    std::visit([&](const auto& member) { json::Codec<std::decay_t<decltype(member)>>::write(w, member); }, *type);
    w.end_object();
}

bool EffectTypeCodec::read(json::Reader& r, std::optional<Type>& type) {
    const int c = r.peek();
    // Only the first character is checked here; read_null checks the rest. `type` is emptied
    // before that check, so a malformed null still leaves it empty.
    if (c == 'n') {
        type.reset();
        return r.read_null();
    }
    std::string_view name;
    if (c == '"') {
        if (!r.read_string_view(name)) return false;
        if (index_of(name) == type_names.size()) return json::fail_unknown_variant(r, name, type_names);
        // Each kind carries a value, so a known name written alone, such as "Float", is refused
        // with this message instead of the unknown-name one.
        return r.fail_here("invalid type: unit variant, expected newtype variant");
    }
    if (c == '{') {
        if (!r.begin_variant_object(name)) return false;
        const std::size_t index = index_of(name);
        if (index == type_names.size()) return json::fail_unknown_variant(r, name, type_names);
        if (!read_member_at(index, r, type)) return false;
        return r.end_variant_object();
    }
    // peek gives -1 at the end of the input.
    if (c == -1) return r.fail_here("EOF while parsing a value");
    return r.fail_at_peek("expected value");
}

}  // namespace mediahold::db::models
