#pragma once
// Looks at a "Database" folder before RocksDB opens it for writing, so that a damaged database is
// refused rather than replaced or silently trimmed by the open.

#include "db/error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <string_view>

namespace mediahold::db::folder_check {

// True when the folder holds a file that stores records or says where they are: CURRENT, a
// MANIFEST, a write-ahead log or a table file. RocksDB's own log, LOCK, IDENTITY and OPTIONS files
// hold no records.
holdkit::Result<bool, DbError> holds_database_files(const std::filesystem::path& folder);

// Fails when the MANIFEST that CURRENT names ends inside a record. RocksDB takes such a tail for the
// end of the file, forgets the table files of the edits cut off and deletes them as obsolete.
// A folder without a readable CURRENT passes: the open reports that itself.
holdkit::Result<void, DbError> manifest_ends_cleanly(const std::filesystem::path& folder);

// Whether bytes in RocksDB's log format (32 KiB blocks of checksummed records) end with a whole
// record: no record is cut short and no record split over blocks misses its last fragment.
bool log_ends_on_record_boundary(std::string_view bytes);

}  // namespace mediahold::db::folder_check
