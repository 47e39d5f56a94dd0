#pragma once
// Entries as RocksDB stores them: a key with the sequence number of its write and whether that was a
// put or a delete. A plain iterator shows neither the numbers nor the deletes; these are read from
// the table file's blocks themselves.

#include "db/error.hpp"
#include "holdkit/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace rocksdb {
struct TableProperties;
}

namespace mediahold::db::stored_entries {

enum class Kind {
    Put,
    Delete,
    Other,  // a merge operand or anything else this database never writes
};

struct Entry {
    std::string key;
    std::uint64_t sequence = 0;
    Kind kind = Kind::Other;
    std::string value;
};

// The error that names a table file and says why it cannot be read.
DbError unreadable(const std::filesystem::path& table, const std::string& why);

// The properties of a table file, read as RocksDB reads them: from the footer, through the index of
// its meta blocks, without its data blocks.
holdkit::Result<std::shared_ptr<const rocksdb::TableProperties>, DbError> properties_of(
    const std::filesystem::path& table);

// Hands every entry of a table file to `each`, in key order and the newest write of a key first,
// until `each` returns false. Fails, naming the file, where it cannot be read whole or holds range
// deletions (which are no key's entry). Writes nothing anywhere.
holdkit::Result<void, DbError> each_in_table(const std::filesystem::path& table,
                                             const std::function<bool(const Entry&)>& each);

// The same, the newest entry of every key only.
holdkit::Result<void, DbError> each_newest_in_table(const std::filesystem::path& table,
                                                    const std::function<bool(const Entry&)>& each);

}  // namespace mediahold::db::stored_entries
