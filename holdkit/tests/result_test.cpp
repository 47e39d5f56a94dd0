/*
 * Tests for holdkit::Result: a value or an Err, truth tests, error access, value_or, moving a
 * move-only value out, the void form built from holdkit::Ok, and map_error turning an int error
 * into text.
 */
#include "holdkit/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {
using holdkit::Err;
using holdkit::Result;

// Zero or a negative gives an Err with text and anything else the int itself, so both ways of
// building a Result are exercised.
Result<int, std::string> parse_positive(int v) {
    if (v <= 0) return Err{std::string("not positive")};
    return v;
}

TEST(Result, HoldsValueOrError) {
    auto good = parse_positive(3);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 3);
    auto bad = parse_positive(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not positive");
    EXPECT_EQ(bad.value_or(7), 7);
}

// Both sides hold std::string, so only the Err wrapper, not the type, decides which side a value
// lands on.
TEST(Result, SameTypeForValueAndErrorStaysApart) {
    Result<std::string, std::string> ok = std::string("value");
    Result<std::string, std::string> err = Err{std::string("error")};
    EXPECT_TRUE(ok.has_value());
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "error");
}

TEST(Result, MoveOnlyValuesAndVoid) {
    Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(4);
    auto taken = std::move(owned).value();
    EXPECT_EQ(*taken, 4);

    Result<void, int> done = holdkit::Ok;
    EXPECT_TRUE(done);
    Result<void, int> failed = Err{2};
    EXPECT_EQ(failed.error(), 2);
    auto mapped = std::move(failed).map_error([](int e) { return std::to_string(e); });
    EXPECT_EQ(mapped.error(), "2");
}
}  // namespace
