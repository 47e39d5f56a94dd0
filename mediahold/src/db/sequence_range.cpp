/*
 * Records the range of sequence numbers a table's writes carry and reads it back. While RocksDB
 * builds a table, a Recorder folds each user key's sequence into an optional range and, on Finish,
 * stores it as sixteen bytes under its own property name. The factory gives every table its own
 * Recorder, so ranges never mix. of_table decodes that property when the table has it, and
 * otherwise walks every entry of the table, folding sequences the same way.
 */
#include "db/sequence_range.hpp"

#include "db/byte_input.hpp"
#include "db/stored_entries.hpp"

#include <rocksdb/table_properties.h>

#include <algorithm>
#include <string>

namespace mediahold::db::sequence_range {
namespace {

// The smallest and the largest sequence, eight bytes each, least significant first.
constexpr const char* kProperty = "mediahold.sequence-range";
// Two eight-byte numbers. A stored value of any other length is reported as damaged rather than
// decoded.
constexpr std::size_t kPropertySize = 16;

// Each number is written low byte first: the shift by 8*i moves byte i to the bottom and the cast
// to char keeps only it. For example, smallest 0x0102 becomes 02 01 followed by six zero bytes,
// then the eight bytes of largest.
std::string encoded(const SequenceRange& range) {
    std::string bytes;
    for (const std::uint64_t number : {range.smallest, range.largest}) {
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(number >> (8 * i));
    }
    return bytes;
}

// Takes the sequence into the range.
void widen(std::optional<SequenceRange>& range, std::uint64_t sequence) {
    // The first sequence opens the range at itself, so the min and max below leave it unchanged.
    // Later sequences only move one end outward.
    if (!range) range = SequenceRange{sequence, sequence};
    range->smallest = std::min(range->smallest, sequence);
    range->largest = std::max(range->largest, sequence);
}

class Recorder : public rocksdb::TablePropertiesCollector {
public:
    rocksdb::Status AddUserKey(const rocksdb::Slice&, const rocksdb::Slice&, rocksdb::EntryType,
                               rocksdb::SequenceNumber sequence, std::uint64_t) override {
        // Every user key widens the range, in whatever order the sequences come. Repeated
        // sequences change nothing.
        widen(range_, sequence);
        return rocksdb::Status::OK();
    }
    rocksdb::Status Finish(rocksdb::UserCollectedProperties* properties) override {
        // A table that received no keys gets no property. of_table then falls back to reading its
        // entries, finds none and returns an empty range.
        if (range_) properties->emplace(kProperty, encoded(*range_));
        return rocksdb::Status::OK();
    }
    rocksdb::UserCollectedProperties GetReadableProperties() const override {
        if (!range_) return {};
        return {{kProperty, std::to_string(range_->smallest) + ".." + std::to_string(range_->largest)}};
    }
    const char* Name() const override { return "SequenceRangeRecorder"; }

private:
    std::optional<SequenceRange> range_;
};

class RecorderFactory : public rocksdb::TablePropertiesCollectorFactory {
public:
    rocksdb::TablePropertiesCollector* CreateTablePropertiesCollector(
        rocksdb::TablePropertiesCollectorFactory::Context) override {
        // A fresh Recorder per table keeps each table's range_ separate from those of tables built
        // at the same time.
        return new Recorder();
    }
    const char* Name() const override { return "SequenceRangeRecorder"; }
};

}  // namespace

std::shared_ptr<rocksdb::TablePropertiesCollectorFactory> recorder() { return std::make_shared<RecorderFactory>(); }

holdkit::Result<std::optional<SequenceRange>, DbError> of_table(const std::filesystem::path& table) {
    auto properties = stored_entries::properties_of(table);
    if (!properties) return holdkit::Err{std::move(properties).error()};
    const auto& recorded = (*properties)->user_collected_properties;
    // The property was recorded when the table was written, so the table's entries need not be
    // read.
    if (auto it = recorded.find(kProperty); it != recorded.end()) {
        if (it->second.size() != kPropertySize) {
            return holdkit::Err{stored_entries::unreadable(table, "a damaged sequence range")};
        }
        // The first eight bytes give smallest and the next eight give largest, the same order that
        // encoded writes them.
        const std::string_view bytes = it->second;
        return std::optional<SequenceRange>{
            SequenceRange{little_endian<std::uint64_t>(bytes), little_endian<std::uint64_t>(bytes.substr(8))}};
    }
    // Fallback for a table written without the property. The range stays empty when the table has
    // no entries, and the callback returns true so every entry is read.
    std::optional<SequenceRange> range;
    auto read = stored_entries::each_in_table(table, [&](const stored_entries::Entry& entry) {
        widen(range, entry.sequence);
        return true;
    });
    if (!read) return holdkit::Err{std::move(read).error()};
    return range;
}

}  // namespace mediahold::db::sequence_range
