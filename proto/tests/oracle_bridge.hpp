/*
 * Builds the generated libprotobuf message that matches a codec message type and fills or reads
 * it, so tests can set the two encoders side by side. to_oracle and from_oracle walk
 * Schema<M>::fields in declaration order and pass each entry to field_to or field_from, which find
 * the field descriptor by its tag. Plain members go through set_scalar or get_scalar, which switch
 * on the member's C++ type and call back into to_oracle or from_oracle for nested, optional and
 * repeated messages. Oneof entries turn the active variant index into a tag, and a tag back into
 * an index. descriptor and new_message supply the empty generated message that this walk fills or
 * reads.
 */
#pragma once
// Copies our plain values into libprotobuf's generated messages and back, through reflection and
// the field numbers of our field tables.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "codec/codec.hpp"
#include "codec/schemas.hpp"

namespace oracle_bridge {

namespace pb = google::protobuf;

// Tries each package prefix in turn with the schema's message name and returns the first
// descriptor the generated pool knows. A name present under two packages resolves to the earliest
// prefix, and the result is nullptr when none match.
template <class M>
const pb::Descriptor* descriptor() {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    for (const char* package : {"oracle.zq.data.", "oracle.helper.snapshot.", "oracle.helper.workspace."}) {
        if (auto* d = pool->FindMessageTypeByName(package + std::string(proto::Schema<M>::name))) return d;
    }
    return nullptr;
}

// Clones the generated factory's default instance for M into a fresh, empty message that the
// caller owns through the unique_ptr; M's name must resolve through descriptor.
template <class M>
std::unique_ptr<pb::Message> new_message() {
    const pb::Descriptor* d = descriptor<M>();
    return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Declared ahead because set_scalar and get_scalar call into them for nested messages before their
// definitions appear.
template <class M>
void to_oracle(const M& value, pb::Message& out);
template <class M>
void from_oracle(const pb::Message& in, M& value);

template <class T>
void set_scalar(pb::Message& out, const pb::FieldDescriptor* fd, const T& v) {
    const pb::Reflection* r = out.GetReflection();
    if constexpr (std::is_same_v<T, bool>) {
        r->SetBool(&out, fd, v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // Enum-typed fields take the raw number through SetEnumValue, so a number is passed on as
        // it stands rather than looked up among named constants.
        if (fd->enum_type()) {
            r->SetEnumValue(&out, fd, v);
        } else {
            r->SetInt32(&out, fd, v);
        }
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        r->SetUInt32(&out, fd, v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        r->SetInt64(&out, fd, v);
    } else if constexpr (std::is_same_v<T, float>) {
        r->SetFloat(&out, fd, v);
    } else if constexpr (std::is_same_v<T, double>) {
        r->SetDouble(&out, fd, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        r->SetString(&out, fd, v);
    } else if constexpr (proto::codec::is_optional<T>::value) {
        // MutableMessage creates the submessage before it is filled, so an engaged optional whose
        // fields are all defaults still shows up as present.
        if (v) to_oracle(*v, *r->MutableMessage(&out, fd));
    } else if constexpr (proto::codec::is_vector<T>::value) {
        // Repeated fields are appended in vector order; string elements become repeated strings
        // and every other element type a repeated message.
        for (const auto& item : v) {
            if constexpr (std::is_same_v<typename T::value_type, std::string>) {
                r->AddString(&out, fd, item);
            } else {
                to_oracle(item, *r->AddMessage(&out, fd));
            }
        }
    }
}

template <class T>
void get_scalar(const pb::Message& in, const pb::FieldDescriptor* fd, T& v) {
    const pb::Reflection* r = in.GetReflection();
    if constexpr (std::is_same_v<T, bool>) {
        v = r->GetBool(in, fd);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        v = fd->enum_type() ? r->GetEnumValue(in, fd) : r->GetInt32(in, fd);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        v = r->GetUInt32(in, fd);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        v = r->GetInt64(in, fd);
    } else if constexpr (std::is_same_v<T, float>) {
        v = r->GetFloat(in, fd);
    } else if constexpr (std::is_same_v<T, double>) {
        v = r->GetDouble(in, fd);
    } else if constexpr (std::is_same_v<T, std::string>) {
        v = r->GetString(in, fd);
    } else if constexpr (proto::codec::is_optional<T>::value) {
        // Only a field that is present engages the optional; an absent one leaves v as it was.
        if (r->HasField(in, fd)) from_oracle(r->GetMessage(in, fd), v.emplace());
    } else if constexpr (proto::codec::is_vector<T>::value) {
        // Appends to v, so v must start empty for the result to mirror the repeated field.
        for (int i = 0; i < r->FieldSize(in, fd); ++i) {
            if constexpr (std::is_same_v<typename T::value_type, std::string>) {
                v.push_back(r->GetRepeatedString(in, fd, i));
            } else {
                from_oracle(r->GetRepeatedMessage(in, fd, i), v.emplace_back());
            }
        }
    }
}

template <class M, std::uint32_t Tag, auto Member>
void field_to(const M& value, pb::Message& out, const proto::schema::Field<Tag, Member>&) {
    set_scalar(out, out.GetDescriptor()->FindFieldByNumber(Tag), value.*Member);
}

template <class M, auto Member, std::uint32_t... Tags>
void field_to(const M& value, pb::Message& out, const proto::schema::Oneof<Member, Tags...>&) {
    const auto& held = value.*Member;
    if (!held) return;
    constexpr std::uint32_t tags[] = {Tags...};
    // The active alternative's index picks the tag, so Tags must list the field numbers in variant
    // order; with Tags 3 and 4, index 1 writes field 4.
    const pb::FieldDescriptor* fd = out.GetDescriptor()->FindFieldByNumber(tags[held->index()]);
    pb::Message* member = out.GetReflection()->MutableMessage(&out, fd);
    std::visit([&](const auto& m) { to_oracle(m, *member); }, *held);
}

template <class M, std::uint32_t Tag, auto Member>
void field_from(const pb::Message& in, M& value, const proto::schema::Field<Tag, Member>&) {
    get_scalar(in, in.GetDescriptor()->FindFieldByNumber(Tag), value.*Member);
}

template <class M, auto Member, std::uint32_t... Tags>
void field_from(const pb::Message& in, M& value, const proto::schema::Oneof<Member, Tags...>&) {
    using V = typename proto::schema::Oneof<Member, Tags...>::Value;
    constexpr std::uint32_t tags[] = {Tags...};
    const pb::OneofDescriptor* od = in.GetDescriptor()->FindFieldByNumber(tags[0])->containing_oneof();
    const pb::FieldDescriptor* set = in.GetReflection()->GetOneofFieldDescriptor(in, od);
    if (!set) return;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((set->number() == static_cast<int>(tags[I])
                    ? (from_oracle(in.GetReflection()->GetMessage(in, set),
                                   (value.*Member).emplace().template emplace<I>()),
                       true)
                    : false) ||
               ...);
    }(std::make_index_sequence<sizeof...(Tags)>{});
    (void)sizeof(V);
}

template <class M>
void to_oracle(const M& value, pb::Message& out) {
    std::apply([&](const auto&... f) { (field_to(value, out, f), ...); }, proto::Schema<M>::fields);
}

template <class M>
void from_oracle(const pb::Message& in, M& value) {
    std::apply([&](const auto&... f) { (field_from(in, value, f), ...); }, proto::Schema<M>::fields);
}

}  // namespace oracle_bridge
