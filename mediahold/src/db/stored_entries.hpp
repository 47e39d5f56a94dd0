#pragma once
// Entries as RocksDB stores them: a key with the sequence number of its write and whether that was a
// put or a delete. A plain iterator shows neither the numbers nor the deletes; these are read through
// RocksDB's listing of every version of a key.

#include "db/error.hpp"
#include "holdkit/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rocksdb {
class DB;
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

// Hands the newest entry of every key of a table file to `each`, in key order, until `each` returns
// false. Fails, naming the file, where it cannot be read whole or holds range deletions (which are
// no key's entry).
holdkit::Result<void, DbError> each_newest_in_table(const std::filesystem::path& table,
                                                    const std::function<bool(const Entry&)>& each);

// The newest entry of the key in the open database (its memtables and table files), if it has one.
std::optional<Entry> newest_in_database(rocksdb::DB& db, std::string_view key);

}  // namespace mediahold::db::stored_entries
