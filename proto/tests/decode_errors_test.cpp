// Decode failures: the error text names every field the failure passed through, innermost first.

#include <gtest/gtest.h>

#include "holdkit/debug.hpp"
#include "test_support.hpp"

namespace {

using namespace proto_test;
namespace ws = helper::workspace;
using helper::snapshot::Request;
using helper::snapshot::Transformation;

// Every displayed error begins with this prefix, as DecodeError::display writes it.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// This returns "decoded" on success, so a single string comparison checks either outcome.
std::string client_error(const Bytes& payload) {
    auto m = ws::decode_client_message(payload);
    if (m) return "decoded";
    return m.error().display();
}

template <class M>
std::string error_of(const Bytes& payload) {
    // This works like client_error for any message type, through the test decode helper.
    auto m = decode<M>(payload);
    if (m) return "decoded";
    return m.error().display();
}

TEST(DecodeErrors, WrongWireTypeDeepInsideAClientPacket) {
    // EffectInt.value arrives length-delimited inside the first variable of the first effect.
    const Bytes effect_int = len_field(0x0A, bytes({}));
    const Bytes variable = len_field(0x1A, effect_int);
    const Bytes effect = len_field(0x3A, variable);
    const Bytes transformation = len_field(0x0A, effect);
    const Bytes apply = len_field(0x12, transformation);
    // Each key byte is field << 3 | wire type. So 0x0A is field 1, 0x32 is field 6 and 0x3A is
    // field 7, all length-delimited, while EffectInt.value wants a varint.
    const Bytes payload = len_field(0x0A, len_field(0x32, apply));
    // The path has seven entries, innermost field first, each written as Message.field.
    EXPECT_EQ(client_error(payload),
              std::string(kPrefix) +
                  "EffectInt.value: EffectVariable.r#type: Effect.variables: Transformation.effects: "
                  "ApplyTransformation.transformation: RequestEnvelope.request: ClientMessage.payload: "
                  "invalid wire type: LengthDelimited (expected Varint)");
}

TEST(DecodeErrors, FieldEntriesAndDescriptions) {
    // Each case decodes as it is built, so got already holds either "decoded" or the full display
    // text.
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    // Worked keys: 0x18 is field 3 as a varint, 0x0D is field 1 as 32-bit, 0x0B is field 1 as a
    // start group, and 0x54 is field 10 as an end group. The key 80 80 80 80 10 decodes to 2^32,
    // which is too wide for a key. A lone 0x80 has its continuation bit set with nothing after it.
    // After nine bytes, 63 bits are taken, so a tenth byte of 02 goes past 64 bits.
    const Case cases[] = {
        {"name as varint in an Effect", error_of<zq::data::Effect>(bytes({0x18, 0x01})),
         "Effect.name: invalid wire type: Varint (expected LengthDelimited)"},
        {"insets_left as varint", error_of<Transformation>(bytes({0x38, 0x01})),
         "Transformation.insets_left: invalid wire type: Varint (expected ThirtyTwoBit)"},
        {"a double as 32-bit", error_of<zq::data::EffectDouble>(bytes({0x0D, 0, 0, 0, 0})),
         "EffectDouble.value: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
        {"a message as a start group", error_of<zq::data::EffectColor>(bytes({0x0B, 0x0C})),
         "EffectColor.color: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"a bool as an end group", error_of<Transformation>(bytes({0x54})),
         "Transformation.flip_horizontally: invalid wire type: EndGroup (expected Varint)"},
        {"repeated string as 64-bit", error_of<ws::RemoveMediaReferences>(bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0})),
         "RemoveMediaReferences.uuid: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
        {"Ping id length-delimited",
         client_error(len_field(0x0A, len_field(0x42, bytes({0x0A, 0x00})))),
         "Ping.id: RequestEnvelope.request: ClientMessage.payload: invalid wire type: LengthDelimited (expected "
         "Varint)"},
        {"header id not UTF-8", client_error(len_field(0x0A, len_field(0x0A, bytes({0x0A, 0x01, 0xC0})))),
         "Header.id: RequestEnvelope.header: ClientMessage.payload: invalid string value: data is not UTF-8 "
         "encoded"},
        {"input not UTF-8", error_of<Request>(bytes({0x0A, 0x02, 0xED, 0xA0})),
         "Request.input: invalid string value: data is not UTF-8 encoded"},
        {"fps as varint in a reply",
         [] {
             // 0x20 is field 4 as a varint, where MediaInfo.fps expects a 32-bit value.
             auto r = helper::snapshot::decode_response_envelope(len_field(0x0A, len_field(0x0A, bytes({0x20, 0x01}))));
             return r ? std::string("decoded") : r.error().display();
         }(),
         "MediaInfo.fps: Response.metadata: ResponseEnvelope.result: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
        {"tag 0 at the top", client_error(bytes({0x00})), "invalid tag value: 0"},
        {"wire type 7 at the top", client_error(bytes({0x07})), "invalid wire type value: 7"},
        {"wire type 6 inside a header", client_error(len_field(0x0A, len_field(0x0A, bytes({0x0E})))),
         "RequestEnvelope.header: ClientMessage.payload: invalid wire type value: 6"},
        {"key above 32 bits", client_error(bytes({0x80, 0x80, 0x80, 0x80, 0x10})), "invalid key value: 4294967296"},
        {"key cut off", client_error(bytes({0x80})), "invalid varint"},
        {"varint of eleven bytes",
         error_of<ws::Ping>(bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})),
         "Ping.id: invalid varint"},
        {"varint beyond 64 bits",
         error_of<ws::Ping>(bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02})),
         "Ping.id: invalid varint"},
        {"float cut off", error_of<Transformation>(bytes({0x15, 0x00, 0x00, 0x80})),
         "Transformation.position: buffer underflow"},
        {"string past the input", client_error(len_field(0x0A, len_field(0x0A, bytes({0x0A, 0x05, 'a'})))),
         "Header.id: RequestEnvelope.header: ClientMessage.payload: buffer underflow"},
        {"string past its parent",
         client_error(concat({bytes({0x0A, 0x06, 0x0A, 0x02, 0x0A, 0x03, 'a', 'b', 'c'})})),
         "RequestEnvelope.header: ClientMessage.payload: delimited length exceeded"},
        {"message length past the input", client_error(bytes({0x0A, 0x05, 0x0A, 0x00})),
         "ClientMessage.payload: buffer underflow"},
        {"unknown fixed field past the input", client_error(bytes({0x4D, 0x00, 0x00})), "buffer underflow"},
        {"unknown length past the input", client_error(bytes({0x4A, 0x03, 'a'})), "buffer underflow"},
        {"end group without a group", client_error(bytes({0x4C})), "unexpected end group tag"},
        {"group closed by another tag", client_error(bytes({0x4B, 0x08, 0x01, 0x54})), "unexpected end group tag"},
        {"group never closed", client_error(bytes({0x4B, 0x08, 0x01})), "invalid varint"},
    };
    // Unknown field 9 (keys 0x4A to 0x4D) is skipped, not rejected, but it still fails when its
    // bytes run past the input or its group closes on a different tag. An unclosed group runs out
    // while reading the next key, which gives "invalid varint".
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, std::string(kPrefix) + c.expected) << c.what;
    }
}

// Builds depth start-group keys for unknown field 9, then the same number of end-group keys, so
// the groups nest depth deep and all close.
Bytes nested_groups(int depth) {
    Bytes out;
    for (int i = 0; i < depth; ++i) out.push_back(0x4B);  // tag 9, start group
    for (int i = 0; i < depth; ++i) out.push_back(0x4C);  // tag 9, end group
    return out;
}

TEST(DecodeErrors, NestingBudgetOfOneHundred) {
    // The top level skips with the full budget; each group level inside takes one more.
    EXPECT_EQ(client_error(nested_groups(100)), "decoded");
    // The error raised while skipping at the top level carries no field path.
    EXPECT_EQ(client_error(nested_groups(101)), std::string(kPrefix) + "recursion limit reached");

    // Inside the envelope two levels are already spent.
    const Bytes inside = len_field(0x0A, nested_groups(99));
    EXPECT_EQ(client_error(inside), "decoded");
    // One group fewer fits inside the envelope than at the top, and the failure names the payload
    // field it happened within.
    EXPECT_EQ(client_error(len_field(0x0A, nested_groups(100))), std::string(kPrefix) + "ClientMessage.payload: recursion limit reached");
}

TEST(DecodeErrors, NoPartialValueOnFailure) {
    // A valid header followed by a broken field: the whole packet fails.
    const Bytes env = concat({len_field(0x0A, len_field(0x0A, text_bytes("1"))), bytes({0x42, 0x02, 0x08})});
    // A well-formed header earlier in the packet does not make the decode succeed.
    EXPECT_FALSE(ws::decode_client_message(len_field(0x0A, env)));
}

TEST(DecodeErrors, DebugFormListsDescriptionAndStack) {
    auto m = ws::decode_client_message(len_field(0x0A, len_field(0x42, bytes({0x0A, 0x00}))));
    ASSERT_FALSE(m);
    // The debug form quotes each string and lists the stack as (message, field) pairs, innermost
    // first, instead of display's dotted path.
    EXPECT_EQ(holdkit::debug::to_string(m.error()),
              "DecodeError { description: \"invalid wire type: LengthDelimited (expected Varint)\", stack: "
              "[(\"Ping\", \"id\"), (\"RequestEnvelope\", \"request\"), (\"ClientMessage\", \"payload\")] }");
}

}  // namespace
