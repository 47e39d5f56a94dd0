#pragma once
// What the edits of a RocksDB MANIFEST say about the database's files: the numbers RocksDB keeps in
// them to know which write-ahead logs it still needs and which records its table files hold.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace mediahold::db::manifest {

struct Summary {
    std::uint64_t log_number = 0;        // the oldest write-ahead log whose records no table holds
    std::uint64_t next_file_number = 0;  // every file numbered below it existed before the last edit
    std::uint64_t last_sequence = 0;     // the sequence of the last acknowledged write, at the last edit
    // The last sequence of the first edit that records one: the state the MANIFEST was started from,
    // every record of which had reached a table file.
    std::optional<std::uint64_t> first_last_sequence;
    std::uint64_t tables_sequence = 0;  // the largest sequence of any table file an edit added
    std::map<std::uint64_t, int> tables;  // the table files the edits leave, by number, with their level
    // The table files an edit took out again, as a compaction does with its inputs once its outputs
    // hold their records.
    std::set<std::uint64_t> retired_tables;
};

// Applies one edit (one whole MANIFEST record) to the summary. False when the edit cannot be read
// or does what this database never does (another column family, blob files).
bool apply_edit(std::string_view record, Summary& summary);

}  // namespace mediahold::db::manifest
