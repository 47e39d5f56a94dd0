/*
 * Decodes one RocksDB MANIFEST record (one version edit) tag by tag and folds what it says into a
 * running Summary. apply_edit first reads every field into locals. It changes the summary only
 * after the whole record has parsed, so an edit that fails partway leaves the summary untouched.
 * read_new_file handles the four layouts of an added table file and keeps only its level, number
 * and largest sequence. Records are meant to be applied in MANIFEST order: later edits replace
 * next_file_number and last_sequence, while log_number and tables_sequence only grow.
 */
#include "db/manifest.hpp"

#include "db/byte_input.hpp"

#include <algorithm>
#include <vector>

namespace mediahold::db::manifest {
namespace {

// The tags of RocksDB's version edits.
enum Tag : std::uint32_t {
    kComparator = 1,
    kLogNumber = 2,
    kNextFileNumber = 3,
    kLastSequence = 4,
    kCompactCursor = 5,
    kDeletedFile = 6,
    kNewFile = 7,
    kPrevLogNumber = 9,
    kMinLogNumberToKeep = 10,
    kNewFile2 = 100,
    kNewFile3 = 102,
    kNewFile4 = 103,
    kColumnFamily = 200,
    kColumnFamilyAdd = 201,
    kColumnFamilyDrop = 202,
    kMaxColumnFamily = 203,
    kInAtomicGroup = 300,
    // A tag with this bit set is followed by one length-prefixed field that a reader may skip.
    kTagSafeIgnoreMask = 1u << 13,
};
// The custom-field tag that ends a kNewFile4 entry's list of extra fields.
constexpr std::uint32_t kNewFile4Terminate = 1;

// The only parts of an added table the summary uses; size, keys and smallest sequence are read
// past and dropped.
struct AddedTable {
    int level = 0;
    std::uint64_t number = 0;
    std::uint64_t largest_sequence = 0;
};

// The fields of one table file added by an edit, in the form of `tag`.
bool read_new_file(ByteInput& in, std::uint32_t tag, AddedTable& table) {
    std::uint32_t level = 0;
    std::uint64_t size = 0;
    std::uint64_t smallest_sequence = 0;
    if (!in.varint32(level) || !in.varint64(table.number)) return false;
    // Only kNewFile3 has a path id between the number and the size; it is read just to move past
    // it.
    if (tag == kNewFile3) {
        std::uint32_t path_id = 0;
        if (!in.varint32(path_id)) return false;
    }
    // After the size come two length-prefixed slices, skipped whole.
    if (!in.varint64(size) || !in.skip_slice() || !in.skip_slice()) return false;
    // The oldest layout, kNewFile, has no sequence numbers, so its largest_sequence stays 0 and
    // cannot raise tables_sequence.
    if (tag != kNewFile && (!in.varint64(smallest_sequence) || !in.varint64(table.largest_sequence))) return false;
    table.level = static_cast<int>(level);
    if (tag != kNewFile4) return true;
    // kNewFile4 then has tagged fields, each followed by one slice, until the terminator; e.g.
    // fields 2, 4, 1 skip a slice after 2 and after 4 and stop at 1, whatever the other numbers
    // mean.
    for (;;) {
        std::uint32_t field = 0;
        if (!in.varint32(field)) return false;
        if (field == kNewFile4Terminate) return true;
        if (!in.skip_slice()) return false;
    }
}

}  // namespace

// Fields go into optionals and vectors first, so a record that turns out unreadable halfway
// returns false with the summary unchanged.
bool apply_edit(std::string_view record, Summary& summary) {
    ByteInput in(record);
    std::optional<std::uint64_t> log_number;
    std::optional<std::uint64_t> next_file_number;
    std::optional<std::uint64_t> last_sequence;
    std::vector<std::uint64_t> deleted;
    std::vector<AddedTable> added;
    // The loop must end exactly at the record's end; a field cut short makes a reader call fail
    // and rejects the whole edit.
    while (!in.empty()) {
        std::uint32_t tag = 0;
        if (!in.varint32(tag)) return false;
        std::uint64_t number = 0;
        std::uint32_t small = 0;
        switch (tag) {
            case kComparator:
                if (!in.skip_slice()) return false;
                break;
            case kLogNumber:
                if (!in.varint64(number)) return false;
                log_number = number;
                break;
            case kNextFileNumber:
                if (!in.varint64(number)) return false;
                next_file_number = number;
                break;
            case kLastSequence:
                if (!in.varint64(number)) return false;
                last_sequence = number;
                break;
            // Read only to move past them; the summary keeps neither.
            case kPrevLogNumber:
            case kMinLogNumberToKeep:
                if (!in.varint64(number)) return false;
                break;
            case kCompactCursor:
                if (!in.varint32(small) || !in.skip_slice()) return false;
                break;
            // The level before the number is dropped: tables are keyed by file number alone.
            case kDeletedFile:
                if (!in.varint32(small) || !in.varint64(number)) return false;
                deleted.push_back(number);
                break;
            case kNewFile:
            case kNewFile2:
            case kNewFile3:
            case kNewFile4: {
                AddedTable table;
                if (!read_new_file(in, tag, table)) return false;
                added.push_back(table);
                break;
            }
            // Any column family id other than 0 rejects the edit.
            case kColumnFamily:
                // Only the default column family is ever used.
                if (!in.varint32(small) || small != 0) return false;
                break;
            case kMaxColumnFamily:
            case kInAtomicGroup:
                if (!in.varint32(small)) return false;
                break;
            // Any unlisted tag, the column family add and drop tags among them, rejects the edit
            // unless bit 13 is set; e.g. tag 0x2001 has it and its slice is skipped, tag 201 does
            // not and the edit fails.
            default:
                if ((tag & kTagSafeIgnoreMask) == 0 || !in.skip_slice()) return false;
                break;
        }
    }
    // Kept at its maximum, so an edit naming an older log cannot move it back.
    if (log_number) summary.log_number = std::max(summary.log_number, *log_number);
    if (next_file_number) summary.next_file_number = *next_file_number;
    if (last_sequence) {
        summary.last_sequence = *last_sequence;
        // Set once, from the first edit that records a last sequence, and never replaced.
        if (!summary.first_last_sequence) summary.first_last_sequence = *last_sequence;
    }
    // Deletions go before additions, so a number an edit both deletes and adds ends up in tables
    // and out of retired_tables.
    for (const std::uint64_t number : deleted) {
        summary.tables.erase(number);
        summary.retired_tables.insert(number);
    }
    for (const AddedTable& table : added) {
        summary.tables[table.number] = table.level;
        summary.retired_tables.erase(table.number);
        // Only ever grows: deleting a table later does not lower it.
        summary.tables_sequence = std::max(summary.tables_sequence, table.largest_sequence);
    }
    return true;
}

}  // namespace mediahold::db::manifest
