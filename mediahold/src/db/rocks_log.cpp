#include "db/rocks_log.hpp"

#include "db/byte_input.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace mediahold::db::rocks_log {
namespace {

constexpr std::size_t kBlockSize = 32768;
constexpr std::size_t kHeaderSize = 7;             // checksum (4), length (2), type (1)
constexpr std::size_t kRecyclableHeaderSize = 11;  // the same, then the log number (4)

enum FragmentType : std::uint8_t {
    kZero = 0,
    kFull = 1,
    kFirst = 2,
    kMiddle = 3,
    kLast = 4,
    kRecyclableFull = 5,
    kRecyclableLast = 8,
};

constexpr std::array<std::uint32_t, 256> crc32c_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0u);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrc32c = crc32c_table();

#if defined(__x86_64__)
// The CPU's own CRC-32C instructions, eight bytes at a time: write-ahead logs run to tens of megabytes.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_by_cpu(std::uint32_t crc, std::string_view bytes) {
    std::uint64_t wide = ~crc;
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        wide = __builtin_ia32_crc32di(wide, word);
    }
    auto narrow = static_cast<std::uint32_t>(wide);
    for (; at < bytes.size(); ++at) narrow = __builtin_ia32_crc32qi(narrow, static_cast<std::uint8_t>(bytes[at]));
    return ~narrow;
}
#endif

std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes) {
#if defined(__x86_64__)
    static const bool by_cpu = __builtin_cpu_supports("sse4.2");
    if (by_cpu) return crc32c_by_cpu(crc, bytes);
#endif
    crc = ~crc;
    for (const char c : bytes) crc = kCrc32c[(crc ^ static_cast<std::uint8_t>(c)) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace

std::uint32_t masked_crc32c(std::string_view bytes) {
    const std::uint32_t crc = crc32c_extend(0, bytes);
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

constexpr std::size_t kBatchHeader = 12;  // sequence (8), count (4)

std::optional<Sequences> written_sequences(std::string_view log) {
    std::optional<Sequences> written;
    read_records(log, [&](std::string_view batch) {
        if (batch.size() < kBatchHeader) return true;
        const auto first = little_endian<std::uint64_t>(batch);
        const auto count = little_endian<std::uint32_t>(batch.substr(8));
        if (count == 0) return true;
        if (!written) written = Sequences{first, first};
        written->last = std::max(written->last, first + count - 1);
        return true;
    });
    return written;
}

std::optional<std::uint64_t> first_batch_sequence(std::string_view log) {
    std::optional<std::uint64_t> sequence;
    read_records(log, [&](std::string_view batch) {
        if (batch.size() < kBatchHeader) return true;
        sequence = little_endian<std::uint64_t>(batch);
        return false;
    });
    return sequence;
}

// Follows RocksDB's own reader: whatever it drops without a word ends the bytes Torn (or is skipped,
// and the reading goes on with the next block, as RocksDB's does), whatever makes it report an error
// ends them Damaged.
End read_records(std::string_view bytes, const std::function<bool(std::string_view record)>& each) {
    std::string split;  // the fragments so far of a record split over blocks
    bool inside_split_record = false;
    bool dropped = false;  // a header zeroed over written bytes made the rest of its block go unread
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t block_end = pos - pos % kBlockSize + kBlockSize;
        // RocksDB reads a block at a time; a read that comes back short is the end of the file, and a
        // record running past it is taken for one cut short rather than for damage.
        const bool last_block = bytes.size() < block_end;
        const std::string_view rest = bytes.substr(pos, block_end - pos);
        if (rest.size() < kHeaderSize) {
            // The block's trailer (too short for a header, zeros), or a header cut short at the end.
            if (last_block && (inside_split_record || !all_zero(rest))) return End::Torn;
            pos = block_end;
            continue;
        }
        const auto type = static_cast<std::uint8_t>(rest[6]);
        const std::size_t length =
            static_cast<std::uint8_t>(rest[4]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[5])) << 8);
        const bool recyclable = type >= kRecyclableFull && type <= kRecyclableLast;
        const std::size_t header = recyclable ? kRecyclableHeaderSize : kHeaderSize;
        if (header + length > rest.size()) return last_block ? End::Torn : End::Damaged;
        if (type == kZero && length == 0) {
            // Space reserved but never written, or a header zeroed over a record: RocksDB skips the
            // rest of the block either way, which breaks a record split over blocks.
            if (inside_split_record) return End::Damaged;
            dropped = dropped || !all_zero(rest);
            pos = block_end;
            continue;
        }
        // The checksum covers the type byte (and a recyclable fragment's log number) and the payload.
        const std::uint32_t checksum = masked_crc32c(rest.substr(6, header - 6 + length));
        if (little_endian<std::uint32_t>(rest) != checksum) return End::Damaged;
        const std::string_view payload = rest.substr(header, length);
        pos += header + length;
        const std::uint8_t kind = recyclable ? type - 4 : type;
        // A first fragment left empty at the end of a block by old writers is no record to lose.
        if ((kind == kFull || kind == kFirst) && inside_split_record && !split.empty()) return End::Damaged;
        switch (kind) {
            case kFull:
                inside_split_record = false;
                if (!each(payload)) return End::Clean;
                break;
            case kFirst:
                split.assign(payload);
                inside_split_record = true;
                break;
            case kMiddle:
                if (!inside_split_record) return End::Damaged;
                split.append(payload);
                break;
            case kLast:
                if (!inside_split_record) return End::Damaged;
                split.append(payload);
                inside_split_record = false;
                if (!each(split)) return End::Clean;
                break;
            default:
                return End::Damaged;
        }
    }
    return inside_split_record || dropped ? End::Torn : End::Clean;
}

}  // namespace mediahold::db::rocks_log
