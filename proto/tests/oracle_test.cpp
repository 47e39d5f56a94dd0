// Random values of every top-level message against libprotobuf's generated code from the same
// .proto files: our bytes equal libprotobuf's, and each side decodes what the other encodes to
// the same value.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "helper_snapshot.pb.h"
#include "helper_workspace.pb.h"
#include "oracle_bridge.hpp"
#include "test_support.hpp"
#include "zq_data.pb.h"

namespace {

using namespace proto_test;
namespace ws = helper::workspace;

// Produces random values of any schema message by filling every schema field; the fixed seed makes
// each run draw the same sequence, so a failure repeats.
class RandomValues {
public:
    explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

    template <class M>
    M message() {
        M m{};
        std::apply([&](const auto&... f) { (fill(m, f), ...); }, proto::Schema<M>::fields);
        return m;
    }

private:
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
    // Uniform in [0, n - 1]; every caller passes an n of at least 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    // Half the time returns an edge value; 300 is in the list because it needs a two-byte varint
    // (0xAC 0x02). Otherwise two 32-bit draws make 64 random bits, which are cut to T's width.
    template <class T>
    T integer() {
        const T special[] = {0, 1, static_cast<T>(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             static_cast<T>(300)};
        if (coin()) return special[below(std::size(special))];
        return static_cast<T>((std::uint64_t{rng_()} << 32) | rng_());
    }

    template <class F>
    F floating() {
        using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
        const F special[] = {0, 1, F(-2.25), F(0.1), std::numeric_limits<F>::infinity(),
                             -std::numeric_limits<F>::infinity(), std::numeric_limits<F>::quiet_NaN(),
                             std::numeric_limits<F>::denorm_min(), std::numeric_limits<F>::max()};
        if (coin()) return special[below(std::size(special))];
        // Any bit pattern of F's width, so payload NaNs, infinities and subnormals come up
        // alongside ordinary values.
        const Bits bits = static_cast<Bits>((std::uint64_t{rng_()} << 32) | rng_());
        const F value = std::bit_cast<F>(bits);
        // libprotobuf writes -0.0 where we leave it out, as zero.
        return value == 0 ? F(0) : value;
    }

    std::string text() {
        // The NUL piece is built with an explicit length of 1, because a view of the literal alone
        // would stop at the NUL and be empty.
        static const std::string_view pieces[] = {"a", "Z", "/", "\\", " ", "\"", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80", "\xef\xbf\xbd", std::string_view("\0", 1)};
        std::string out;
        // One draw in three gives an empty string. Otherwise the string gets 0 to 11 pieces, so
        // empty text can also come from the second draw.
        const std::size_t n = below(3) == 0 ? 0 : below(12);
        for (std::size_t i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
        return out;
    }

    template <class T>
    void value(T& v) {
        // bool is tested before is_integral because bool is itself an integral type.
        if constexpr (std::is_same_v<T, bool>) {
            v = coin();
        } else if constexpr (std::is_integral_v<T>) {
            v = integer<T>();
        } else if constexpr (std::is_floating_point_v<T>) {
            v = floating<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            v = text();
        } else if constexpr (proto::codec::is_optional<T>::value) {
            // An optional member gets a random nested message half the time and stays empty
            // otherwise; vectors get 0 to 3 elements.
            if (coin()) v = message<typename T::value_type>();
        } else if constexpr (proto::codec::is_vector<T>::value) {
            v.resize(below(4));
            for (auto& item : v) value(item);
        } else {
            v = message<T>();
        }
    }

    template <class M, std::uint32_t Tag, auto Member>
    void fill(M& m, const proto::schema::Field<Tag, Member>&) {
        value(m.*Member);
    }

    template <class M, auto Member, std::uint32_t... Tags>
    void fill(M& m, const proto::schema::Oneof<Member, Tags...>&) {
        using V = typename proto::schema::Oneof<Member, Tags...>::Value;
        // One extra slot stands for no member: with two tags, a pick of 2 leaves the oneof empty,
        // so each member and emptiness are equally likely.
        const std::size_t pick = below(sizeof...(Tags) + 1);
        if (pick == sizeof...(Tags)) return;
        // The fold stops at the index equal to pick and stores a random message of that
        // alternative through in_place_index.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((pick == I ? (m.*Member = V(std::in_place_index<I>, message<std::variant_alternative_t<I, V>>()),
                                 true)
                              : false) ||
                   ...);
        }(std::make_index_sequence<sizeof...(Tags)>{});
    }

    std::mt19937 rng_;
};

// Empty typed fixture; TYPED_TEST_SUITE runs each test below once for every type in TopLevel.
template <class M>
class OracleRoundTrip : public ::testing::Test {};

using TopLevel = ::testing::Types<ws::ClientMessage, ws::ServerMessage, helper::snapshot::Request,
                                  helper::snapshot::ResponseEnvelope, helper::snapshot::Transformation,
                                  zq::data::Effect>;
TYPED_TEST_SUITE(OracleRoundTrip, TopLevel);

constexpr int kRounds = 300;

TYPED_TEST(OracleRoundTrip, OurBytesEqualTheirsAndTheyReadOurValue) {
    RandomValues random(1234);
    for (int i = 0; i < kRounds; ++i) {
        const TypeParam value = random.message<TypeParam>();
        const Bytes ours = encode(value);

        auto theirs = oracle_bridge::new_message<TypeParam>();
        oracle_bridge::to_oracle(value, *theirs);
        std::string their_bytes;
        ASSERT_TRUE(theirs->SerializeToString(&their_bytes));
        // Byte equality needs both encoders to write fields in the same order and to leave out the
        // same default values; debug(value) names the failing input.
        ASSERT_EQ(ours, text_bytes(their_bytes)) << debug(value);

        auto parsed = oracle_bridge::new_message<TypeParam>();
        // libprotobuf then parses our bytes, and from_oracle copies its view back into a plain
        // value for comparison.
        ASSERT_TRUE(parsed->ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << debug(value);
        TypeParam back{};
        oracle_bridge::from_oracle(*parsed, back);
        // The debug form tells every value apart (floats in shortest round-trip digits); NaN equals NaN.
        ASSERT_EQ(debug(back), debug(value));
    }
}

// Runs the reverse direction with its own seed: libprotobuf encodes each value and our decoder
// must recover it.
TYPED_TEST(OracleRoundTrip, WeReadTheirBytesAsTheValueTheyEncoded) {
    RandomValues random(98765);
    for (int i = 0; i < kRounds; ++i) {
        const TypeParam value = random.message<TypeParam>();
        auto theirs = oracle_bridge::new_message<TypeParam>();
        oracle_bridge::to_oracle(value, *theirs);
        std::string their_bytes;
        ASSERT_TRUE(theirs->SerializeToString(&their_bytes));

        auto decoded = decode<TypeParam>(text_bytes(their_bytes));
        ASSERT_TRUE(decoded) << decoded.error().display();
        ASSERT_EQ(debug(*decoded), debug(value));
    }
}

TEST(OracleRoundTrip, NegativeZeroFromLibprotobufReadsAsZero) {
    oracle::helper::snapshot::Transformation t;
    // Generated code writes the -0.0 position, which our encoder would leave out, so the wire is
    // not empty.
    t.set_position(-0.0f);
    const std::string wire = t.SerializeAsString();
    ASSERT_FALSE(wire.empty());
    auto decoded = decode<helper::snapshot::Transformation>(text_bytes(wire));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->position, 0.0f);
    // A decoded zero is left out on re-encoding like any default, so the bytes come back empty.
    EXPECT_TRUE(encode(*decoded).empty());
}

}  // namespace
