/*
 * Tests the JSON and debug forms of the stored Asset, Reference and Snapshot records. Writing
 * always emits every field in a fixed order, with absent values and non-finite floats as null;
 * reading accepts members in any order, ignores unknown members, accepts the positional array form
 * and several uuid spellings, and reports failures with a message and a line number of at least 1.
 * Golden strings pin the exact text, and read_back checks that each record comes back equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/models/asset.hpp"
#include "db/models/reference.hpp"
#include "db/models/snapshot.hpp"
#include "holdkit/debug.hpp"

namespace {

using namespace mediahold::db::models;

const Uuid asset_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid reference_id = *Uuid::parse("0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30");
const Uuid transformation_id = *Uuid::parse("a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6");

Asset new_asset() {
    Asset a;
    a.key = asset_id;
    // Backslashes and multi-byte UTF-8 in the url check escaping; the media fields are left
    // absent.
    a.url = "C:\\Shows\\My Show\\Media\\Assets\\Caf\xc3\xa9 sc\xc3\xa8ne.mov";
    a.date_created = 1700000000;
    a.date_modified = 1700000001;
    a.date_last_accessed = 1700000002;
    return a;
}

Asset full_asset() {
    Asset a = new_asset();
    a.width = 1920;
    a.height = 1080;
    a.fps = 29.97f;
    a.duration = 12.5f;
    a.num_audio_channel = 2;
    a.codec_type = "h264";
    // The embedded quotes and the negative rotation check string escaping and signed numbers.
    a.artist = "Ann \"A\" Artist";
    a.title = "Title";
    a.rotation = -90;
    a.media_type = MediaType::Video;
    a.supports_hw_decode = false;
    a.has_alpha = true;
    return a;
}

template <class R>
R read_back(const std::string& text) {
    // On failure the text and the parse error are reported and a default record is returned, so
    // the test carries on to its other checks.
    auto r = record_from_json<R>(text);
    EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().display());
    return r ? *r : R{};
}

template <class R>
std::string write(const R& record) {
    auto text = record_to_json(record);
    EXPECT_TRUE(text);
    return text ? *text : std::string{};
}

template <class R>
void expect_error(const std::string& text, const std::string& message) {
    auto r = record_from_json<R>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
    EXPECT_GE(r.error().line, 1u);
}

TEST(AssetJson, NewAssetGolden) {
    const std::string text = write(new_asset());
    EXPECT_EQ(text,
              R"({"key":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("url":"C:\\Shows\\My Show\\Media\\Assets\\Caf)" "\xc3\xa9" R"( sc)" "\xc3\xa8" R"(ne.mov",)"
              R"("width":null,"height":null,"fps":null,"duration":null,"num_audio_channel":null,)"
              R"("codec_type":null,"artist":null,"title":null,"rotation":null,"media_type":null,)"
              R"("supports_hw_decode":null,"has_alpha":null,)"
              R"("date_created":1700000000,"date_modified":1700000001,"date_last_accessed":1700000002})");
    EXPECT_EQ(read_back<Asset>(text), new_asset());
}

TEST(AssetJson, FullAssetGolden) {
    const std::string text = write(full_asset());
    // 29.97f is written as 29.97, the shortest digits that read back to the same float.
    EXPECT_EQ(text,
              R"({"key":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("url":"C:\\Shows\\My Show\\Media\\Assets\\Caf)" "\xc3\xa9" R"( sc)" "\xc3\xa8" R"(ne.mov",)"
              R"("width":1920,"height":1080,"fps":29.97,"duration":12.5,"num_audio_channel":2,)"
              R"("codec_type":"h264","artist":"Ann \"A\" Artist","title":"Title","rotation":-90,)"
              R"("media_type":"Video","supports_hw_decode":false,"has_alpha":true,)"
              R"("date_created":1700000000,"date_modified":1700000001,"date_last_accessed":1700000002})");
    EXPECT_EQ(read_back<Asset>(text), full_asset());
}

TEST(AssetJson, NonFiniteFpsIsStoredAsNullAndReadsAbsent) {
    Asset a = full_asset();
    a.fps = std::numeric_limits<float>::quiet_NaN();
    a.duration = std::numeric_limits<float>::infinity();
    const std::string text = write(a);
    // NaN and infinity both become null, so non-finite values do not survive a store and read back
    // as absent.
    EXPECT_NE(text.find(R"("fps":null,"duration":null)"), std::string::npos);
    const Asset back = read_back<Asset>(text);
    EXPECT_EQ(back.fps, std::nullopt);
    EXPECT_EQ(back.duration, std::nullopt);
}

TEST(AssetJson, ExtraMembersAndOtherOrderReadBack) {
    // Members come in another order with an unknown nested member, and the key is in uppercase
    // 32-digit form without hyphens.
    const std::string text =
        R"({"date_last_accessed":3,"extra":{"x":[1,2]},"url":"/a/b.mov","date_modified":2,)"
        R"("key":"67E5504410B1426F9247BB680E5FE0C8","date_created":1,"fps":25})";
    const Asset a = read_back<Asset>(text);
    EXPECT_EQ(a.key, asset_id);
    EXPECT_EQ(a.url, "/a/b.mov");
    EXPECT_EQ(a.fps, 25.0f);
    EXPECT_EQ(a.width, std::nullopt);
    // Writing restores the fixed order and lowercase hyphenated key and drops the unknown member;
    // the 62 characters cover exactly the key and url members.
    const std::string again = write(a);
    EXPECT_EQ(again.find("extra"), std::string::npos);
    EXPECT_EQ(again.substr(0, 62), R"({"key":"67e55044-10b1-426f-9247-bb680e5fe0c8","url":"/a/b.mov")");
}

TEST(AssetJson, UrlThatIsNotUnicodeCannotBeWritten) {
    Asset a = new_asset();
    a.url = "/media/bad\xff.mov";
    auto text = record_to_json(a);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(text.error().line, 0u);
}

TEST(AssetJson, ArrayFormAndLengthError) {
    // The array form lists all 17 fields in the written order, so "Audio" is media_type and the
    // final 9 is date_last_accessed.
    const std::string array =
        R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","/x",1,2,3.5,4,5,"c","a","t",90,"Audio",true,false,7,8,9])";
    const Asset a = read_back<Asset>(array);
    EXPECT_EQ(a.media_type, MediaType::Audio);
    EXPECT_EQ(a.date_last_accessed, 9u);
    // Too short an array names the found and expected lengths, a bare number is a type error, and
    // a three-character key fails uuid parsing.
    expect_error<Asset>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])",
                        "invalid length 1, expected struct Asset with 17 elements");
    expect_error<Asset>("5", "invalid type: integer `5`, expected struct Asset");
    expect_error<Asset>(R"({"key":"abc"})",
                        "UUID parsing failed: invalid length: expected length 32 for simple format, found 3");
}

TEST(ReferenceJson, GoldenDebugAndForms) {
    // The nil transformation uuid is written as the full hyphenated all-zero form.
    const Reference r{reference_id, asset_id, Uuid::nil()};
    const std::string text = write(r);
    EXPECT_EQ(text, R"({"key":"0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30",)"
                    R"("asset_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                    R"("transformation_uuid":"00000000-0000-0000-0000-000000000000"})");
    EXPECT_EQ(read_back<Reference>(text), r);
    EXPECT_EQ(holdkit::debug::to_string(r),
              "Reference { key: 0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30, asset_uuid: 67e55044-10b1-426f-9247-bb680e5fe0c8, "
              "transformation_uuid: 00000000-0000-0000-0000-000000000000 }");

    const Reference from_array = read_back<Reference>(
        R"(["{0B6F1F8E-3C1A-4D55-8F0E-2A7C9D1E4B30}","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",)"
        R"("00000000000000000000000000000000"])");
    EXPECT_EQ(from_array, r);
    expect_error<Reference>(R"(["0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30","67e55044-10b1-426f-9247-bb680e5fe0c8"])",
                            "invalid length 2, expected struct Reference with 3 elements");
    // A missing object member is named in the message, and an empty array is reported as length 0.
    expect_error<Reference>(R"({"key":"0b6f1f8e-3c1a-4d55-8f0e-2a7c9d1e4b30"})", "missing field `asset_uuid`");
    expect_error<Reference>("[]", "invalid length 0, expected struct Reference with 3 elements");
}

Snapshot finished_snapshot() {
    Snapshot s;
    s.asset_uuid = asset_id;
    s.transformation_uuid = transformation_id;
    // Width and height stay absent while url and state are set.
    s.url = "/meta/Thumbnails/x.jpg";
    s.state = SnapshotState::Finished;
    s.num_tries = 2;
    s.date_created = 10;
    s.date_modified = 11;
    s.date_last_accessed = 12;
    return s;
}

TEST(SnapshotJson, GoldenAndDebug) {
    const std::string text = write(finished_snapshot());
    // Snapshot fields come in their own order, with width and height ahead of url, and the state
    // is written as its variant name.
    EXPECT_EQ(text, R"({"asset_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                    R"("transformation_uuid":"a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6",)"
                    R"("width":null,"height":null,"url":"/meta/Thumbnails/x.jpg","state":"Finished","num_tries":2,)"
                    R"("date_created":10,"date_modified":11,"date_last_accessed":12})");
    EXPECT_EQ(read_back<Snapshot>(text), finished_snapshot());
    EXPECT_EQ(holdkit::debug::to_string(finished_snapshot()),
              "Snapshot { asset_uuid: 67e55044-10b1-426f-9247-bb680e5fe0c8, "
              "transformation_uuid: a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6, width: None, height: None, "
              "url: Some(\"/meta/Thumbnails/x.jpg\"), state: Finished, num_tries: 2, date_created: 10, "
              "date_modified: 11, date_last_accessed: 12 }");
}

TEST(SnapshotJson, StatesAndTheirErrors) {
    const std::string head = R"({"asset_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                             R"("transformation_uuid":"00000000-0000-0000-0000-000000000000",)";
    const std::string dates = R"("date_created":1,"date_modified":2,"date_last_accessed":3})";
    // width, height and url may be missing altogether.
    const Snapshot failed = read_back<Snapshot>(head + R"("state":{"Failed":null},"num_tries":3,)" + dates);
    EXPECT_EQ(failed.state, SnapshotState::Failed);
    EXPECT_FALSE(failed.url || failed.width || failed.height);
    // Variant names are case-sensitive, num_tries is required, 256 is out of range for an unsigned
    // 8-bit count, and a numeric state is rejected.
    expect_error<Snapshot>(head + R"("state":"finished","num_tries":0,)" + dates,
                           "unknown variant `finished`, expected one of `Scheduled`, `Finished`, `Failed`");
    expect_error<Snapshot>(head + R"("state":"Scheduled",)" + dates, "missing field `num_tries`");
    expect_error<Snapshot>(head + R"("state":"Scheduled","num_tries":256,)" + dates,
                           "invalid value: integer `256`, expected u8");
    expect_error<Snapshot>(head + R"("state":1,"num_tries":0,)" + dates, "expected value");
    // Snapshot's array form needs 10 elements, and null is rejected as a whole.
    expect_error<Snapshot>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])",
                           "invalid length 1, expected struct Snapshot with 10 elements");
    expect_error<Snapshot>("null", "invalid type: null, expected struct Snapshot");
}

TEST(AssetDebug, FieldsInOrder) {
    // String fields are quoted, with backslashes and quotes escaped, and optionals appear as
    // Some(...) in field order.
    EXPECT_EQ(holdkit::debug::to_string(full_asset()),
              "Asset { key: 67e55044-10b1-426f-9247-bb680e5fe0c8, "
              "url: \"C:\\\\Shows\\\\My Show\\\\Media\\\\Assets\\\\Caf\xc3\xa9 sc\xc3\xa8ne.mov\", "
              "width: Some(1920), height: Some(1080), fps: Some(29.97), duration: Some(12.5), "
              "num_audio_channel: Some(2), codec_type: Some(\"h264\"), artist: Some(\"Ann \\\"A\\\" Artist\"), "
              "title: Some(\"Title\"), rotation: Some(-90), media_type: Some(Video), supports_hw_decode: Some(false), "
              "has_alpha: Some(true), date_created: 1700000000, date_modified: 1700000001, "
              "date_last_accessed: 1700000002 }");
}

// A log line and the stored record show a 32-bit value with the same digits.
TEST(AssetDebug, LargeFloatsShowTheDigitsTheRecordStores) {
    Asset a = full_asset();
    // 123456789.0f is stored as the nearest float, 123456792; both forms print the shortest digits
    // that read back to that float, 123456790.0.
    a.fps = 123456789.0f;
    // 3e10f is likewise printed in full without an exponent and with a trailing .0, identically in
    // the debug and JSON forms.
    a.duration = 3e10f;
    const std::string debug = holdkit::debug::to_string(a);
    EXPECT_NE(debug.find("fps: Some(123456790.0), duration: Some(30000000000.0),"), std::string::npos) << debug;
    auto json = record_to_json(a);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("fps":123456790.0,"duration":30000000000.0,)"), std::string::npos) << *json;
}

}  // namespace
