#pragma once
// Looks at a "Database" folder before RocksDB opens it for writing, so that a damaged database is
// refused rather than replaced or silently trimmed by the open.

#include "db/error.hpp"
#include "db/manifest.hpp"
#include "holdkit/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace rocksdb {
class DB;
}

namespace mediahold::db::folder_check {

// True when the folder holds a file that stores records or says where they are: CURRENT, a
// write-ahead log or a table file. A MANIFEST without CURRENT is what a first creation cut short
// leaves (CURRENT is written last); RocksDB's own log, LOCK, IDENTITY and OPTIONS hold no records.
holdkit::Result<bool, DbError> holds_database_files(const std::filesystem::path& folder);

// Fails when the MANIFEST that CURRENT names ends inside a record (or holds one whose header was
// zeroed or whose length runs past the end, which RocksDB drops alike) and RocksDB's recovery of it
// would lose acknowledged records. RocksDB takes such a tail for the end of the file and forgets
// the table files of the edits cut off; that loses nothing while the write-ahead logs whose records
// those tables took are still there, as after a power cut or a full disk in the middle of an edit.
// It does lose them when the MANIFEST was cut back over edits whose logs are gone.
// A folder without a readable CURRENT passes: the open reports that itself.
holdkit::Result<void, DbError> manifest_tail_recoverable(const std::filesystem::path& folder);

// Fails, naming the table, where the folder holds a table file that `kept` does not name and that
// holds a write `kept` does not. `kept` is the database opened read-only, which recovers what a
// writing open recovers (the table files of the edits it reads, and the write-ahead logs it replays),
// and a writing open deletes every other table file. A table passes where every write it holds has a
// sequence number up to which `kept` holds every write (or a later write of the same key): the inputs
// and the output of a compaction, and a flush whose log the open replays. So does a table that an
// edit took out again, and one whose writing was cut off before its footer, which no edit can have
// named and nothing can read. Reads no table's records unless its properties lack its sequences.
holdkit::Result<void, DbError> dropped_tables_kept(rocksdb::DB& kept, const std::filesystem::path& folder);

// A write-ahead log of the folder: its number, and the sequence of the first write it holds.
struct LogStart {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> first_sequence;
};

// Whether RocksDB's recovery from `edits` (the whole records of a MANIFEST) finds every acknowledged
// record, given the folder's write-ahead logs in the order of their numbers: each record is in a
// table file the edits name, or in one of those logs.
bool recovery_loses_nothing(const manifest::Summary& edits, const std::vector<LogStart>& logs);

}  // namespace mediahold::db::folder_check
