// A database folder comes from disk and may be damaged anyhow. Two kinds of input:
//
// Records: what the open looks at first (the MANIFEST's records and edits, the first write of each
// write-ahead log) must read any bytes without fault. The input is a list of records, [kind (1)]
// [length (2, little-endian)][bytes]: kind 0 a MANIFEST edit, 1 a write-ahead log's batch, 2 raw
// bytes appended to the MANIFEST unframed. They are framed in RocksDB's log format as RocksDB writes
// it, so the edits and the rule get past the checksums; what the reader gives back of whole framing
// must be the records that went in.
//
// Table files, an input starting with 'T': the rest is read as a table file's bytes, which must read
// without fault.
//
// Folders, an input starting with 'F': a state of a real run (bursts of writes and deletes flushed
// into tables, the first ones written as before tables recorded their sequences, restarts, a
// compaction and a start after it), damaged as the input says: the MANIFEST cut, its headers
// zeroed or its lengths run past the end, write-ahead logs and table files removed, cut short or put
// back from another state of the run (the tables the compaction read, beside the later start's
// MANIFEST, among them). The open either refuses and leaves every file as it was, or
// opens; then every table file it deleted, a table that no edit it read names among them, held
// nothing that the database does not read back, unless a later write replaced it.
#include "db/folder_check.hpp"
#include "db/block_table.hpp"
#include "db/gateway.hpp"
#include "db/manifest.hpp"
#include "db/rocks_log.hpp"
#include "db/stored_entries.hpp"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace mediahold::db;

constexpr std::size_t kBlockSize = 32768;
constexpr std::size_t kHeaderSize = 7;

// Appends one record as RocksDB's log writer does: fragments that fill each block up to its
// trailer, which is padded with zeros.
void frame(std::string& log, std::string_view record) {
    bool first = true;
    for (;;) {
        const std::size_t left = kBlockSize - log.size() % kBlockSize;
        if (left < kHeaderSize) {
            log.append(left, '\0');
            continue;
        }
        const std::size_t length = std::min(record.size(), left - kHeaderSize);
        const bool last = length == record.size();
        const std::uint8_t type = first && last ? 1 : first ? 2 : last ? 4 : 3;
        const std::string_view payload = record.substr(0, length);
        const std::uint32_t crc = rocks_log::masked_crc32c(std::string(1, static_cast<char>(type)) += payload);
        for (int i = 0; i < 4; ++i) log += static_cast<char>(crc >> (8 * i));
        log += static_cast<char>(length & 0xff);
        log += static_cast<char>(length >> 8);
        log += static_cast<char>(type);
        log += payload;
        if (last) return;
        record.remove_prefix(length);
        first = false;
    }
}

void records(std::string_view input) {
    // The raw input, as a MANIFEST or a log of its own.
    (void)rocks_log::read_records(input, [](std::string_view) { return true; });
    (void)rocks_log::first_batch_sequence(input);

    std::vector<std::string_view> edits;
    std::string manifest;
    std::string log;
    bool framed_only = true;
    std::string_view rest = input;
    while (rest.size() >= 3) {
        const auto kind = static_cast<std::uint8_t>(rest[0]) % 3;
        const std::size_t length =
            static_cast<std::uint8_t>(rest[1]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[2])) << 8);
        const std::string_view bytes = rest.substr(3, length);
        rest.remove_prefix(3 + bytes.size());
        if (kind == 0) {
            frame(manifest, bytes);
            if (framed_only) edits.push_back(bytes);
        } else if (kind == 1) {
            frame(log, bytes);
        } else {
            manifest += bytes;
            framed_only = false;
        }
    }

    manifest::Summary summary;
    std::size_t read = 0;
    const rocks_log::End end = rocks_log::read_records(manifest, [&](std::string_view record) {
        if (framed_only && (read >= edits.size() || record != edits[read])) std::abort();
        ++read;
        (void)manifest::apply_edit(record, summary);
        return true;
    });
    if (framed_only && (end != rocks_log::End::Clean || read != edits.size())) std::abort();

    const folder_check::LogStart start{summary.log_number, rocks_log::first_batch_sequence(log)};
    (void)folder_check::recovery_loses_nothing(summary, {start});
}

// ---- Folders ----

namespace fs = std::filesystem;
using Folder = std::map<std::string, std::string>;

Folder folder_bytes(const fs::path& folder) {
    Folder files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace(entry.path().filename().string(),
                      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return files;
}

void lay_out(const fs::path& folder, const Folder& files) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "database_folder_fuzz: %s\n", what.c_str());
    std::abort();
}

void check(const rocksdb::Status& status, const char* what) {
    if (!status.ok()) fail(std::string(what) + ": " + status.ToString());
}

// A run of the database with RocksDB's own calls and the options the workspace opens it with, every
// state of the folder kept, and the sequence number of the last write of each key.
class Run {
public:
    Run() {
        std::string name = (fs::temp_directory_path() / "database-folder-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) fail("no temporary folder");
        root_ = name;
        const fs::path db = root_ / "Run";
        open(db, Tables::Unrecorded);
        burst(0, 30, {});
        flush();
        burst(20, 50, {0, 10});
        flush();
        close();
        open(db);
        burst(50, 70, {20, 25});
        close();
        open(db);  // the recovery puts the last burst into a table
        burst(30, 35, {});
        burst(70, 80, {40, 45});
        rocksdb::CompactRangeOptions all;
        all.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
        check(db_->CompactRange(all, nullptr, nullptr), "compaction");
        keep();
        burst(80, 90, {});
        close();
        open(db);  // a start whose MANIFEST names the compaction's output only
        close();
        if (sequence_ != last_sequence_) fail("sequence numbers not as counted");
        for (const auto& state : states_) {
            for (const auto& [name, bytes] : state) {
                if (name.ends_with(".log") || name.ends_with(".sst")) files_.insert(name);
            }
        }
        clear();
    }

    // The folder where states are tried, laid out anew for each; libFuzzer ends without running
    // destructors, so it is emptied after each try.
    const fs::path& root() const { return root_; }
    void clear() const {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const std::vector<Folder>& states() const { return states_; }
    // Every write-ahead log and table file of any state, by name.
    const std::set<std::string>& files() const { return files_; }
    // The sequence number of the last acknowledged write of the key.
    std::uint64_t last_write(const std::string& key) const {
        auto it = last_write_.find(key);
        return it == last_write_.end() ? 0 : it->second;
    }

private:
    static std::string key(int i) { return "mediahold::db::models::asset::Asset:" + std::to_string(1000 + i); }

    // Tables as this database writes them, or as it wrote them before they recorded their sequences.
    enum class Tables { Recorded, Unrecorded };

    void open(const fs::path& db, Tables tables = Tables::Recorded) {
        path_ = db;
        rocksdb::Options options = database_options();
        if (tables == Tables::Unrecorded) options.table_properties_collector_factories.clear();
        rocksdb::DB* raw = nullptr;
        check(rocksdb::DB::Open(options, db.string(), &raw), "open");
        db_.reset(raw);
        keep();
    }
    void close() {
        last_sequence_ = db_->GetLatestSequenceNumber();
        check(db_->Close(), "close");
        db_.reset();
        keep();
    }
    void flush() {
        keep();
        check(db_->Flush(rocksdb::FlushOptions()), "flush");
        keep();
    }
    // RocksDB deletes the files a flush or a compaction made obsolete on its own thread, before it
    // counts the job as done.
    void settled() {
        for (;;) {
            std::uint64_t flushes = 0;
            std::uint64_t compactions = 0;
            if (!db_->GetIntProperty(rocksdb::DB::Properties::kNumRunningFlushes, &flushes) ||
                !db_->GetIntProperty(rocksdb::DB::Properties::kNumRunningCompactions, &compactions))
                fail("no job counts");
            if (flushes == 0 && compactions == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Writes keys [from, to), one write each, then deletes keys [removed.first, removed.second) in
    // one batch.
    void burst(int from, int to, std::pair<int, int> removed) {
        for (int i = from; i < to; ++i) {
            check(db_->Put(rocksdb::WriteOptions(), key(i), "value " + std::to_string(sequence_)), "put");
            last_write_[key(i)] = ++sequence_;
        }
        keep();
        rocksdb::WriteBatch deletes;
        for (int i = removed.first; i < removed.second; ++i) check(deletes.Delete(key(i)), "delete");
        if (deletes.Count() == 0) return;
        check(db_->Write(rocksdb::WriteOptions(), &deletes), "deletes");
        for (int i = removed.first; i < removed.second; ++i) last_write_[key(i)] = ++sequence_;
        keep();
    }
    void keep() {
        if (db_) settled();
        states_.push_back(folder_bytes(path_));
    }

    fs::path root_;
    fs::path path_;
    std::unique_ptr<rocksdb::DB> db_;
    std::vector<Folder> states_;
    std::set<std::string> files_;
    std::map<std::string, std::uint64_t> last_write_;
    std::uint64_t sequence_ = 0;
    std::uint64_t last_sequence_ = 0;
};

const Run& the_run() {
    static const Run run;
    return run;
}

// Takes input bytes one at a time; zeros once they run out.
class Bytes {
public:
    explicit Bytes(std::string_view input) : rest_(input) {}
    std::uint8_t next() {
        if (rest_.empty()) return 0;
        const auto byte = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return byte;
    }
    std::uint16_t next16() { return static_cast<std::uint16_t>(next() | (next() << 8)); }

private:
    std::string_view rest_;
};

std::string manifest_of(const Folder& files) {
    for (const auto& [name, bytes] : files) {
        if (name.starts_with("MANIFEST-")) return name;
    }
    return {};
}

// Where each record of a MANIFEST starts, stepping over block trailers.
std::vector<std::size_t> record_starts(const std::string& manifest) {
    constexpr std::size_t kBlock = 32768;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + kHeaderSize <= manifest.size();) {
        if (kBlock - at % kBlock < kHeaderSize) {
            at += kBlock - at % kBlock;
            continue;
        }
        starts.push_back(at);
        at += kHeaderSize + (static_cast<std::uint8_t>(manifest[at + 4]) |
                             (static_cast<std::size_t>(static_cast<std::uint8_t>(manifest[at + 5])) << 8));
    }
    return starts;
}

// A state of the run, damaged as the input says; `state` is set to the state undamaged.
Folder damage(const Run& run, Bytes& in, const Folder*& state) {
    state = &run.states()[in.next() % run.states().size()];
    Folder files = *state;
    const std::uint8_t how = in.next() % 6;
    const std::uint16_t where = in.next16();
    const std::string manifest_name = manifest_of(files);
    if (how != 0 && !manifest_name.empty()) {
        std::string& manifest = files[manifest_name];
        const std::vector<std::size_t> starts = record_starts(manifest);
        const std::size_t index = starts.empty() ? 0 : where % starts.size();
        const std::size_t record = starts.empty() ? 0 : starts[index];
        const std::size_t next = index + 1 < starts.size() ? starts[index + 1] : manifest.size();
        const bool header = record + kHeaderSize <= manifest.size();
        switch (how) {
            case 1:  // cut anywhere
                manifest.resize(where % (manifest.size() + 1));
                break;
            case 2:  // cut on a record boundary
                manifest.resize(record);
                break;
            case 3:  // a header zeroed
                if (header) manifest.replace(record, kHeaderSize, kHeaderSize, '\0');
                break;
            case 4:  // the last record's length run past the end
                manifest.resize(next);
                if (header) manifest[record + 4] = manifest[record + 5] = '\xff';
                break;
            case 5:  // a byte flipped
                if (!manifest.empty()) manifest[where % manifest.size()] ^= 0x20;
                break;
        }
    }
    for (const std::string& name : run.files()) {
        const std::uint8_t op = in.next();
        const auto it = files.find(name);
        switch (op & 3) {
            case 1:
                files.erase(name);
                break;
            case 2: {  // as another state has it, or not there
                const Folder& other = run.states()[(op >> 2) % run.states().size()];
                if (auto there = other.find(name); there != other.end()) {
                    files[name] = there->second;
                } else {
                    files.erase(name);
                }
                break;
            }
            case 3:  // cut short
                if (it != files.end()) it->second.resize(it->second.size() * (op >> 2) / 64);
                break;
        }
    }
    return files;
}

// Every entry of the database as it is now: the newest value of each key.
std::map<std::string, std::string> read_back(const fs::path& folder) {
    rocksdb::DB* raw = nullptr;
    check(rocksdb::DB::OpenForReadOnly(database_options(), folder.string(), &raw), "reading back");
    std::unique_ptr<rocksdb::DB> db(raw);
    std::map<std::string, std::string> entries;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) entries.emplace(it->key().ToString(), it->value().ToString());
    check(it->status(), "reading back");
    return entries;
}

// The newest entry of each key of a table file's bytes, read once per distinct file.
const std::vector<stored_entries::Entry>& table_entries(const Run& run, const std::string& bytes) {
    static std::map<std::string, std::vector<stored_entries::Entry>> read;
    if (auto it = read.find(bytes); it != read.end()) return it->second;
    lay_out(run.root() / "Table", {{"000001.sst", bytes}});
    std::vector<stored_entries::Entry> entries;
    const auto listed = stored_entries::each_newest_in_table(run.root() / "Table" / "000001.sst",
                                                             [&](const stored_entries::Entry& entry) {
                                                                 entries.push_back(entry);
                                                                 return true;
                                                             });
    if (!listed) entries.clear();  // not a whole table: nothing a read would find
    return read.emplace(bytes, std::move(entries)).first->second;
}

void try_folder(const Run& run, std::string_view input) {
    Bytes in(input);
    const Folder* state = nullptr;
    const Folder files = damage(run, in, state);
    const fs::path db = run.root() / "Database";
    lay_out(db, files);
    if (folder_bytes(db) != files) return;  // the disk is full: no state to try

    if (auto opened = DbGateway::open_database(db); !opened) {
        if (files == *state) fail("a state of the run was refused: " + opened.error().display());
        if (folder_bytes(db) != files) fail("a refusal changed the folder: " + opened.error().display());
        return;
    }
    const std::map<std::string, std::string> entries = read_back(db);
    const Folder after = folder_bytes(db);
    for (const auto& [name, bytes] : files) {
        if (!name.ends_with(".sst") || after.contains(name)) continue;
        for (const stored_entries::Entry& entry : table_entries(run, bytes)) {
            const auto it = entries.find(entry.key);
            const bool read_back_so = entry.kind == stored_entries::Kind::Put
                                          ? it != entries.end() && it->second == entry.value
                                          : it == entries.end();
            if (!read_back_so && run.last_write(entry.key) <= entry.sequence) {
                fail("the open deleted " + name + ", and with it the last write of " + entry.key);
            }
        }
    }
}

void folder(std::string_view input) {
    const Run& run = the_run();
    try_folder(run, input);
    run.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with('F')) {
        folder(input.substr(1));
    } else if (input.starts_with('T')) {
        (void)block_table::each_entry(input.substr(1), [](const block_table::Entry&) { return true; });
    } else {
        records(input);
    }
    return 0;
}
