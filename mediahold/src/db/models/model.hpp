#pragma once
// Shared forms of the stored records: time stamps, the snapshot key, snapshot file names, the
// two state enums and the record <-> JSON entry points.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "holdkit/json/codec.hpp"
#include "holdkit/json/error.hpp"
#include "holdkit/json/uuid.hpp"
#include "holdkit/result.hpp"
#include "holdkit/uuid.hpp"

namespace mediahold::db::models {

using holdkit::Uuid;
using Timestamp = std::uint64_t;

// ---- time stamps ----

// Thrown by timestamp_now when the clock reads before 1970; it ends the database thread.
class TimeWentBackwards : public std::runtime_error {
public:
    TimeWentBackwards() : std::runtime_error("Time went backwards") {}
};

using ClockFn = std::chrono::system_clock::time_point (*)();

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction dropped.
Timestamp timestamp_now();

// Replaces the clock that timestamp_now reads (nullptr restores the system clock). For tests.
void set_clock(ClockFn clock);

// ---- enums ----

enum class SnapshotState : std::uint8_t { Scheduled = 0, Finished = 1, Failed = 2 };
enum class MediaType : std::uint8_t { Unknown = 0, Audio = 1, Image = 2, Video = 3 };

std::string_view name_of(SnapshotState state);
std::string_view name_of(MediaType type);
void debug_write(std::string& out, SnapshotState state);
void debug_write(std::string& out, MediaType type);

// ---- snapshot key ----

// Identity of a Snapshot: its asset and its transformation (nil for the default snapshot).
struct SnapshotKey {
    Uuid asset_uuid;
    Uuid transformation_uuid;

    // "<asset>-<transformation>", 73 characters: the id part of the snapshot's database key.
    std::string display() const;

    friend bool operator==(const SnapshotKey&, const SnapshotKey&) = default;
    friend auto operator<=>(const SnapshotKey&, const SnapshotKey&) = default;
};

// (asset, transformation)
void debug_write(std::string& out, const SnapshotKey& key);

// ---- snapshot files ----

// <folder>/<asset>-<transformation or nil>.jpg
std::filesystem::path snapshot_file_path(const std::filesystem::path& folder, const Uuid& asset_key,
                                         const std::optional<Uuid>& transformation_key);

// ---- JSON ----

// A path text: written as it is, refused when it is not valid UTF-8.
struct PathTextCodec {
    static constexpr bool optional = false;
    static void write(holdkit::json::Writer& w, const std::string& path);
    static bool read(holdkit::json::Reader& r, std::string& path) { return r.read_string(path); }
};

// The record's compact JSON text. Only an Asset whose url is not valid UTF-8 fails.
template <class R>
holdkit::Result<std::string, holdkit::json::Error> record_to_json(const R& record);

// One record from a whole JSON text.
template <class R>
holdkit::Result<R, holdkit::json::Error> record_from_json(std::string_view bytes);

}  // namespace mediahold::db::models

template <>
struct holdkit::json::EnumNames<mediahold::db::models::SnapshotState> {
    static constexpr std::array<std::string_view, 3> names = {"Scheduled", "Finished", "Failed"};
};

template <>
struct holdkit::json::EnumNames<mediahold::db::models::MediaType> {
    static constexpr std::array<std::string_view, 4> names = {"Unknown", "Audio", "Image", "Video"};
};

template <>
struct std::hash<mediahold::db::models::SnapshotKey> {
    std::size_t operator()(const mediahold::db::models::SnapshotKey& key) const noexcept {
        const std::size_t a = std::hash<holdkit::Uuid>{}(key.asset_uuid);
        const std::size_t b = std::hash<holdkit::Uuid>{}(key.transformation_uuid);
        return a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
    }
};
