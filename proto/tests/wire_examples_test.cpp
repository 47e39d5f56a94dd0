// Byte-exact encodings and the decoding (merge) rules, on the examples clients and the media
// generator rely on.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.hpp"

namespace {

using namespace proto_test;
using namespace zq::data;
using helper::snapshot::MediaInfo;
using helper::snapshot::Request;
using helper::snapshot::ResponseEnvelope;
using helper::snapshot::Transformation;
namespace ws = helper::workspace;

// Varint of -1 in a signed 32- or 64-bit field. The value is sign-extended to 64 bits, giving nine
// bytes of seven set bits with the continuation bit, then 0x01 for the top bit.
const Bytes kTenByteMinusOne = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// ---------------------------------------------------------------- effects

TEST(EffectWire, VariableWithoutTypeCarriesOnlyItsTexts) {
    // With the oneof empty, only the two strings are written. Key 0x0A is field 1 and 0x12 is
    // field 2, both length-delimited, each followed by length 1 and the byte.
    EffectVariable v{.name = "n", .description = "d", .type = std::nullopt};
    const Bytes wire = encode(v);
    EXPECT_EQ(wire, bytes({0x0A, 0x01, 'n', 0x12, 0x01, 'd'}));
    auto back = decode<EffectVariable>(wire);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->type.has_value());
    EXPECT_EQ(*back, v);
}

TEST(EffectWire, UuidPresenceSurvivesEvenWhenEmpty) {
    Effect with_empty_uuid;
    // An engaged Uuid with an empty string is still written as field 1 with length 0, and decoding
    // those two bytes engages it again; only an absent uuid leaves no bytes.
    with_empty_uuid.uuid = Uuid{};
    EXPECT_EQ(encode(with_empty_uuid), bytes({0x0A, 0x00}));
    auto back = decode<Effect>(bytes({0x0A, 0x00}));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->uuid.has_value());
    EXPECT_EQ(back->uuid->string, "");

    EXPECT_TRUE(encode(Effect{}).empty());
    auto absent = decode<Effect>({});
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->uuid.has_value());
}

TEST(EffectWire, NegativeZeroIsLeftOutAndNanIsWritten) {
    // -0.0 counts as the default and is left out, so a color whose four channels are all zero of
    // either sign encodes to nothing.
    Color c{.red = -0.0f, .green = 0, .blue = 0, .alpha = 0};
    EXPECT_TRUE(encode(c).empty());
    EffectDouble d{.value = -0.0, .default_value = std::numeric_limits<double>::quiet_NaN()};
    const Bytes wire = encode(d);
    // Only default_value is written, as one key plus eight bytes of double; value decodes back as
    // +0.0, as the signbit check shows.
    ASSERT_EQ(wire.size(), 9u);
    EXPECT_EQ(wire[0], 0x11);  // tag 2, 64-bit
    auto back = decode<EffectDouble>(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, 0.0);
    EXPECT_FALSE(std::signbit(back->value));
    EXPECT_TRUE(std::isnan(back->default_value));

    c.red = std::numeric_limits<float>::quiet_NaN();
    auto color = decode<Color>(encode(c));
    ASSERT_TRUE(color);
    EXPECT_TRUE(std::isnan(color->red));
}

TEST(EffectWire, DirectionsKeepUnknownNumbersAndNegativeOnes) {
    // Numbers outside the named set, negative ones included, are kept as plain numbers. -1 takes
    // the ten-byte form, and 511 (0x1FF) is written as 0xFF then 0x03, low seven bits first.
    EffectDirection d{.direction = -1, .default_direction = 3, .available_directions = 511};
    const Bytes wire = encode(d);
    EXPECT_EQ(wire, concat({bytes({0x08}), kTenByteMinusOne, bytes({0x10, 0x03, 0x18, 0xFF, 0x03})}));
    auto back = decode<EffectDirection>(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
}

TEST(EffectWire, ScalarsKeepLowBitsAndBoolsAnyNonZero) {
    // value as the varint of 4294967297 (2^32 + 1); enabled as 2.
    auto i = decode<EffectInt>(bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}));
    ASSERT_TRUE(i);
    // The first byte carries 1, and 0x10 is shifted by 28 bits; cutting the result to the 32-bit
    // field leaves only the 1.
    EXPECT_EQ(i->value, 1);
    auto e = decode<Effect>(bytes({0x10, 0x02}));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->enabled);
}

TEST(EffectWire, OneofMergesTheSameMemberAndReplacesAnother) {
    // 0x1A is field 3 of EffectVariable, holding an EffectInt with value 5; the next field holds
    // the same member, with its field 3 (0x18, min) set to 1.
    const Bytes int_value5 = len_field(0x1A, bytes({0x08, 0x05}));
    const Bytes int_min1 = len_field(0x1A, bytes({0x18, 0x01}));
    // Two occurrences of the same oneof member merge field by field, so the result has both value
    // 5 and min 1.
    auto merged = decode<EffectVariable>(concat({int_value5, int_min1}));
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->type.has_value());
    EXPECT_EQ(std::get<EffectInt>(*merged->type), (EffectInt{.value = 5, .default_value = 0, .min = 1, .max = 0}));

    // 0x22 is field 4, the EffectFloat member; its body is key 0x0D (field 1, 32-bit) followed by
    // four little-endian float bytes.
    const Bytes float_field = len_field(0x22, bytes({0x0D, 0x00, 0x00, 0x80, 0x3F}));  // value 1.0
    // A different member arriving later discards the EffectInt entirely rather than merging with
    // it.
    auto replaced = decode<EffectVariable>(concat({int_value5, float_field}));
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->type.has_value());
    EXPECT_EQ(std::get<EffectFloat>(*replaced->type), (EffectFloat{.value = 1.0f}));
}

TEST(EffectWire, UnknownFieldIsSkippedAndDropped) {
    // The length-delimited field is stepped over by its length and not kept, so re-encoding yields
    // only the enabled field.
    const Bytes wire = concat({bytes({0x10, 0x01}), len_field(0x42, text_bytes("extra"))});  // tag 8
    auto back = decode<Effect>(wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->enabled);
    EXPECT_EQ(encode(*back), bytes({0x10, 0x01}));
}

TEST(EffectWire, RepeatedVariablesKeepWireOrder) {
    // Three separate field-7 (0x3A) entries each carry one variable with a one-letter name;
    // decoding appends them in wire order, and re-encoding reproduces the exact input.
    const Bytes wire = concat({len_field(0x3A, concat({bytes({0x0A, 0x01, 'a'})})),
                               len_field(0x3A, concat({bytes({0x0A, 0x01, 'b'})})),
                               len_field(0x3A, concat({bytes({0x0A, 0x01, 'c'})}))});
    auto back = decode<Effect>(wire);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->variables.size(), 3u);
    EXPECT_EQ(back->variables[0].name, "a");
    EXPECT_EQ(back->variables[1].name, "b");
    EXPECT_EQ(back->variables[2].name, "c");
    EXPECT_EQ(encode(*back), wire);
}

// ---------------------------------------------------------------- transformation

TEST(TransformationWire, DefaultEncodesToNothing) {
    EXPECT_TRUE(encode(Transformation{}).empty());
    auto back = decode<Transformation>({});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Transformation{});
}

TEST(TransformationWire, EveryFieldUsesItsKey) {
    Transformation t;
    t.effects.push_back(Effect{});
    t.position = 1.0f;
    t.rotation = 1;
    t.width = 1;
    t.height = 1;
    t.insets_top = t.insets_left = t.insets_right = t.insets_bottom = 1.0f;
    t.flip_horizontally = t.flip_vertically = true;
    t.alpha_type = 1;
    t.use_default_native_rotation = true;
    // Every field is set once, so each key appears once in ascending field order; f1 is 1.0f as
    // four little-endian bytes.
    const Bytes f1 = bytes({0x00, 0x00, 0x80, 0x3F});
    // Keys: 0x0A is effects, holding one empty Effect. 0x15, 0x35, 0x3D, 0x45 and 0x4D are fixed32
    // fields 2, 6, 7, 8 and 9. 0x18, 0x20 and 0x28 are varint fields 3 to 5, and 0x50 to 0x68 are
    // varint fields 10 to 13.
    const Bytes expected = concat({bytes({0x0A, 0x00, 0x15}), f1, bytes({0x18, 0x01, 0x20, 0x01, 0x28, 0x01, 0x35}),
                                   f1, bytes({0x3D}), f1, bytes({0x45}), f1, bytes({0x4D}), f1,
                                   bytes({0x50, 0x01, 0x58, 0x01, 0x60, 0x01, 0x68, 0x01})});
    EXPECT_EQ(encode(t), expected);
    auto back = decode<Transformation>(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
}

TEST(TransformationWire, NegativeRotationTakesTenBytes) {
    Transformation t;
    t.rotation = -90;
    const Bytes wire = encode(t);
    // The int32 -90 is sign-extended to 64 bits before varint encoding. The first byte carries 128
    // - 90 = 38 with the continuation bit (0xA6), followed by eight 0xFF bytes and a final 0x01.
    EXPECT_EQ(wire, bytes({0x18, 0xA6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    auto back = decode<Transformation>(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rotation, -90);
}

TEST(TransformationWire, UnknownAlphaTypeSurvives) {
    Transformation t;
    t.alpha_type = 7;
    // 0x60 is field 12 as a varint; the number 7 stays as written through decode and re-encode.
    EXPECT_EQ(encode(t), bytes({0x60, 0x07}));
    auto back = decode<Transformation>(bytes({0x60, 0x07}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->alpha_type, 7);
    EXPECT_EQ(encode(*back), bytes({0x60, 0x07}));
}

TEST(TransformationWire, ScalarRules) {
    // width as the varint of 4294967301 (2^32 + 5) keeps the low 32 bits.
    auto width = decode<Transformation>(bytes({0x20, 0x85, 0x80, 0x80, 0x80, 0x10}));
    ASSERT_TRUE(width);
    EXPECT_EQ(width->width, 5u);

    Transformation t;
    t.position = -0.0f;
    // -0.0 is left out as a default while NaN is written, so NaN survives the round trip.
    EXPECT_TRUE(encode(t).empty());
    t.position = std::numeric_limits<float>::quiet_NaN();
    auto nan = decode<Transformation>(encode(t));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->position));

    // Two positions: 1.0 then 2.0; the last one wins.
    auto twice = decode<Transformation>(bytes({0x15, 0x00, 0x00, 0x80, 0x3F, 0x15, 0x00, 0x00, 0x00, 0x40}));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->position, 2.0f);
}

TEST(TransformationWire, EffectsInWireOrderAndOneBadEffectFailsAll) {
    // Each effect is field 1 (0x0A) of Transformation carrying Effect field 3 (0x1A), a one-byte
    // name.
    const Bytes a = len_field(0x0A, bytes({0x1A, 0x01, 'a'}));
    const Bytes b = len_field(0x0A, bytes({0x1A, 0x01, 'b'}));
    const Bytes c = len_field(0x0A, bytes({0x1A, 0x01, 'c'}));
    auto three = decode<Transformation>(concat({a, b, c}));
    ASSERT_TRUE(three);
    ASSERT_EQ(three->effects.size(), 3u);
    EXPECT_EQ(three->effects[0].name, "a");
    EXPECT_EQ(three->effects[2].name, "c");

    // Only the name byte differs from the good effects, 0xFF instead of a letter, and that one
    // effect makes the whole decode fail rather than yielding the other two.
    const Bytes bad = len_field(0x0A, bytes({0x1A, 0x01, 0xFF}));
    EXPECT_FALSE(decode<Transformation>(concat({a, bad, c})));
}

TEST(TransformationWire, UnknownTagIsSkippedAndDropped) {
    // The unknown varint is read past and dropped, so re-encoding keeps only rotation.
    auto back = decode<Transformation>(bytes({0x70, 0x05, 0x18, 0x01}));  // tag 14, then rotation 1
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rotation, 1);
    EXPECT_EQ(encode(*back), bytes({0x18, 0x01}));
}

// ---------------------------------------------------------------- media generator

TEST(SnapshotWire, RequestEncodings) {
    // An absent transformation writes nothing, while an engaged default one is written as field 3
    // (0x1A) with length 0.
    EXPECT_TRUE(helper::snapshot::encode_snapshot_request(Request{}).empty());
    Request with_default;
    with_default.transformation = Transformation{};
    EXPECT_EQ(helper::snapshot::encode_snapshot_request(with_default), bytes({0x1A, 0x00}));

    Request full{.input = "in.mov", .output = "out.jpg", .transformation = Transformation{.rotation = 90}};
    const Bytes wire = helper::snapshot::encode_snapshot_request(full);
    // Inside the transformation, 0x18 0x5A is rotation 90; the two strings use keys 0x0A and 0x12.
    EXPECT_EQ(wire, concat({len_field(0x0A, text_bytes("in.mov")), len_field(0x12, text_bytes("out.jpg")),
                            bytes({0x1A, 0x02, 0x18, 0x5A})}));
    auto back = helper::snapshot::decode_snapshot_request(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
}

TEST(SnapshotWire, EnvelopeMembersAreWrittenEvenWhenEmpty) {
    ResponseEnvelope response{.result = helper::snapshot::Response{}};
    ResponseEnvelope error{.result = helper::snapshot::Error{}};
    // Each oneof member is written even with an empty body: the response as field 1 (0x0A 0x00)
    // and the error as field 2 (0x12 0x00). An envelope with no result writes nothing.
    EXPECT_EQ(helper::snapshot::encode_response_envelope(response), bytes({0x0A, 0x00}));
    EXPECT_EQ(helper::snapshot::encode_response_envelope(error), bytes({0x12, 0x00}));
    EXPECT_TRUE(helper::snapshot::encode_response_envelope(ResponseEnvelope{}).empty());

    auto r = helper::snapshot::decode_response_envelope(bytes({0x0A, 0x00}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, response);
    auto e = helper::snapshot::decode_response_envelope(bytes({0x12, 0x00}));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, error);
    auto none = helper::snapshot::decode_response_envelope({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->result.has_value());
}

TEST(SnapshotWire, LaterResultMemberReplacesEarlierOne) {
    // An empty response is followed by an error whose field 1 holds "bad"; the later member
    // replaces the earlier one rather than merging with it.
    auto e = helper::snapshot::decode_response_envelope(
        concat({bytes({0x0A, 0x00}), len_field(0x12, len_field(0x0A, text_bytes("bad")))}));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (ResponseEnvelope{.result = helper::snapshot::Error{"bad"}}));
}

TEST(SnapshotWire, MediaInfoRoundTripsSignedFields) {
    MediaInfo info{.url = "C:\\media\\a.mov", .width = 1920, .height = 1080, .fps = 25.0f, .duration = 12.5f,
                   .num_audio_channels = 2, .codec = "h264", .artist = "someone", .title = "a title",
                   .rotation = -90, .content_type = 3, .has_alpha_channel = true, .supports_hw_decode = true};
    ResponseEnvelope envelope{.result = helper::snapshot::Response{info}};
    // The negative rotation and the other numbers and texts must come back unchanged through
    // encode_response_envelope and decode_response_envelope.
    auto back = helper::snapshot::decode_response_envelope(helper::snapshot::encode_response_envelope(envelope));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, envelope);
}

TEST(SnapshotWire, IllFormedMediaTextsAreRepairedOnTheWay) {
    MediaInfo info;
    info.url = "ok";
    // Each ill-formed sequence becomes the replacement character EF BF BD rather than failing the
    // decode, unlike the effect name above. The two-byte truncated sequence becomes one mark,
    // while the three-byte surrogate form becomes three, one per byte.
    info.codec = "h\xFF" "264";
    info.artist = "caf\xC3";            // cut-off sequence at the end
    info.title = "\xE2\x82 x \xED\xA0\x80";  // truncated euro sign, then an encoded surrogate
    ResponseEnvelope envelope{.result = helper::snapshot::Response{info}};
    auto back = helper::snapshot::decode_response_envelope(helper::snapshot::encode_response_envelope(envelope));
    ASSERT_TRUE(back) << back.error().display();
    const MediaInfo& got = *std::get<helper::snapshot::Response>(*back->result).metadata;
    EXPECT_EQ(got.url, "ok");
    EXPECT_EQ(got.codec, "h\xEF\xBF\xBD" "264");
    EXPECT_EQ(got.artist, "caf\xEF\xBF\xBD");
    EXPECT_EQ(got.title, "\xEF\xBF\xBD x \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

    // Error messages are repaired the same way: the lone 0x80 becomes one replacement mark.
    ResponseEnvelope error{.result = helper::snapshot::Error{"bad \x80"}};
    auto e = helper::snapshot::decode_response_envelope(helper::snapshot::encode_response_envelope(error));
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<helper::snapshot::Error>(*e->result).message, "bad \xEF\xBF\xBD");
}

// ---------------------------------------------------------------- client requests

const ws::RequestEnvelope& envelope_of(const ws::ClientMessage& m) {
    // Callers must hold a payload that is a RequestEnvelope; std::get throws bad_variant_access on
    // any other alternative.
    return std::get<ws::RequestEnvelope>(*m.payload);
}

TEST(ClientWire, EmptyPayloadAndEmptyEnvelope) {
    // Empty input leaves payload unset, while field 1 with length 0 engages it with a default
    // RequestEnvelope.
    auto none = ws::decode_client_message({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->payload.has_value());

    auto empty = ws::decode_client_message(bytes({0x0A, 0x00}));
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->payload.has_value());
    EXPECT_EQ(envelope_of(*empty), ws::RequestEnvelope{});
}

TEST(ClientWire, LastRequestMemberWins) {
    // 0x22 is field 4, an add request with two strings, and 0x42 is field 8, a ping whose id field
    // is 7; the later ping replaces the add.
    const Bytes add = len_field(0x22, concat({len_field(0x0A, text_bytes("u")), len_field(0x12, text_bytes("x"))}));
    const Bytes ping = len_field(0x42, bytes({0x08, 0x07}));
    auto m = ws::decode_client_message(len_field(0x0A, concat({add, ping})));
    ASSERT_TRUE(m);
    EXPECT_EQ(envelope_of(*m).request, ws::RequestEnvelope::Request{ws::Ping{7}});
}

TEST(ClientWire, TwoStartsMergeIntoOne) {
    // Both starts are field 2 (0x12). The first sets only the product name inside product_info and
    // the second only show_directory; as the same member they merge, so both survive.
    const Bytes start1 = len_field(0x12, len_field(0x0A, len_field(0x0A, text_bytes("app"))));
    const Bytes start2 = len_field(0x12, len_field(0x12, text_bytes("/show")));
    auto m = ws::decode_client_message(len_field(0x0A, concat({start1, start2})));
    ASSERT_TRUE(m);
    const auto& start = std::get<ws::Start>(*envelope_of(*m).request);
    EXPECT_EQ(start.show_directory, "/show");
    ASSERT_TRUE(start.product_info.has_value());
    EXPECT_EQ(start.product_info->product_name, "app");
}

TEST(ClientWire, RemoveListsUuidsInWireOrder) {
    // Field 1 (0x0A) repeats once per uuid, and 0x10 0x01 sets purge_asset; the list keeps the
    // three uuids in wire order.
    const Bytes remove = len_field(0x3A, concat({len_field(0x0A, text_bytes("a")), len_field(0x0A, text_bytes("b")),
                                                 len_field(0x0A, text_bytes("c")), bytes({0x10, 0x01})}));
    auto m = ws::decode_client_message(len_field(0x0A, remove));
    ASSERT_TRUE(m);
    const auto& r = std::get<ws::RemoveMediaReferences>(*envelope_of(*m).request);
    EXPECT_EQ(r.uuid, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(r.purge_asset);
}

TEST(ClientWire, PingIdKeepsLow32BitsAsSigned) {
    for (const Bytes& varint : {kTenByteMinusOne, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})}) {
        // The ping body is key 0x08 plus the varint, so its length is the varint size plus one: 11
        // for the ten-byte form, 6 for the five-byte form of 2^32 - 1. Both have all 32 low bits
        // set and read as -1.
        const Bytes ping = concat({bytes({0x42, static_cast<int>(varint.size() + 1), 0x08}), varint});
        auto m = ws::decode_client_message(len_field(0x0A, ping));
        ASSERT_TRUE(m);
        EXPECT_EQ(std::get<ws::Ping>(*envelope_of(*m).request).id, -1);
    }
}

TEST(ClientWire, BuildDateKeepsTheWholeVarint) {
    // Wraps the varint as field 6 (0x30) of the product information, inside a start inside an
    // envelope, then reads build_date back.
    auto decode_date = [](const Bytes& varint) {
        const Bytes info = concat({bytes({0x30}), varint});
        const Bytes start = len_field(0x12, len_field(0x0A, info));
        auto m = ws::decode_client_message(len_field(0x0A, start));
        EXPECT_TRUE(m);
        return std::get<ws::Start>(*envelope_of(*m).request).product_info->build_date;
    };
    // The five bytes give 0, 98, 79, 42 and 6 in 7-bit groups: 6·2^28 + 42·2^21 + 79·2^14 + 98·2^7
    // = 1700000000.
    EXPECT_EQ(decode_date(bytes({0x80, 0xE2, 0xCF, 0xAA, 0x06})), 1700000000);
    EXPECT_EQ(decode_date(kTenByteMinusOne), -1);  // the largest 64-bit varint
}

TEST(ClientWire, UnknownEnvelopeFieldIsSkipped) {
    // The envelope holds header field 1 with id "1", an unknown varint field 9 (0x48) that is
    // skipped, and an empty ping (0x42 0x00) that decodes to Ping{}.
    const Bytes env = concat({len_field(0x0A, len_field(0x0A, text_bytes("1"))), bytes({0x48, 0x01}),
                              len_field(0x42, bytes({}))});
    auto m = ws::decode_client_message(len_field(0x0A, env));
    ASSERT_TRUE(m);
    EXPECT_EQ(envelope_of(*m).header, ws::Header{"1"});
    EXPECT_EQ(envelope_of(*m).request, ws::RequestEnvelope::Request{ws::Ping{}});
}

TEST(ClientWire, TestEncoderRoundTripsEveryRequest) {
    Transformation t;
    t.effects.push_back(Effect{.uuid = Uuid{"e"}, .enabled = true, .name = "blur"});
    const std::vector<ws::RequestEnvelope::Request> requests = {
        ws::Start{.product_info = ws::ProductInformation{.product_name = "p", .build_date = 5}, .show_directory = "/s"},
        ws::ChangeShowDirectory{"/t"},
        ws::AddMediaReference{"u", "file.mov"},
        ws::DuplicateMediaReference{"a", "b"},
        ws::ApplyTransformation{"u", t},
        ws::RemoveMediaReferences{{"x", ""}, true},
        ws::Ping{-3},
    };
    for (const auto& request : requests) {
        // encode_request wraps each request with header id "id"; decoding must give back every
        // alternative, including an empty uuid string and a negative ping id.
        auto m = ws::decode_client_message(proto::testing::encode_request("id", request));
        ASSERT_TRUE(m);
        EXPECT_EQ(envelope_of(*m).header, ws::Header{"id"});
        EXPECT_EQ(envelope_of(*m).request, request);
    }
}

// ---------------------------------------------------------------- server replies

ws::ServerMessage reply(std::string id, ws::ReplyEnvelope::Result result) {
    // Builds a server message whose payload is a reply envelope carrying the given header id and
    // result.
    return {.payload = ws::ReplyEnvelope{.header = ws::Header{std::move(id)}, .result = std::move(result)}};
}

// A reply of the given kind with an empty header id.
ws::ServerMessage reply_kind(ws::Reply::Kind kind) { return reply("", ws::Reply{std::move(kind)}); }

const std::string kUuid = "0e4f3d2a-8c1b-4a55-9f00-123456789abc";

TEST(ServerWire, AddReplyIsElevenBytes) {
    // Payload field 1 with length 9 holds header 0x0A 0x03 with id "7" (0x37), then reply field 2
    // of length 2, which holds the add reply as field 3 with an empty body; 2 + 9 = 11 bytes.
    EXPECT_EQ(ws::encode_server_message(reply("7", ws::Reply{ws::AddMediaReferenceReply{}})),
              bytes({0x0A, 0x09, 0x0A, 0x03, 0x0A, 0x01, 0x37, 0x12, 0x02, 0x1A, 0x00}));
}

TEST(ServerWire, ErrorReplyCodes) {
    // An empty header id still writes the header as 0x0A 0x00. The error is field 3 (0x1A), and
    // code 500 (0x1F4) encodes as 0xF4 0x03.
    EXPECT_EQ(ws::encode_server_message(reply("", ws::ErrorReply{.code = 500})),
              bytes({0x0A, 0x07, 0x0A, 0x00, 0x1A, 0x03, 0x08, 0xF4, 0x03}));
    // Code -1 takes ten bytes, so the error body is 1 + 10 + 3 = 14 (0x0E) and the payload 2 + 2 +
    // 14 = 18 (0x12).
    EXPECT_EQ(ws::encode_server_message(reply("", ws::ErrorReply{.code = -1, .message = "x"})),
              concat({bytes({0x0A, 0x12, 0x0A, 0x00, 0x1A, 0x0E, 0x08}), kTenByteMinusOne,
                      bytes({0x12, 0x01, 'x'})}));
}

TEST(ServerWire, EveryReplyKindUsesItsKey) {
    struct Case {
        ws::Reply::Kind kind;
        Bytes reply_bytes;
    };
    // Each reply kind is a member of Reply with keys 0x0A through 0x3A, field numbers 1 to 7, all
    // length-delimited with empty bodies. Pong{-1} carries key 0x08 and the ten-byte -1, for a
    // length of 11 (0x0B).
    const Case cases[] = {
        {ws::StartReply{}, bytes({0x0A, 0x00})},
        {ws::ChangeShowDirectoryReply{}, bytes({0x12, 0x00})},
        {ws::AddMediaReferenceReply{}, bytes({0x1A, 0x00})},
        {ws::DuplicateMediaReferenceReply{}, bytes({0x22, 0x00})},
        {ws::ApplyTransformationReply{}, bytes({0x2A, 0x00})},
        {ws::RemoveMediaReferencesReply{}, bytes({0x32, 0x00})},
        {ws::Pong{0}, bytes({0x3A, 0x00})},
        {ws::Pong{-1}, concat({bytes({0x3A, 0x0B, 0x08}), kTenByteMinusOne})},
    };
    for (const auto& c : cases) {
        // Each case is wrapped as reply field 2 of an envelope with an empty header, then as
        // payload field 1.
        const Bytes envelope = concat({bytes({0x0A, 0x00}), len_field(0x12, c.reply_bytes)});
        EXPECT_EQ(ws::encode_server_message(reply_kind(c.kind)), len_field(0x0A, envelope));
    }
}

TEST(ServerWire, StatusStates) {
    // Encodes one status notification, checks that it decodes back equal, and returns the bytes
    // inside the status message. Stripping four bytes assumes both outer lengths fit in one byte,
    // that is, under 128.
    auto status_bytes = [](ws::ReferenceStatus::State state) {
        ws::ServerMessage m{.payload = ws::Notification{ws::ReferenceStatus{kUuid, std::move(state)}}};
        const Bytes wire = ws::encode_server_message(m);
        auto back = proto::testing::decode_server_message(wire);
        EXPECT_TRUE(back);
        if (back) {
            EXPECT_EQ(*back, m);
        }
        // ServerMessage.notification, Notification.status: strip the two outer keys and lengths.
        return Bytes(wire.begin() + 4, wire.end());
    };
    // The uuid field is key 0x0A with length 0x24, the 36 characters of kUuid.
    const Bytes uuid_field = concat({bytes({0x0A, 0x24}), text_bytes(kUuid)});
    // Scheduled is field 4 (0x22) and removed is field 5 (0x2A). Error is field 3, with code 501
    // written as 0xF5 0x03. Ready is field 2, and its engaged media_info or snapshot is written
    // even when empty.
    EXPECT_EQ(status_bytes(ws::SnapshotScheduled{}), concat({uuid_field, bytes({0x22, 0x00})}));
    EXPECT_EQ(status_bytes(ws::ReferenceRemoved{}), concat({uuid_field, bytes({0x2A, 0x00})}));
    EXPECT_EQ(status_bytes(ws::SnapshotError{501}), concat({uuid_field, bytes({0x1A, 0x03, 0x08, 0xF5, 0x03})}));
    EXPECT_EQ(status_bytes(ws::SnapshotReady{.media_info = MediaInfo{}, .snapshot = std::nullopt}),
              concat({uuid_field, bytes({0x12, 0x02, 0x0A, 0x00})}));
    EXPECT_EQ(status_bytes(ws::SnapshotReady{.media_info = std::nullopt, .snapshot = ws::SnapshotPath{"p"}}),
              concat({uuid_field, bytes({0x12, 0x05, 0x12, 0x03, 0x0A, 0x01, 'p'})}));
}

TEST(ServerWire, StartReplyListsEveryStatus) {
    ws::StartReply start;
    for (int i = 0; i < 3; ++i) start.references.push_back(ws::ReferenceStatus{kUuid, ws::SnapshotScheduled{}});
    const ws::ServerMessage m = reply("h", ws::Reply{start});
    const Bytes wire = ws::encode_server_message(m);
    // Each status: key, length 40, uuid field (38), scheduled (2). Reply holds 126 bytes of them, so the
    // lengths of the Reply and of the outer ones take two bytes.
    const std::size_t statuses = 3 * (2 + 40);
    const std::size_t reply_body = 1 + 1 + statuses;
    const std::size_t envelope_body = 5 + 1 + 2 + reply_body;
    // With 3 · 42 = 126 status bytes, the reply body is 128, the envelope 5 + 1 + 2 + 128 = 136,
    // and the message 1 + 2 + 136 = 139 bytes.
    EXPECT_EQ(wire.size(), 1 + 2 + envelope_body);
    auto back = proto::testing::decode_server_message(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

}  // namespace
