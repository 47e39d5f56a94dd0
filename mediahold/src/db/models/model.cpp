/*
 * Implements the shared record helpers: time stamps from a replaceable clock, names for the two
 * enums, the snapshot key's text and file path, and the path codec. The only shared state is
 * injected_clock. set_clock stores to it with release ordering and timestamp_now loads it with
 * acquire ordering, so a clock installed on one thread is seen by reads on another.
 */
#include "db/models/model.hpp"

#include <atomic>

namespace mediahold::db::models {
namespace {

// nullptr means the system clock. It is held in an atomic so a test can swap the clock while other
// threads read time stamps.
std::atomic<ClockFn> injected_clock{nullptr};

}  // namespace

Timestamp timestamp_now() {
    const ClockFn clock = injected_clock.load(std::memory_order_acquire);
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    // A negative count means a time before 1970. Throwing here keeps it from wrapping into a huge
    // unsigned Timestamp.
    if (since_epoch.count() < 0) throw TimeWentBackwards();
    // The count is non-negative here, so duration_cast truncation drops the fraction: 1.9 s gives
    // 1.
    return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void set_clock(ClockFn clock) { injected_clock.store(clock, std::memory_order_release); }

std::string_view name_of(SnapshotState state) {
    const auto& names = holdkit::json::EnumNames<SnapshotState>::names;
    // A value with no name, such as one cast from a stored byte 7, shows as "?" and is not read
    // out of range.
    const auto i = static_cast<std::size_t>(state);
    return i < names.size() ? names[i] : std::string_view{"?"};
}

std::string_view name_of(MediaType type) {
    const auto& names = holdkit::json::EnumNames<MediaType>::names;
    const auto i = static_cast<std::size_t>(type);
    return i < names.size() ? names[i] : std::string_view{"?"};
}

void debug_write(std::string& out, SnapshotState state) { out += name_of(state); }
void debug_write(std::string& out, MediaType type) { out += name_of(type); }

std::string SnapshotKey::display() const {
    // The buffer starts as all dashes. Each uuid writes its text_length characters, and the single
    // byte between them stays '-', which is the separator.
    std::string out(2 * Uuid::text_length + 1, '-');
    asset_uuid.write_to(out.data());
    transformation_uuid.write_to(out.data() + Uuid::text_length + 1);
    return out;
}

void debug_write(std::string& out, const SnapshotKey& key) {
    out += '(';
    holdkit::debug_write(out, key.asset_uuid);
    out += ", ";
    holdkit::debug_write(out, key.transformation_uuid);
    out += ')';
}

std::filesystem::path snapshot_file_path(const std::filesystem::path& folder, const Uuid& asset_key,
                                         const std::optional<Uuid>& transformation_key) {
    // A missing transformation becomes nil, so the default snapshot's file name matches its
    // SnapshotKey text.
    const SnapshotKey key{asset_key, transformation_key.value_or(Uuid::nil())};
    // operator/ adds a separator only when the folder does not already end with one.
    return folder / (key.display() + ".jpg");
}

void PathTextCodec::write(holdkit::json::Writer& w, const std::string& path) {
    // Invalid UTF-8 is reported through the writer's fail. This is the failure case that
    // record_to_json documents for Asset urls.
    if (!holdkit::json::is_valid_utf8(path)) w.fail("path contains invalid UTF-8 characters");
    w.string(path);
}

}  // namespace mediahold::db::models
