#pragma once
// RocksDB's block-based table format, read on our side: a table file's entries with the sequence
// number and the kind of each write, which RocksDB's own readers of a single file do not show. Only
// what this database writes is read: uncompressed blocks, a plain index, data blocks without a hash
// index. The blocks' checksums are not checked here: RocksDB's reader of the file checks them first.

#include "holdkit/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mediahold::db::block_table {

// The number a finished block-based table ends with (its footer's last eight bytes, little-endian),
// and the one LevelDB's tables end with.
inline constexpr std::uint64_t kTableMagic = 0x88e241b785f4cff7ull;
inline constexpr std::uint64_t kLegacyTableMagic = 0xdb4775248b80fb57ull;

// RocksDB's kinds of writes, as its internal keys store them.
enum ValueType : std::uint8_t {
    kTypeDeletion = 0,
    kTypeValue = 1,
    kTypeSingleDeletion = 7,
};

// One entry of a data block. The views are good until `each` returns.
struct Entry {
    std::string_view user_key;
    std::uint64_t sequence = 0;
    std::uint8_t type = 0;  // a ValueType, or another that this database never writes
    std::string_view value;
};

// Hands every entry of the table file's data blocks to `each`, in the order the file holds them (key
// order, the newest write of a key first), until `each` returns false. Answers the number handed
// over, or why the bytes are not a table this reader can read whole.
holdkit::Result<std::uint64_t, std::string> each_entry(std::string_view file,
                                                       const std::function<bool(const Entry&)>& each);

}  // namespace mediahold::db::block_table
