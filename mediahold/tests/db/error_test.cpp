/*
 * Checks that check_utf8 reports the first malformed byte sequence, and that every DbError variant
 * prints the expected display and debug texts. Each test walks a table of cases and compares the
 * output with literal strings. Uuids come from text and are always printed in lower case. Quoted
 * messages inside RocksDB and serialize errors are escaped the same way in both display and debug.
 */
#include "db/error.hpp"

#include "holdkit/debug.hpp"

#include <gtest/gtest.h>

namespace mediahold::db {
namespace {

// Every literal passed here is a well-formed uuid, so value() on the parse result is expected to
// hold a Uuid.
holdkit::Uuid uuid(std::string_view text) { return holdkit::Uuid::parse(text).value(); }

// error is nullopt for valid input; otherwise valid_up_to counts the good bytes before the fault,
// and error_len is the length of the bad sequence, or nullopt when the input ends inside a
// character.
struct Utf8Case {
    std::string bytes;
    std::optional<Utf8Error> error;
};

// A worked case: "\xF0\x9F\x98(" gives {0, 3}, because three bytes of a four-byte character are
// read before '(' breaks it, and nothing before them was valid.
TEST(Utf8Check, FindsTheFirstFaultLikeTheStandardDecoders) {
    const Utf8Case cases[] = {
        {"", std::nullopt},
        {"mediahold::db::models::asset::Asset:x", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
        {"abc\x80", Utf8Error{3, 1}},                              // lone continuation byte
        {"ab\xC3", Utf8Error{2, std::nullopt}},                    // ends inside a character
        {"ab\xE2\x82", Utf8Error{2, std::nullopt}},
        {"a\xC3(", Utf8Error{1, 1}},
        {"\xE2\x82(", Utf8Error{0, 2}},
        {"\xF0\x9F\x98(", Utf8Error{0, 3}},
        {"\xC0\x80", Utf8Error{0, 1}},      // overlong
        {"\xE0\x80\x80", Utf8Error{0, 1}},  // overlong
        {"\xED\xA0\x80", Utf8Error{0, 1}},  // surrogate
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}},  // beyond U+10FFFF
        {"\xF5", Utf8Error{0, 1}},
        {"\xFF", Utf8Error{0, 1}},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        // Streaming the debug form of the bytes names the failing case in readable form, since the
        // raw bytes may not print.
        EXPECT_EQ(check_utf8(c.bytes), c.error) << holdkit::debug::to_string(c.bytes);
    }
}

// Each variant is checked three ways: display, the variant's debug, and the generic holdkit debug
// printer.
TEST(DbErrorText, DisplayAndDebugOfEveryVariant) {
    const auto a = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
    const auto t = uuid("a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8");
    // A default-constructed Uuid prints as all zeros, as the Reference and SnapshotKey cases
    // expect.
    const auto nil = holdkit::Uuid{};
    struct Case {
        DbError error;
        std::string display;
        std::string debug;
    };
    // The error_len of None shows up as a different display sentence: "incomplete utf-8 byte
    // sequence" in place of "sequence of N bytes".
    const Case cases[] = {
        {DbError::rocksdb("IO error: C:\\db\\LOCK: \"busy\""),
         R"(Database error Error { message: "IO error: C:\\db\\LOCK: \"busy\"" })",
         R"(RocksDB(Error { message: "IO error: C:\\db\\LOCK: \"busy\"" }))"},
        {db_error::InvalidKey{Utf8Error{3, 1}}, "Can't deserealize key invalid utf-8 sequence of 1 bytes from index 3",
         "InvalidKey(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
        {db_error::InvalidKey{Utf8Error{5, std::nullopt}},
         "Can't deserealize key incomplete utf-8 byte sequence from index 5",
         "InvalidKey(Utf8Error { valid_up_to: 5, error_len: None })"},
        {DbError::serialize(SerializeError{"expected value", 1, 12}),
         R"(Serialization error Error("expected value", line: 1, column: 12))",
         R"(Serialize(Error("expected value", line: 1, column: 12)))"},
        {DbError::serialize(SerializeError{"path contains invalid UTF-8 characters", 0, 0}),
         R"(Serialization error Error("path contains invalid UTF-8 characters", line: 0, column: 0))",
         R"(Serialize(Error("path contains invalid UTF-8 characters", line: 0, column: 0)))"},
        {db_error::AssetMissing{a}, "Asset missing: 67e55044-10b1-426f-9247-bb680e5fe0c8",
         "AssetMissing(67e55044-10b1-426f-9247-bb680e5fe0c8)"},
        {db_error::ReferenceAlreadyExists{models::Reference{t, a, nil}},
         "Reference with the specified ID already exists: Reference { key: a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8, "
         "asset_uuid: 67e55044-10b1-426f-9247-bb680e5fe0c8, transformation_uuid: 00000000-0000-0000-0000-000000000000 }",
         "ReferenceAlreadyExists(Reference { key: a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8, "
         "asset_uuid: 67e55044-10b1-426f-9247-bb680e5fe0c8, transformation_uuid: 00000000-0000-0000-0000-000000000000 })"},
        // A uuid the client sent in capitals still shows in lower case.
        {db_error::SourceReferenceMissing{uuid("67E55044-10B1-426F-9247-BB680E5FE0C8")},
         "Source reference missing: 67e55044-10b1-426f-9247-bb680e5fe0c8",
         "SourceReferenceMissing(67e55044-10b1-426f-9247-bb680e5fe0c8)"},
        {db_error::SourceSnapshotMissing{t}, "Source snapshot missing: a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8",
         "SourceSnapshotMissing(a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8)"},
        {db_error::SnapshotNotFound{models::SnapshotKey{a, nil}},
         "Snapshot missing: (67e55044-10b1-426f-9247-bb680e5fe0c8, 00000000-0000-0000-0000-000000000000)",
         "SnapshotNotFound((67e55044-10b1-426f-9247-bb680e5fe0c8, 00000000-0000-0000-0000-000000000000))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // The generic printer must give exactly the variant's debug text, so any DbError debugged
        // through holdkit reads the same.
        EXPECT_EQ(holdkit::debug::to_string(c.error), c.debug);
    }
}

// Texts inside database errors escape control characters only; NUL shows as \u{0}, and spaces, marks
// and format characters that log texts escape stay as they are.
TEST(DbErrorText, QuotedTextsEscapeOnlyControlCharacters) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // An invalid byte is replaced rather than escaped, while valid non-control characters pass
    // through untouched.
    const Case cases[] = {
        {std::string("nul\0end", 7), R"("nul\u{0}end")"},
        {"bell\x07 del\x7f c1\xc2\x85", R"("bell\u{7} del\u{7f} c1\u{85}")"},
        {"tab\tcr\rlf\n \"q\" back\\", R"("tab\tcr\rlf\n \"q\" back\\")"},
        {"nb\xc2\xa0sp e\xcc\x81 zw\xe2\x80\x8bsp soft\xc2\xadhyphen",
         "\"nb\xc2\xa0sp e\xcc\x81 zw\xe2\x80\x8bsp soft\xc2\xadhyphen\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        // The same quoted text must appear in all four renderings, so the escaping is shared and
        // not specific to one variant or format.
        EXPECT_EQ(DbError::rocksdb(c.text).display(), "Database error Error { message: " + c.quoted + " }");
        EXPECT_EQ(DbError::rocksdb(c.text).debug(), "RocksDB(Error { message: " + c.quoted + " })");
        // The line and column follow the quoted message unchanged; for example, 2 and 7 give ",
        // line: 2, column: 7".
        EXPECT_EQ(DbError::serialize(SerializeError{c.text, 2, 7}).display(),
                  "Serialization error Error(" + c.quoted + ", line: 2, column: 7)");
        EXPECT_EQ(DbError::serialize(SerializeError{c.text, 2, 7}).debug(),
                  "Serialize(Error(" + c.quoted + ", line: 2, column: 7))");
    }
}

}  // namespace
}  // namespace mediahold::db
