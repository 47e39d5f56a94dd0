/*
 * Reads RocksDB table files entry by entry, deletes and sequence numbers included. `properties_of`
 * and `each_in_table` both open the file through RocksDB's `SstFileReader`. `each_in_table` then
 * verifies checksums and maps the file, walks its blocks with `block_table`, and checks the count
 * walked against the table properties. `each_newest_in_table` keeps only the first entry of each
 * key from that walk. Every failure becomes an error that names the file.
 */
#include "db/stored_entries.hpp"

#include "db/block_table.hpp"
#include "db/mapped_file.hpp"

#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/table_properties.h>

#include <optional>

namespace mediahold::db::stored_entries {
namespace {

namespace fs = std::filesystem;

// Both kinds of deletion count as a delete; any other type byte, such as a merge, becomes Other.
Kind kind_of(std::uint8_t type) {
    switch (type) {
        case block_table::kTypeValue:
            return Kind::Put;
        case block_table::kTypeDeletion:
        case block_table::kTypeSingleDeletion:
            return Kind::Delete;
        default:
            return Kind::Other;
    }
}

}  // namespace

DbError unreadable(const fs::path& table, const std::string& why) {
    // The reason is carried as a RocksDB Corruption status, so it reads like RocksDB's own errors.
    return DbError::rocksdb(rocksdb::Status::Corruption(table.string(), "cannot be read: " + why).ToString());
}

namespace {

// Opens RocksDB's reader of the file, which reads its footer, its index and its properties.
holdkit::Result<std::shared_ptr<const rocksdb::TableProperties>, DbError> open_reader(rocksdb::SstFileReader& reader,
                                                                                      const fs::path& table) {
    if (auto opened = reader.Open(table.string()); !opened.ok()) {
        return holdkit::Err{unreadable(table, opened.ToString())};
    }
    std::shared_ptr<const rocksdb::TableProperties> properties = reader.GetTableProperties();
    if (!properties) return holdkit::Err{unreadable(table, "no table properties")};
    return properties;
}

}  // namespace

holdkit::Result<std::shared_ptr<const rocksdb::TableProperties>, DbError> properties_of(const fs::path& table) {
    rocksdb::SstFileReader reader{rocksdb::Options()};
    return open_reader(reader, table);
}

// RocksDB's reader of a single file checks every block against its checksum and says how many
// entries the blocks hold; the blocks are then read here, as RocksDB's reader shows neither the
// deletes nor the sequences.
holdkit::Result<void, DbError> each_in_table(const fs::path& table, const std::function<bool(const Entry&)>& each) {
    rocksdb::SstFileReader reader{rocksdb::Options()};
    auto properties = open_reader(reader, table);
    if (!properties) return holdkit::Err{std::move(properties).error()};
    if (auto verified = reader.VerifyChecksum(); !verified.ok()) {
        return holdkit::Err{unreadable(table, verified.ToString())};
    }
    const rocksdb::TableProperties& counts = **properties;
    // A range deletion belongs to no single key, so its effect cannot be shown as an entry.
    if (counts.num_range_deletions != 0) return holdkit::Err{unreadable(table, "holds range deletions")};

    const std::optional<MappedFile> file = MappedFile::open(table);
    if (!file) return holdkit::Err{unreadable(table, "the file cannot be read")};
    bool stopped = false;
    // One Entry is reused for every call, so `each` must copy what it keeps past its return.
    Entry entry;
    auto handed = block_table::each_entry(file->bytes(), [&](const block_table::Entry& stored) {
        entry.key.assign(stored.user_key);
        entry.sequence = stored.sequence;
        entry.kind = kind_of(stored.type);
        entry.value.assign(stored.value);
        stopped = !each(entry);
        return !stopped;
    });
    if (!handed) return holdkit::Err{unreadable(table, handed.error())};
    // The count is checked only on a full walk: one stopped by `each` has fewer entries by design.
    if (!stopped && *handed != counts.num_entries) {
        return holdkit::Err{unreadable(table, "entries missing from the blocks")};
    }
    return holdkit::Ok;
}

holdkit::Result<void, DbError> each_newest_in_table(const fs::path& table,
                                                    const std::function<bool(const Entry&)>& each) {
    std::optional<std::string> key;  // of the versions being passed over
    return each_in_table(table, [&](const Entry& entry) {
        // Within a key the newest write comes first, so only the first entry of each key is passed
        // on. For example, a@7, a@3, b@5 gives a@7 and then b@5.
        if (key == entry.key) return true;
        key = entry.key;
        return each(entry);
    });
}

}  // namespace mediahold::db::stored_entries
