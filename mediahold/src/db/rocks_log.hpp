#pragma once
// RocksDB's log format, read on our side: the MANIFEST and the write-ahead logs are both written in
// it (32 KiB blocks of checksummed fragments that make up records). Used to look at a database folder
// before RocksDB opens it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mediahold::db::rocks_log {

// How the bytes end after the last whole record, as RocksDB's reader of a MANIFEST takes them.
enum class End {
    Clean,  // on a record boundary (zeros that were reserved and never written count as the end)
    // Bytes that RocksDB drops without an error: a record cut short at the end (its header, its
    // payload, its length running past the end, a record split over blocks without its last
    // fragment), or a header zeroed over written bytes, after which the rest of the block goes unread.
    Torn,
    Damaged,  // a fragment RocksDB reports: a wrong checksum, type or length before the end
};

// Hands every whole record that RocksDB's reader would give to `each`, in order, until `each`
// returns false (the end is then Clean).
End read_records(std::string_view bytes, const std::function<bool(std::string_view record)>& each);

// The sequence of the first write in the bytes of a write-ahead log (each record is a write batch,
// which begins with its sequence), if it holds one that can be read.
std::optional<std::uint64_t> first_batch_sequence(std::string_view log);

// The sequences of the first and of the last write in the bytes of a write-ahead log, as far as
// RocksDB's replay reads them. Each record is a write batch: the sequence of its first write and the
// count of its writes, then the writes.
struct Sequences {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
std::optional<Sequences> written_sequences(std::string_view log);

// The masked CRC-32C that RocksDB stores in a fragment's header (over its type byte and payload).
std::uint32_t masked_crc32c(std::string_view bytes);

}  // namespace mediahold::db::rocks_log
