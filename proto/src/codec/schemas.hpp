/*
 * Each Schema specialisation here gives the name and field table that codec.hpp reads. Tuple order
 * is the order in which fields are encoded and printed. The decoder scans for the first entry with
 * a key's tag, so a tag repeated in one table would only ever fill the first entry. For each
 * oneof, the variant's alternatives, the tag list and the member names line up by position: the
 * encoder writes the tag at the held index, the decoder maps a tag's position to an alternative,
 * and the debug form prints the name at that index. Every tag here is below 16, so each key is one
 * byte and stays on read_key's fast path.
 */
#pragma once
// The field table of every message of zq.data, helper.snapshot and helper.workspace.

#include <tuple>

#include "codec/schema.hpp"
#include "proto/helper_snapshot.hpp"
#include "proto/helper_workspace.hpp"
#include "proto/zq_data.hpp"

namespace proto {

// ---------------------------------------------------------------- zq.data

template <>
struct Schema<zq::data::Uuid> {
    using M = zq::data::Uuid;
    // This has a single field at tag 1. A Uuid whose member holds its default encodes to zero
    // bytes; nested in a present optional it costs only the key and a zero length.
    static constexpr std::string_view name = "Uuid";
    static constexpr auto fields = std::tuple{field<1, &M::string>("string")};
};

template <>
struct Schema<zq::data::Effect> {
    using M = zq::data::Effect;
    // Seven fields at tags 1 to 7. The member types alone decide each wire form, and the table
    // order is the order on the wire and in the debug form.
    static constexpr std::string_view name = "Effect";
    static constexpr auto fields = std::tuple{
        field<1, &M::uuid>("uuid"),
        field<2, &M::enabled>("enabled"),
        field<3, &M::name>("name"),
        field<4, &M::render_id>("render_id"),
        field<5, &M::behavior_description>("behavior_description"),
        field<6, &M::category>("category"),
        field<7, &M::variables>("variables"),
    };
};

template <>
struct Schema<zq::data::EffectVariable> {
    using M = zq::data::EffectVariable;
    // Tags 3 to 7 map to alternatives 0 to 4 in order, so a key with tag 5 decodes into
    // alternative 2 and prints as Color. The field name prints exactly as written, r#type
    // included.
    static constexpr std::string_view name = "EffectVariable";
    static constexpr auto fields = std::tuple{
        field<1, &M::name>("name"),
        field<2, &M::description>("description"),
        oneof<&M::type, 3, 4, 5, 6, 7>("r#type", {"Int", "Float", "Color", "Direction", "Double"}),
    };
};

template <class M>
struct NumberSchema {
    static constexpr auto fields = std::tuple{
        field<1, &M::value>("value"),
        field<2, &M::default_value>("default_value"),
        field<3, &M::min>("min"),
        field<4, &M::max>("max"),
    };
};

// The name is the only thing each of these three specialisations adds to the inherited four-field
// table.
template <>
struct Schema<zq::data::EffectInt> : NumberSchema<zq::data::EffectInt> {
    static constexpr std::string_view name = "EffectInt";
};

template <>
struct Schema<zq::data::EffectFloat> : NumberSchema<zq::data::EffectFloat> {
    static constexpr std::string_view name = "EffectFloat";
};

template <>
struct Schema<zq::data::EffectDouble> : NumberSchema<zq::data::EffectDouble> {
    static constexpr std::string_view name = "EffectDouble";
};

template <>
struct Schema<zq::data::EffectColor> {
    using M = zq::data::EffectColor;
    // color and default_color sit at tags 1 and 2. A field at its default costs nothing on the
    // wire and decodes back to its default.
    static constexpr std::string_view name = "EffectColor";
    static constexpr auto fields = std::tuple{
        field<1, &M::color>("color"),
        field<2, &M::default_color>("default_color"),
    };
};

template <>
struct Schema<zq::data::Color> {
    using M = zq::data::Color;
    // Four components at tags 1 to 4. A component at its default is left out of the encoding, and
    // when decoded it keeps the default value.
    static constexpr std::string_view name = "Color";
    static constexpr auto fields = std::tuple{
        field<1, &M::red>("red"),
        field<2, &M::green>("green"),
        field<3, &M::blue>("blue"),
        field<4, &M::alpha>("alpha"),
    };
};

template <>
struct Schema<zq::data::EffectDirection> {
    using M = zq::data::EffectDirection;
    // Both enum fields encode and decode as plain fields, because the wire overloads take
    // EnumField as its base Field. Only the debug form consults direction_value_name, printing the
    // name when it gives one and the number otherwise. available_directions is a plain field, so
    // the debug form does not name its contents.
    static constexpr std::string_view name = "EffectDirection";
    static constexpr auto fields = std::tuple{
        enum_field<1, &M::direction, zq::data::direction_value_name>("direction"),
        enum_field<2, &M::default_direction, zq::data::direction_value_name>("default_direction"),
        field<3, &M::available_directions>("available_directions"),
    };
};

// ---------------------------------------------------------------- helper.snapshot

template <>
struct Schema<helper::snapshot::Transformation> {
    using M = helper::snapshot::Transformation;
    // Thirteen fields at tags 1 to 13; only alpha_type goes through a name function in the debug
    // form. A key with a tag above 13 reaching this message is skipped as unknown.
    static constexpr std::string_view name = "Transformation";
    static constexpr auto fields = std::tuple{
        field<1, &M::effects>("effects"),
        field<2, &M::position>("position"),
        field<3, &M::rotation>("rotation"),
        field<4, &M::width>("width"),
        field<5, &M::height>("height"),
        field<6, &M::insets_top>("insets_top"),
        field<7, &M::insets_left>("insets_left"),
        field<8, &M::insets_right>("insets_right"),
        field<9, &M::insets_bottom>("insets_bottom"),
        field<10, &M::flip_horizontally>("flip_horizontally"),
        field<11, &M::flip_vertically>("flip_vertically"),
        enum_field<12, &M::alpha_type, helper::snapshot::alpha_type_name>("alpha_type"),
        field<13, &M::use_default_native_rotation>("use_default_native_rotation"),
    };
};

template <>
struct Schema<helper::snapshot::Request> {
    using M = helper::snapshot::Request;
    // input, output and transformation at tags 1 to 3. Each member's type decides its wire form
    // and whether its body takes a size slot when encoded.
    static constexpr std::string_view name = "Request";
    static constexpr auto fields = std::tuple{
        field<1, &M::input>("input"),
        field<2, &M::output>("output"),
        field<3, &M::transformation>("transformation"),
    };
};

template <>
struct Schema<helper::snapshot::ResponseEnvelope> {
    using M = helper::snapshot::ResponseEnvelope;
    // Tags 1 and 2 select alternatives 0 and 1. A held Error prints as Some(Error(...)) around the
    // Error message's own debug form, and with neither held the envelope encodes to zero bytes.
    static constexpr std::string_view name = "ResponseEnvelope";
    static constexpr auto fields = std::tuple{oneof<&M::result, 1, 2>("result", {"Response", "Error"})};
};

template <>
struct Schema<helper::snapshot::Response> {
    using M = helper::snapshot::Response;
    // metadata is the only field, at tag 1.
    static constexpr std::string_view name = "Response";
    static constexpr auto fields = std::tuple{field<1, &M::metadata>("metadata")};
};

template <>
struct Schema<helper::snapshot::Error> {
    using M = helper::snapshot::Error;
    // message is the only field, at tag 1.
    static constexpr std::string_view name = "Error";
    static constexpr auto fields = std::tuple{field<1, &M::message>("message")};
};

template <>
struct Schema<helper::snapshot::MediaInfo> {
    using M = helper::snapshot::MediaInfo;
    // Thirteen fields at tags 1 to 13 with no enum or oneof entries, so the debug form prints
    // every value in its member type's own form.
    static constexpr std::string_view name = "MediaInfo";
    static constexpr auto fields = std::tuple{
        field<1, &M::url>("url"),
        field<2, &M::width>("width"),
        field<3, &M::height>("height"),
        field<4, &M::fps>("fps"),
        field<5, &M::duration>("duration"),
        field<6, &M::num_audio_channels>("num_audio_channels"),
        field<7, &M::codec>("codec"),
        field<8, &M::artist>("artist"),
        field<9, &M::title>("title"),
        field<10, &M::rotation>("rotation"),
        field<11, &M::content_type>("content_type"),
        field<12, &M::has_alpha_channel>("has_alpha_channel"),
        field<13, &M::supports_hw_decode>("supports_hw_decode"),
    };
};

// ---------------------------------------------------------------- helper.workspace, client side

template <>
struct Schema<helper::workspace::ClientMessage> {
    using M = helper::workspace::ClientMessage;
    // This oneof has a single member at tag 1. With payload unset the message encodes to zero
    // bytes, decodes back unset, and prints as ClientMessage { payload: None }.
    static constexpr std::string_view name = "ClientMessage";
    static constexpr auto fields = std::tuple{oneof<&M::payload, 1>("payload", {"RequestEnvelope"})};
};

template <>
struct Schema<helper::workspace::RequestEnvelope> {
    using M = helper::workspace::RequestEnvelope;
    // header is at tag 1, then the request tags 2 to 8 cover alternatives 0 to 6: tag 2 selects
    // Start and tag 8 selects Ping. The member names must keep this order.
    static constexpr std::string_view name = "RequestEnvelope";
    static constexpr auto fields = std::tuple{
        field<1, &M::header>("header"),
        oneof<&M::request, 2, 3, 4, 5, 6, 7, 8>(
            "request", {"Start", "ChangeShowDirectory", "AddMediaReference", "DuplicateMediaReference",
                        "ApplyTransformation", "RemoveMediaReferences", "Ping"}),
    };
};

template <>
struct Schema<helper::workspace::Header> {
    using M = helper::workspace::Header;
    // id is the only field, at tag 1.
    static constexpr std::string_view name = "Header";
    static constexpr auto fields = std::tuple{field<1, &M::id>("id")};
};

template <>
struct Schema<helper::workspace::Start> {
    using M = helper::workspace::Start;
    // product_info and show_directory sit at tags 1 and 2.
    static constexpr std::string_view name = "Start";
    static constexpr auto fields = std::tuple{
        field<1, &M::product_info>("product_info"),
        field<2, &M::show_directory>("show_directory"),
    };
};

template <>
struct Schema<helper::workspace::ProductInformation> {
    using M = helper::workspace::ProductInformation;
    // Six fields at tags 1 to 6, written in this order when present.
    static constexpr std::string_view name = "ProductInformation";
    static constexpr auto fields = std::tuple{
        field<1, &M::product_name>("product_name"),
        field<2, &M::major_version>("major_version"),
        field<3, &M::minor_version>("minor_version"),
        field<4, &M::patch_version>("patch_version"),
        field<5, &M::build_number>("build_number"),
        field<6, &M::build_date>("build_date"),
    };
};

template <>
struct Schema<helper::workspace::ChangeShowDirectory> {
    using M = helper::workspace::ChangeShowDirectory;
    // path at tag 1. A ChangeShowDirectory with a default path, held in the request oneof, still
    // encodes as its key and a zero length.
    static constexpr std::string_view name = "ChangeShowDirectory";
    static constexpr auto fields = std::tuple{field<1, &M::path>("path")};
};

template <>
struct Schema<helper::workspace::AddMediaReference> {
    using M = helper::workspace::AddMediaReference;
    static constexpr std::string_view name = "AddMediaReference";
    // uuid and url at tags 1 and 2.
    static constexpr auto fields = std::tuple{field<1, &M::uuid>("uuid"), field<2, &M::url>("url")};
};

template <>
struct Schema<helper::workspace::DuplicateMediaReference> {
    using M = helper::workspace::DuplicateMediaReference;
    // source_uuid and dest_uuid at tags 1 and 2.
    static constexpr std::string_view name = "DuplicateMediaReference";
    static constexpr auto fields =
        std::tuple{field<1, &M::source_uuid>("source_uuid"), field<2, &M::dest_uuid>("dest_uuid")};
};

template <>
struct Schema<helper::workspace::ApplyTransformation> {
    using M = helper::workspace::ApplyTransformation;
    // uuid at tag 1 and transformation at tag 2, each encoded in the form its member type selects.
    static constexpr std::string_view name = "ApplyTransformation";
    static constexpr auto fields =
        std::tuple{field<1, &M::uuid>("uuid"), field<2, &M::transformation>("transformation")};
};

template <>
struct Schema<helper::workspace::RemoveMediaReferences> {
    using M = helper::workspace::RemoveMediaReferences;
    // uuid and purge_asset at tags 1 and 2.
    static constexpr std::string_view name = "RemoveMediaReferences";
    static constexpr auto fields = std::tuple{field<1, &M::uuid>("uuid"), field<2, &M::purge_asset>("purge_asset")};
};

template <>
struct Schema<helper::workspace::Ping> {
    using M = helper::workspace::Ping;
    // id at tag 1.
    static constexpr std::string_view name = "Ping";
    static constexpr auto fields = std::tuple{field<1, &M::id>("id")};
};

// ---------------------------------------------------------------- helper.workspace, server side

template <>
struct Schema<helper::workspace::ServerMessage> {
    using M = helper::workspace::ServerMessage;
    // Tags 1 and 2 select Reply and Notification as alternatives 0 and 1.
    static constexpr std::string_view name = "ServerMessage";
    static constexpr auto fields = std::tuple{oneof<&M::payload, 1, 2>("payload", {"Reply", "Notification"})};
};

template <>
struct Schema<helper::workspace::ReplyEnvelope> {
    using M = helper::workspace::ReplyEnvelope;
    // header at tag 1; result tags 2 and 3 are alternatives 0 and 1, printed as Reply and Error.
    static constexpr std::string_view name = "ReplyEnvelope";
    static constexpr auto fields = std::tuple{
        field<1, &M::header>("header"),
        oneof<&M::result, 2, 3>("result", {"Reply", "Error"}),
    };
};

template <>
struct Schema<helper::workspace::ErrorReply> {
    using M = helper::workspace::ErrorReply;
    // code and message at tags 1 and 2.
    static constexpr std::string_view name = "ErrorReply";
    static constexpr auto fields = std::tuple{field<1, &M::code>("code"), field<2, &M::message>("message")};
};

template <>
struct Schema<helper::workspace::Reply> {
    using M = helper::workspace::Reply;
    static constexpr std::string_view name = "Reply";
    static constexpr auto fields = std::tuple{oneof<&M::kind, 1, 2, 3, 4, 5, 6, 7>(
        "kind", {"Start", "ChangeShowDirectory", "AddMediaReference", "DuplicateMediaReference",
                 "ApplyTransformation", "RemoveMediaReferences", "Ping"})};
};

template <>
struct Schema<helper::workspace::StartReply> {
    using M = helper::workspace::StartReply;
    // references at tag 1.
    static constexpr std::string_view name = "StartReply";
    static constexpr auto fields = std::tuple{field<1, &M::references>("references")};
};

template <>
struct Schema<helper::workspace::ChangeShowDirectoryReply> {
    using M = helper::workspace::ChangeShowDirectoryReply;
    // references at tag 1, the same layout as StartReply.
    static constexpr std::string_view name = "ChangeShowDirectoryReply";
    static constexpr auto fields = std::tuple{field<1, &M::references>("references")};
};

template <>
struct Schema<helper::workspace::AddMediaReferenceReply> {
    // There are no fields: measure gives 0, so a held alternative of this type encodes as its
    // oneof key plus a zero length byte. Decoding skips any field it is sent, and the debug form
    // prints just the name. No alias M is declared because no member is named.
    static constexpr std::string_view name = "AddMediaReferenceReply";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<helper::workspace::DuplicateMediaReferenceReply> {
    // This is the same empty table, printed under its own name.
    static constexpr std::string_view name = "DuplicateMediaReferenceReply";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<helper::workspace::ApplyTransformationReply> {
    // This is the same empty table, printed under its own name.
    static constexpr std::string_view name = "ApplyTransformationReply";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<helper::workspace::RemoveMediaReferencesReply> {
    // This is the same empty table, printed under its own name.
    static constexpr std::string_view name = "RemoveMediaReferencesReply";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<helper::workspace::Pong> {
    using M = helper::workspace::Pong;
    // id at tag 1.
    static constexpr std::string_view name = "Pong";
    static constexpr auto fields = std::tuple{field<1, &M::id>("id")};
};

template <>
struct Schema<helper::workspace::Notification> {
    using M = helper::workspace::Notification;
    // status at tag 1.
    static constexpr std::string_view name = "Notification";
    static constexpr auto fields = std::tuple{field<1, &M::status>("status")};
};

template <>
struct Schema<helper::workspace::ReferenceStatus> {
    using M = helper::workspace::ReferenceStatus;
    // uuid at tag 1; state tags 2 to 5 are alternatives 0 to 3. A key with tag 4 decodes into
    // alternative 2, printed as Scheduled.
    static constexpr std::string_view name = "ReferenceStatus";
    static constexpr auto fields = std::tuple{
        field<1, &M::uuid>("uuid"),
        oneof<&M::state, 2, 3, 4, 5>("state", {"Ready", "Error", "Scheduled", "Removed"}),
    };
};

template <>
struct Schema<helper::workspace::SnapshotReady> {
    using M = helper::workspace::SnapshotReady;
    // media_info and snapshot at tags 1 and 2.
    static constexpr std::string_view name = "SnapshotReady";
    static constexpr auto fields =
        std::tuple{field<1, &M::media_info>("media_info"), field<2, &M::snapshot>("snapshot")};
};

template <>
struct Schema<helper::workspace::SnapshotPath> {
    using M = helper::workspace::SnapshotPath;
    // path at tag 1.
    static constexpr std::string_view name = "SnapshotPath";
    static constexpr auto fields = std::tuple{field<1, &M::path>("path")};
};

template <>
struct Schema<helper::workspace::SnapshotError> {
    using M = helper::workspace::SnapshotError;
    // code at tag 1.
    static constexpr std::string_view name = "SnapshotError";
    static constexpr auto fields = std::tuple{field<1, &M::code>("code")};
};

template <>
struct Schema<helper::workspace::SnapshotScheduled> {
    // This is an empty table. As a held state alternative it still encodes its key and a zero
    // length, which is how the decoder learns that state is set.
    static constexpr std::string_view name = "SnapshotScheduled";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<helper::workspace::ReferenceRemoved> {
    // This is an empty table and, like SnapshotScheduled, is only marked by its oneof key when
    // held.
    static constexpr std::string_view name = "ReferenceRemoved";
    static constexpr auto fields = std::tuple{};
};

}  // namespace proto
