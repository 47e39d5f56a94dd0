#pragma once
// The sequence numbers of the writes a table file holds. RocksDB's table properties do not say them,
// so every table this database writes records them in a property of its own as it is written; a
// table written before that is read to find them.

#include "db/error.hpp"
#include "holdkit/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace rocksdb {
class TablePropertiesCollectorFactory;
}

namespace mediahold::db::sequence_range {

struct SequenceRange {
    std::uint64_t smallest = 0;
    std::uint64_t largest = 0;
};

// Installed in the database's options: records each new table's range in its properties.
std::shared_ptr<rocksdb::TablePropertiesCollectorFactory> recorder();

// The range of the table's writes, from its properties where they hold it, or else read from its
// entries. None for a table without entries. Fails, naming the table, where it cannot be read.
holdkit::Result<std::optional<SequenceRange>, DbError> of_table(const std::filesystem::path& table);

}  // namespace mediahold::db::sequence_range
