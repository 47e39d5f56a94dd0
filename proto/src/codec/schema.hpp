#pragma once
// The field tables: one declaration per message names its fields (tag, member, name) and drives
// its encoding, decoding and debug form.
//
//   template <> struct Schema<Ping> {
//       static constexpr std::string_view name = "Ping";
//       static constexpr auto fields = std::tuple{field<1, &Ping::id>("id")};
//   };

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace proto {

template <class M>
struct Schema;  // specialised once per message

namespace schema {

template <class M, class T>
M owner_of(T M::*);
template <class M, class T>
T value_of(T M::*);

// A singular or repeated field, its kind taken from the member's type: bool and the integer types
// (varint), float (32-bit fixed), double (64-bit fixed), std::string, std::optional<Message>,
// std::vector<Message>, std::vector<std::string>.
template <std::uint32_t Tag, auto Member>
struct Field {
    static constexpr std::uint32_t tag = Tag;
    static constexpr auto member = Member;
    using Owner = decltype(owner_of(Member));
    using Value = decltype(value_of(Member));
    std::string_view name;
};

// An int32 field that holds enum numbers: the debug form shows the variant name of a known number.
template <std::uint32_t Tag, auto Member, auto NameOf>
struct EnumField : Field<Tag, Member> {
    static constexpr auto name_of = NameOf;
};

// A oneof held as std::optional<std::variant<Members...>>, the members in tag order.
template <auto Member, std::uint32_t... Tags>
struct Oneof {
    static constexpr std::array<std::uint32_t, sizeof...(Tags)> tags{Tags...};
    static constexpr auto member = Member;
    using Owner = decltype(owner_of(Member));
    using Value = typename decltype(value_of(Member))::value_type;  // the variant
    std::string_view name;
    std::array<std::string_view, sizeof...(Tags)> member_names;
};

}  // namespace schema

template <std::uint32_t Tag, auto Member>
constexpr schema::Field<Tag, Member> field(std::string_view name) {
    return {name};
}

template <std::uint32_t Tag, auto Member, auto NameOf>
constexpr schema::EnumField<Tag, Member, NameOf> enum_field(std::string_view name) {
    return {{name}};
}

template <auto Member, std::uint32_t... Tags>
constexpr schema::Oneof<Member, Tags...> oneof(std::string_view name,
                                               std::array<std::string_view, sizeof...(Tags)> member_names) {
    return {name, member_names};
}

}  // namespace proto
