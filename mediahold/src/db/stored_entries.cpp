#include "db/stored_entries.hpp"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/table_properties.h>
#include <rocksdb/utilities/debug.h>

#include <stdlib.h>

#include <cstdarg>
#include <memory>
#include <system_error>
#include <vector>

namespace mediahold::db::stored_entries {
namespace {

namespace fs = std::filesystem;

// The kinds of RocksDB's internal keys, as its files store them.
constexpr int kTypeDeletion = 0;
constexpr int kTypeValue = 1;
constexpr int kTypeSingleDeletion = 7;

// Versions listed per call: a bound on what is held in memory at once.
constexpr std::size_t kListedAtOnce = 1024;

Entry entry_of(rocksdb::KeyVersion&& version) {
    Entry entry{std::move(version.user_key), version.sequence, Kind::Other, std::move(version.value)};
    if (version.type == kTypeValue) entry.kind = Kind::Put;
    if (version.type == kTypeDeletion || version.type == kTypeSingleDeletion) entry.kind = Kind::Delete;
    return entry;
}

DbError unreadable(const fs::path& table, const std::string& why) {
    return DbError::rocksdb(rocksdb::Status::Corruption(table.string(), "cannot be read: " + why).ToString());
}

class Silent : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
};

// A folder of its own under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        std::string name = (fs::temp_directory_path(ec) / "mediahold-table-XXXXXX").string();
        if (!ec && ::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);  // links are removed, never what they point at
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Closer {
    void operator()(rocksdb::DB* db) const {
        db->Close().PermitUncheckedError();
        delete db;
    }
};

}  // namespace

// RocksDB lists every version of a key only from an open database, so the table is given one of its
// own: a scratch folder with a link to the file, made into a database by RocksDB's repair, which
// reads the table and writes a MANIFEST naming it. Nothing is written beside the table itself.
// (SstFileReader's iterator reads a table as a database read does: it skips the deletes and shows
// no sequence numbers.)
holdkit::Result<void, DbError> each_newest_in_table(const fs::path& table,
                                                    const std::function<bool(const Entry&)>& each) {
    const ScratchFolder scratch;
    if (scratch.path().empty()) return holdkit::Err{unreadable(table, "no scratch folder")};
    std::error_code ec;
    fs::create_symlink(fs::absolute(table, ec), scratch.path() / table.filename(), ec);
    if (ec) return holdkit::Err{unreadable(table, ec.message())};

    rocksdb::Options options;
    options.info_log = std::make_shared<Silent>();
    if (auto repaired = rocksdb::RepairDB(scratch.path().string(), options); !repaired.ok()) {
        return holdkit::Err{unreadable(table, repaired.ToString())};
    }
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status opened = rocksdb::DB::OpenForReadOnly(options, scratch.path().string(), &raw);
    const std::unique_ptr<rocksdb::DB, Closer> db(raw);
    if (!opened.ok()) return holdkit::Err{unreadable(table, opened.ToString())};

    // The repair sets aside a file it cannot read; the one it kept must be the table, read in full.
    std::vector<rocksdb::LiveFileMetaData> files;
    db->GetLiveFilesMetaData(&files);
    rocksdb::TablePropertiesCollection properties;
    if (files.size() != 1 || !db->GetPropertiesOfAllTables(&properties).ok() || properties.size() != 1) {
        return holdkit::Err{unreadable(table, "not a table file")};
    }
    const rocksdb::TableProperties& counts = *properties.begin()->second;
    if (counts.num_range_deletions != 0) return holdkit::Err{unreadable(table, "holds range deletions")};

    // Versions come in key order, the newest of each key first. A full listing may stop inside a
    // key's versions: that key is listed again, from its newest, by the next call.
    std::uint64_t listed = 0;
    std::string from;
    for (;;) {
        std::vector<rocksdb::KeyVersion> versions;
        if (auto got = rocksdb::GetAllKeyVersions(db.get(), from, rocksdb::Slice(), kListedAtOnce, &versions);
            !got.ok()) {
            return holdkit::Err{unreadable(table, got.ToString())};
        }
        const bool last = versions.size() < kListedAtOnce;
        std::size_t end = versions.size();
        if (!last) {
            while (end > 0 && versions[end - 1].user_key == versions.back().user_key) --end;
            if (end == 0) return holdkit::Err{unreadable(table, "too many versions of one key")};
            from = versions.back().user_key;
        }
        std::optional<std::string> key;  // of the versions being passed over
        for (std::size_t i = 0; i < end; ++i) {
            ++listed;
            if (key == versions[i].user_key) continue;
            key = versions[i].user_key;
            if (!each(entry_of(std::move(versions[i])))) return holdkit::Ok;
        }
        if (last) break;
    }
    if (listed != counts.num_entries) return holdkit::Err{unreadable(table, "entries missing from the listing")};
    return holdkit::Ok;
}

std::optional<Entry> newest_in_database(rocksdb::DB& db, std::string_view key) {
    std::vector<rocksdb::KeyVersion> versions;
    const rocksdb::Slice slice(key.data(), key.size());
    // An empty key would list from the first key on, to the last: only the first version is taken.
    if (!rocksdb::GetAllKeyVersions(&db, slice, slice, 1, &versions).ok() || versions.empty() ||
        versions.front().user_key != key) {
        return std::nullopt;
    }
    return entry_of(std::move(versions.front()));
}

}  // namespace mediahold::db::stored_entries
