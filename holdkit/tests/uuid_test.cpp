/*
 * Tests for holdkit::Uuid. parse accepts the plain 32-digit, hyphenated, braced and urn:uuid:
 * forms in any letter case, and to_string always gives the lowercase hyphenated form. Each refusal
 * has a fixed display text. new_v4 gives distinct version-4 ids, and nil and ordering follow the
 * stored bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "holdkit/debug.hpp"
#include "holdkit/uuid.hpp"

namespace {

using holdkit::Uuid;

constexpr const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Each form is the same id as canonical; the last one mixes case inside one group, so case is
// judged per character and not per text.
TEST(Uuid, AcceptsEveryTextFormInEitherCase) {
    const char* forms[] = {
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-Bb680e5fe0c8",
    };
    for (const char* text : forms) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text << ": " << id.error().display();
        EXPECT_EQ(id->to_string(), canonical) << text;
    }
}

TEST(Uuid, RefusesWithTheParserTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Text without hyphens gets a length error for the simple format. Character positions count
    // bytes from 1 and include any prefix: after the nine-byte urn:uuid: prefix, the 36th
    // character sits at 45, and the two-byte é after 35 characters is reported at 36. Group
    // indexes count from 0, with lengths 8-4-4-4-12. A brace with no closing brace is reported as
    // a bad character at 1.
    const Case cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
        {"67e5504410b1426f9247bb680e5fe0cg",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 32"},
        {"F9168C5E-CEB2-4faa-B6BF-329BF39FA1E41",
         "invalid group length in group 4: expected 12, found 13"},
        {"F9168C5E-CEB2-4faa-B6BF-329BF39FA1E",
         "invalid group length in group 4: expected 12, found 11"},
        {"F9168C5E-CEB2-4faa-B6BF329BF39FA1E4", "invalid group count: expected 5, found 4"},
        {"F9168C5E-CEB2-4faa-B6B-F329BF39FA1E4", "invalid group length in group 3: expected 4, found 3"},
        {"F9168C5-ECEB2-4faa-B6BF-329BF39FA1E4", "invalid group length in group 0: expected 8, found 7"},
        {"{F9168C5E-CEB2-4faa-B6BF-329BF39FA1E4", 
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{` at 1"},
        {"{F9168C5E-CEB2-4faa9B6BF-329BF39FA1E4}", "invalid group count: expected 5, found 4"},
        {"urn:uuid:F9168C5E-CEB2-4faa-B6BF-329BF39FA1Ex",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 45"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found "
         "`\xc3\xa9` at 36"},
        {"not a uuid",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
        {"\xff", "failed to parse a UUID"},
    };
    // ASSERT stops at the first text that parses, since its error() could not be read.
    for (const auto& c : cases) {
        auto id = Uuid::parse(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_EQ(id.error().display(), c.error) << c.text;
    }
}

TEST(Uuid, NewOnesAreRandomVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid id = Uuid::new_v4();
        const std::string text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group, the version digit.
        EXPECT_EQ(text[14], '4');
        // Index 19 starts the fourth group. Its top two bits are the variant, 10 in binary, so
        // that digit can only be 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
        EXPECT_EQ(text, holdkit::debug::to_string(id));
        seen.insert(text);
    }
    // 100 distinct texts in the set means no id repeated among the 100 drawn.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, NilAndOrdering) {
    EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_FALSE(Uuid::new_v4().is_nil());
    const Uuid a = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
    const Uuid b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
    // Comparison runs over bytes from the first: the second-to-last byte is 00 in a and 01 in b,
    // so a < b even though a's last byte 0xff is the larger.
    EXPECT_LT(a, b);  // byte order is text order
    EXPECT_LT(a.to_string(), b.to_string());
}

}  // namespace
