/*
 * Tests timestamps and snapshot identity in the models. timestamp_now reads a replaceable clock,
 * set with set_clock and cleared with nullptr, and truncates to whole seconds; a reading before
 * the epoch throws TimeWentBackwards. Snapshot keys pair an asset and a transformation uuid, and
 * the same pair names the thumbnail file and is the key of a newly created Snapshot.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "db/models/model.hpp"
#include "db/models/snapshot.hpp"
#include "holdkit/debug.hpp"

namespace {

using namespace mediahold::db::models;

const Uuid asset_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid transformation_id = *Uuid::parse("a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6");

std::chrono::system_clock::time_point before_1970() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(-1));
}
std::chrono::system_clock::time_point fixed_time() {
    // 1'700'000'000 seconds plus 999 ms, so truncation gives 1'700'000'000 while rounding would
    // give one second more.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999));
}

// Clears the clock override in its destructor, so a failed assertion or thrown fault cannot leave
// the fixed clock in place for later tests.
struct ClockGuard {
    explicit ClockGuard(ClockFn clock) { set_clock(clock); }
    ~ClockGuard() { set_clock(nullptr); }
};

TEST(Timestamp, WholeSecondsSinceTheEpoch) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const Timestamp now = timestamp_now();
    EXPECT_GE(now, static_cast<Timestamp>(before));
    // The result must lie between the earlier reading and five seconds after it, allowing for the
    // time the test itself takes.
    EXPECT_LE(now, static_cast<Timestamp>(before) + 5);

    ClockGuard guard(fixed_time);
    EXPECT_EQ(timestamp_now(), 1'700'000'000u);  // the fraction is dropped
}

TEST(Timestamp, ClockBefore1970IsAFault) {
    ClockGuard guard(before_1970);
    try {
        (void)timestamp_now();
        FAIL() << "no fault";
    } catch (const TimeWentBackwards& fault) {
        EXPECT_STREQ(fault.what(), "Time went backwards");
    }
    // Snapshot::create reads the same clock, so the fault surfaces through it as well.
    EXPECT_THROW((void)Snapshot::create(SnapshotKey{asset_id, Uuid::nil()}), TimeWentBackwards);
}

TEST(SnapshotKeyForms, DisplayAndDebug) {
    const SnapshotKey default_key{asset_id, Uuid::nil()};
    EXPECT_EQ(default_key.display(), "67e55044-10b1-426f-9247-bb680e5fe0c8-00000000-0000-0000-0000-000000000000");
    // Two 36-character uuids joined by one hyphen give 36 + 1 + 36 = 73 characters.
    EXPECT_EQ(default_key.display().size(), 73u);
    EXPECT_EQ(holdkit::debug::to_string(default_key),
              "(67e55044-10b1-426f-9247-bb680e5fe0c8, 00000000-0000-0000-0000-000000000000)");
    const SnapshotKey other{asset_id, transformation_id};
    EXPECT_NE(default_key, other);
    EXPECT_NE(std::hash<SnapshotKey>{}(default_key), std::hash<SnapshotKey>{}(other));
}

TEST(SnapshotFiles, NamedByAssetAndTransformation) {
    const auto plain = snapshot_file_path("/meta/Thumbnails", asset_id, std::nullopt);
    EXPECT_EQ(plain.string(),
              "/meta/Thumbnails/67e55044-10b1-426f-9247-bb680e5fe0c8-00000000-0000-0000-0000-000000000000.jpg");
    // The 73-character key text plus ".jpg" gives 77; a trailing slash on the folder does not add
    // a second separator, and an absent transformation is written as the nil uuid.
    EXPECT_EQ(plain.filename().string().size(), 77u);
    const auto transformed = snapshot_file_path("/meta/Thumbnails/", asset_id, transformation_id);
    EXPECT_EQ(transformed.string(),
              "/meta/Thumbnails/67e55044-10b1-426f-9247-bb680e5fe0c8-a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6.jpg");
}

TEST(SnapshotCreation, ScheduledWithOneClockReading) {
    ClockGuard guard(fixed_time);
    const Snapshot s = Snapshot::create(SnapshotKey{asset_id, transformation_id});
    EXPECT_EQ(s.asset_uuid, asset_id);
    EXPECT_EQ(s.transformation_uuid, transformation_id);
    EXPECT_EQ(s.state, SnapshotState::Scheduled);
    EXPECT_EQ(s.num_tries, 0);
    // A new snapshot starts with no url, width or height and zero tries, and its three dates come
    // from one clock reading.
    EXPECT_FALSE(s.url || s.width || s.height);
    EXPECT_EQ(s.date_created, 1'700'000'000u);
    EXPECT_EQ(s.date_modified, s.date_created);
    EXPECT_EQ(s.date_last_accessed, s.date_created);
    EXPECT_EQ(s.key(), (SnapshotKey{asset_id, transformation_id}));
}

}  // namespace
