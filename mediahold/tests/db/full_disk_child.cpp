// The child process of the full-disk tests:
// `full_disk_child <writes|settle|manifest|creation|refused|refused-state> <folder>`
// mounts a small file system over the folder (or, where none can be mounted, lowers its file-size
// limit, for the scenarios a limit can show; refused-state finds one mounted), runs one scenario
// there and exits with the step that went wrong, or with a Done step. A process of its own and
// started afresh: RocksDB's background threads are not copied by a fork, so a forked test process
// would wait forever for its first flush.

#include "db/gateway.hpp"
#include "db/manifest.hpp"
#include "db/rocks_log.hpp"
#include "db/service.hpp"
#include "full_disk_support.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

namespace mediahold::db {
namespace {

using holdkit::Uuid;
using models::Asset;
namespace fs = std::filesystem;
using namespace full_disk;

constexpr std::size_t kFilesystemSize = 1024 * 1024;
constexpr std::size_t kSettleFilesystemSize = 4 * 1024 * 1024;  // room for a write buffer that a settle flushes
constexpr std::size_t kFillerSize = 704 * 1024;   // freed again later: more than the database needs to reopen
constexpr rlim_t kFileSizeLimit = 64 * 1024;       // the stand-in where no file system can be mounted
constexpr std::size_t kManifestFilesystemSize = 32 * 1024 * 1024;
// Below the 4 MiB RocksDB reserves for a new MANIFEST.
constexpr std::size_t kFreeAtCreation = 2300 * 1024 / kPage;
constexpr int kMaxBursts = 60;
// A flush's edit names its table file's first and last keys: well over this many bytes.
constexpr std::uintmax_t kFlushEditSize = 160;
// A new database takes a few pages before its CURRENT: each count up to this one is tried.
constexpr std::size_t kMostPagesLeftAtCreation = 6;
// Every write while writes are held back tries the reopen: these scenarios show what each finds.
constexpr ReopenSpacing kEveryWriteReopens{ReopenBackoff::Clock::duration::zero(),
                                           ReopenBackoff::Clock::duration::zero()};

std::set<Uuid> keys_of(const std::vector<Asset>& assets) {
    std::set<Uuid> keys;
    for (const auto& a : assets) keys.insert(a.key);
    return keys;
}

// Asset keys in counting order: every burst of kBurst shares its prefixes the same way, so each
// burst's table file has the same size.
Uuid counted_key(std::uint32_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}

std::vector<fs::path> files_ending(const fs::path& folder, std::string_view suffix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
    }
    return found;
}

std::vector<fs::path> files_starting(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    }
    return found;
}

fs::path current_manifest(const fs::path& db_path) {
    std::ifstream current(db_path / "CURRENT");
    std::string name;
    std::getline(current, name);
    return db_path / name;
}

std::string current_manifest_bytes(const fs::path& db_path) {
    std::ifstream in(current_manifest(db_path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How many table files the MANIFEST keeps in level 0.
std::size_t level0_tables(const fs::path& db_path) {
    manifest::Summary edits;
    rocks_log::read_records(current_manifest_bytes(db_path),
                            [&](std::string_view record) { return manifest::apply_edit(record, edits); });
    return static_cast<std::size_t>(
        std::count_if(edits.tables.begin(), edits.tables.end(), [](const auto& table) { return table.second == 0; }));
}

// Whether a table file of `size` bytes is there that no edit of the MANIFEST names: one written in
// full for an edit that found no room.
bool table_outside_the_edits(const fs::path& db_path, std::uintmax_t size) {
    manifest::Summary edits;
    rocks_log::read_records(current_manifest_bytes(db_path),
                            [&](std::string_view record) { return manifest::apply_edit(record, edits); });
    for (const auto& table : files_ending(db_path, ".sst")) {
        const std::string number = table.filename().string();
        if (fs::file_size(table) == size && !edits.tables.contains(std::stoull(number))) return true;
    }
    return false;
}

// Space is free again: the next write goes through (reopening the database first), and after a
// reopen every acknowledged record is there. Exits with `done`, or with the step that went wrong.
[[noreturn]] void write_again_and_check(std::optional<DbService>& service, const fs::path& db_path,
                                        std::set<Uuid>& acknowledged, Step done) {
    const Asset last = big_asset(Uuid::new_v4());
    if (!service->gateway().put_record(last) || service->gateway().writes_held()) ::_exit(WriteAfterSpaceFreed);
    acknowledged.insert(last.key);
    service.reset();
    auto reopened = DbGateway::open_database(db_path);
    if (!reopened) ::_exit(ReopenedAfterward);
    auto assets = reopened->list_records(scan::AllAssets{});
    if (!assets || keys_of(*assets) != acknowledged) ::_exit(SomethingLost);
    ::_exit(done);
}

// The child: fills the database until a write fails, reads and writes on, frees space and checks that
// every acknowledged record is still there. Its exit code is the step that went wrong, or Done.
[[noreturn]] void run_writes_child(const fs::path& folder) {
    const bool mounted = mount_small_filesystem(folder, kFilesystemSize);
    const fs::path filler = folder / "filler";
    if (mounted) {
        std::ofstream(filler, std::ios::binary) << std::string(kFillerSize, 'f');
        if (fs::file_size(filler) != kFillerSize) ::_exit(Opened);
    }
    const fs::path db_path = folder / "Database";
    auto gateway = DbGateway::open_database(db_path);
    if (!gateway) ::_exit(Opened);
    std::optional<DbService> service(std::in_place, std::move(*gateway));
    service->gateway().set_reopen_spacing(kEveryWriteReopens);
    if (!mounted) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft limits only: the hard one stays, so that the limit can be raised again.
        const rlimit limit{kFileSizeLimit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(Opened);
    }

    std::set<Uuid> acknowledged;
    std::optional<DbError> failure;
    for (int i = 0; i < 10'000 && !failure; ++i) {
        const Asset asset = big_asset(Uuid::new_v4());
        auto put = service->gateway().put_record(asset);
        if (put) {
            acknowledged.insert(asset.key);
        } else {
            failure = std::move(put).error();
        }
    }
    if (!failure) ::_exit(NeverFull);
    const std::string refused = mounted ? "No space left on device" : "File too large";
    if (!failure->is<db_error::RocksDB>() || failure->display().find(refused) == std::string::npos)
        ::_exit(FailureText);

    if (!mounted) {
        // A fresh log would fit under the limit again: as on a full disk, nothing may fit now.
        const rlimit nothing_fits{1, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &nothing_fits) != 0) ::_exit(Opened);
    }

    // Reads still answer; their touches are not written while writes are held back.
    for (int i = 0; i < 3; ++i) {
        auto assets = service->all_assets();
        if (!assets || keys_of(*assets) != acknowledged) ::_exit(ReadWhileHeld);
        auto by_url = service->assets_by_url(big_asset(*acknowledged.begin()).url);
        if (!by_url || by_url->size() != 1) ::_exit(ReadWhileHeld);
    }
    const Uuid reference = Uuid::new_v4();
    for (int i = 0; i < 3; ++i) {
        auto added = service->add_reference(reference, "/show/Media/Assets/new.mov");
        if (added || !added.error().is<db_error::RocksDB>() ||
            added.error().display().find(refused) == std::string::npos || !service->gateway().writes_held())
            ::_exit(WriteWhileHeld);
    }

    // Each of those writes tried a reopen: none may leave a file behind.
    if (!files_starting(db_path, "LOG.old").empty()) ::_exit(WriteWhileHeld);

    if (mounted) {
        fs::remove(filler);
    } else {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) ::_exit(WriteAfterSpaceFreed);
    }
    auto added = service->add_reference(reference, "/show/Media/Assets/new.mov");
    if (!added || service->gateway().writes_held()) ::_exit(WriteAfterSpaceFreed);
    acknowledged.insert(added->asset.key);

    service.reset();
    auto reopened = DbGateway::open_database(db_path);
    if (!reopened) ::_exit(ReopenedAfterward);
    auto assets = reopened->list_records(scan::AllAssets{});
    auto references = reopened->list_records(scan::AllReferences{});
    if (!assets || keys_of(*assets) != acknowledged || !references || references->size() != 1 ||
        !(references->front().key == reference))
        ::_exit(SomethingLost);
    ::_exit(mounted ? DoneOnSmallFilesystem : DoneUnderFileSizeLimit);
}

// The child: fills a write buffer past what a settle flushes, leaves no room for the table file, and
// settles. The failed flush holds writes back like a failed write; reads answer; once space is free
// the next write reopens and nothing acknowledged is lost.
[[noreturn]] void run_settle_child(const fs::path& folder) {
    const bool mounted = mount_small_filesystem(folder, kSettleFilesystemSize);
    const fs::path db_path = folder / "Database";
    auto gateway = DbGateway::open_database(db_path);
    if (!gateway) ::_exit(Opened);
    std::optional<DbService> service(std::in_place, std::move(*gateway));
    std::set<Uuid> acknowledged;
    for (int i = 0; i < 400; ++i) {
        const Asset asset = big_asset(Uuid::new_v4());
        if (!service->gateway().put_record(asset)) ::_exit(Opened);
        acknowledged.insert(asset.key);
    }
    const fs::path filler = folder / "filler";
    if (mounted) {
        if (!fill_leaving(filler, 0)) ::_exit(Opened);
    } else {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kFileSizeLimit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(Opened);
    }

    service->gateway().settle();
    if (!service->gateway().writes_held()) ::_exit(NeverFull);
    auto assets = service->all_assets();
    if (!assets || keys_of(*assets) != acknowledged) ::_exit(ReadWhileHeld);

    if (mounted) {
        fs::remove(filler);
    } else {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) ::_exit(WriteAfterSpaceFreed);
    }
    write_again_and_check(service, db_path, acknowledged, mounted ? DoneOnSmallFilesystem : DoneUnderFileSizeLimit);
}

// The child: the database is made where too little is free for RocksDB to reserve room for its
// MANIFEST, so each edit takes the page it needs when it is written. Bursts, each settled into a
// table file, go on until the MANIFEST's last page cannot hold the next flush's edit; then the
// file system is filled so that the table file fits exactly and the edit finds no page. The
// failed flush must hold writes back (RocksDB's own diagnostics find no room either), reads
// answer, and once space is free writes go on with nothing acknowledged lost.
[[noreturn]] void run_manifest_child(const fs::path& folder) {
    if (!mount_small_filesystem(folder, kManifestFilesystemSize)) ::_exit(NoFilesystemMounted);
    const fs::path db_path = folder / "Database";
    const fs::path filler = folder / "filler";
    if (!fill_leaving(filler, kFreeAtCreation)) ::_exit(Opened);
    auto gateway = DbGateway::open_database(db_path);
    if (!gateway) ::_exit(Opened);
    fs::remove(filler);
    std::optional<DbService> service(std::in_place, std::move(*gateway));
    service->gateway().set_reopen_spacing(kEveryWriteReopens);

    std::set<Uuid> acknowledged;
    std::uint32_t next_key = 0;
    std::uintmax_t table_size = 0;  // of the last burst's table file
    for (int burst = 0; burst < kMaxBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            const Asset asset = big_asset(counted_key(next_key++));
            if (!service->gateway().put_record(asset)) ::_exit(Opened);
            acknowledged.insert(asset.key);
        }
        const std::uintmax_t manifest_size = fs::file_size(current_manifest(db_path));
        const std::uintmax_t room = (kPage - manifest_size % kPage) % kPage;
        if (table_size > 0 && room < kFlushEditSize) {
            if (!fill_leaving(filler, (table_size + kPage - 1) / kPage)) ::_exit(Opened);
            service->gateway().settle();
            if (!service->gateway().writes_held() || !table_outside_the_edits(db_path, table_size)) ::_exit(NeverFull);
            auto assets = service->all_assets();
            if (!assets || keys_of(*assets) != acknowledged) ::_exit(ReadWhileHeld);
            if (service->gateway().put_record(big_asset(Uuid::new_v4()))) ::_exit(WriteWhileHeld);

            fs::remove(filler);
            write_again_and_check(service, db_path, acknowledged, DoneOnSmallFilesystem);
        }
        const auto tables_before = files_ending(db_path, ".sst");
        service->gateway().settle();
        if (service->gateway().writes_held()) ::_exit(Opened);
        // The burst's own table file; a fourth one in level 0 starts a compaction (with keys in
        // order, a move of the files to level 1), which is waited out so that the MANIFEST holds
        // its edit before the next look at it.
        for (const auto& table : files_ending(db_path, ".sst")) {
            if (std::find(tables_before.begin(), tables_before.end(), table) == tables_before.end())
                table_size = fs::file_size(table);
        }
        while (level0_tables(db_path) >= 4) ::usleep(10'000);
    }
    ::_exit(NeverFull);
}

// The child: the first start of a show on a file system with only a few pages free, for each of a
// few counts. Where the creation is cut short it may leave a MANIFEST without CURRENT (CURRENT is
// written last); that holds no records, so once space is free the start goes ahead and the new
// database keeps what is written to it.
[[noreturn]] void run_creation_child(const fs::path& folder) {
    if (!mount_small_filesystem(folder, kFilesystemSize)) ::_exit(NoFilesystemMounted);
    const fs::path filler = folder / "filler";
    bool cut_with_manifest = false;
    for (std::size_t left = 0; left <= kMostPagesLeftAtCreation; ++left) {
        const fs::path db_path = folder / ("Database-" + std::to_string(left));
        if (!fill_leaving(filler, left)) ::_exit(Opened);
        const bool created = DbGateway::open_database(db_path).has_value();
        if (!created && !fs::exists(db_path / "CURRENT") && !files_starting(db_path, "MANIFEST-").empty())
            cut_with_manifest = true;
        fs::remove(filler);

        const Asset asset = big_asset(Uuid::new_v4());
        {
            auto started = DbGateway::open_database(db_path);
            if (!started || !started->put_record(asset)) ::_exit(StartAfterCutCreation);
        }
        auto reopened = DbGateway::open_database(db_path);
        if (!reopened) ::_exit(ReopenedAfterward);
        auto assets = reopened->list_records(scan::AllAssets{});
        if (!assets || assets->size() != 1 || !(assets->front().key == asset.key)) ::_exit(SomethingLost);
    }
    ::_exit(cut_with_manifest ? DoneOnSmallFilesystem : CreationNeverCut);
}

// Whether a copy of the database, with its MANIFEST's end cut off inside a record's header as a full
// disk leaves an edit it could not finish, opens with every acknowledged record.
bool opens_with_its_manifest_torn(const fs::path& db_path, const fs::path& copy, const std::set<Uuid>& acknowledged) {
    fs::remove_all(copy);
    fs::copy(db_path, copy);
    std::ofstream(copy / current_manifest(db_path).filename(), std::ios::binary | std::ios::app) << "\x01\x02\x03\x04";
    auto opened = DbGateway::open_database(copy);
    if (!opened) return false;
    auto assets = opened->list_records(scan::AllAssets{});
    return assets && keys_of(*assets) == acknowledged;
}

// The child: a run of refused writes on a disk with room for a flush but not for the compaction after
// it (refuse_writes). Spaced out, the writes between reopens fail at once and touch nothing; each
// reopen adds a LOG line at most and leaves only the empty write-ahead log it started, which a torn
// MANIFEST needs; once space is free writes go on with nothing acknowledged lost.
[[noreturn]] void run_refused_child(const fs::path& folder) {
    if (!mount_small_filesystem(folder, kRefusedFilesystemSize)) ::_exit(NoFilesystemMounted);
    const fs::path db_path = folder / "Database";
    const fs::path filler = folder / "filler";
    auto gateway = DbGateway::open_database(db_path);
    if (!gateway) ::_exit(Opened);
    std::optional<DbService> service(std::in_place, std::move(*gateway));
    DbGateway& store = service->gateway();
    std::set<Uuid> acknowledged;
    auto refused = refuse_writes(store, db_path, filler, acknowledged);
    if (!refused) ::_exit(refused.error());
    std::string held = refused->display();
    if (!refused->is<db_error::RocksDB>() || held.find("No space left on device") == std::string::npos)
        ::_exit(FailureText);

    struct Run {
        ReopenSpacing spacing;
        int writes;
        int reopening;  // how many of the first writes reopen: the rest come before the next is due
    };
    const Run runs[] = {
        {{std::chrono::hours(1), std::chrono::hours(1)}, 20, 1},  // the first retry comes at once
        {kEveryWriteReopens, 2, 2},
    };
    for (const Run& run : runs) {
        store.set_reopen_spacing(run.spacing);
        for (int i = 0; i < run.writes; ++i) {
            const bool reopens = i < run.reopening;
            const std::size_t lines_before = log_lines(db_path);
            const std::set<std::string> files_before = names_in(db_path);
            auto written = put_new_asset(store, acknowledged);
            if (written || !store.writes_held()) ::_exit(WriteWhileHeld);
            const std::string error = written.error().display();
            if (error.find("No space left on device") == std::string::npos) ::_exit(FailureText);
            const std::set<std::string> files = names_in(db_path);
            const std::size_t lines = log_lines(db_path);
            if (reopens) {
                // A reopen meets a failure of its own (the compaction's names its new table file),
                // adds a LOG line at most and leaves one empty write-ahead log, the one it started.
                if (error == held) ::_exit(NotReopened);
                if (lines > lines_before + 1) ::_exit(LogGrewPastAttempts);
                if (empty_logs(db_path) > 1) ::_exit(LogsPiledUp);
                if (files.size() > files_before.size()) ::_exit(FilesPiledUp);
            } else if (error != held || files != files_before || lines != lines_before) {
                ::_exit(ReopenedBetween);  // between reopens a write answers with the held error alone
            }
            held = error;
        }
    }

    if (!opens_with_its_manifest_torn(db_path, folder.parent_path() / "torn", acknowledged))
        ::_exit(RefusedWithItsManifestTorn);

    fs::remove(filler);
    store.set_reopen_spacing(kEveryWriteReopens);
    write_again_and_check(service, db_path, acknowledged, DoneOnSmallFilesystem);
}

// The child: brings the database in the folder, a small file system the caller mounted in its mount
// namespace, to the state of refused writes (refuse_writes), and closes it for a program to open.
[[noreturn]] void run_refused_state_child(const fs::path& folder) {
    const fs::path db_path = folder / "Database";
    Step done = DoneOnSmallFilesystem;
    {
        auto gateway = DbGateway::open_database(db_path);
        if (!gateway) ::_exit(Opened);
        std::set<Uuid> written;
        auto refused = refuse_writes(*gateway, db_path, folder / "filler", written);
        if (!refused) done = refused.error();
    }
    // Closed, as a program that stopped leaves it: the room RocksDB had reserved for its files is free
    // again, and taken.
    fs::remove(folder / "filler");
    if (!fill_leaving(folder / "filler", kLeftForReopens)) ::_exit(Opened);
    ::_exit(done);
}

}  // namespace
}  // namespace mediahold::db

int main(int argc, char** argv) {
    if (argc != 3) return mediahold::db::full_disk::Usage;
    const std::string_view scenario = argv[1];
    if (scenario == "writes") mediahold::db::run_writes_child(argv[2]);
    if (scenario == "settle") mediahold::db::run_settle_child(argv[2]);
    if (scenario == "manifest") mediahold::db::run_manifest_child(argv[2]);
    if (scenario == "creation") mediahold::db::run_creation_child(argv[2]);
    if (scenario == "refused") mediahold::db::run_refused_child(argv[2]);
    if (scenario == "refused-state") mediahold::db::run_refused_state_child(argv[2]);
    return mediahold::db::full_disk::Usage;
}
