#include "db/rocks_log.hpp"

#include <array>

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

std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes) {
    crc = ~crc;
    for (const char c : bytes) crc = kCrc32c[(crc ^ static_cast<std::uint8_t>(c)) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// An unsigned number stored in the first bytes, least significant first.
template <class Number>
Number little_endian(std::string_view bytes) {
    Number value = 0;
    for (std::size_t i = sizeof(Number); i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace

std::uint32_t masked_crc32c(std::string_view bytes) {
    const std::uint32_t crc = crc32c_extend(0, bytes);
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

std::optional<std::uint64_t> first_batch_sequence(std::string_view log) {
    constexpr std::size_t kBatchHeader = 12;  // sequence (8), count (4)
    std::optional<std::uint64_t> sequence;
    read_records(log, [&](std::string_view batch) {
        if (batch.size() < kBatchHeader) return true;
        sequence = little_endian<std::uint64_t>(batch);
        return false;
    });
    return sequence;
}

End read_records(std::string_view bytes, const std::function<bool(std::string_view record)>& each) {
    std::string split;  // the fragments so far of a record split over blocks
    bool inside_split_record = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t left_in_block = kBlockSize - pos % kBlockSize;
        if (left_in_block < kHeaderSize) {
            // The block's trailer: too short for a header, filled with zeros.
            pos += left_in_block;
            continue;
        }
        const std::string_view rest = bytes.substr(pos);
        if (rest.size() < kHeaderSize) return End::Torn;
        const auto type = static_cast<std::uint8_t>(rest[6]);
        const std::size_t length =
            static_cast<std::uint8_t>(rest[4]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[5])) << 8);
        // Zeros where a fragment would start are space that was reserved but never written.
        if (type == kZero && length == 0 && all_zero(rest)) return inside_split_record ? End::Torn : End::Clean;
        const bool recyclable = type >= kRecyclableFull && type <= kRecyclableLast;
        const std::size_t header = recyclable ? kRecyclableHeaderSize : kHeaderSize;
        if (header + length > left_in_block) return End::Damaged;
        if (rest.size() < header + length) return End::Torn;
        // The checksum covers the type byte (and a recyclable fragment's log number) and the payload.
        const std::uint32_t checksum = masked_crc32c(rest.substr(6, header - 6 + length));
        if (little_endian<std::uint32_t>(rest) != checksum) return End::Damaged;
        const std::string_view payload = rest.substr(header, length);
        pos += header + length;
        const std::uint8_t kind = recyclable ? type - 4 : type;
        switch (kind) {
            case kFull:
                if (inside_split_record) return End::Damaged;
                if (!each(payload)) return End::Clean;
                break;
            case kFirst:
                if (inside_split_record) return End::Damaged;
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
    return inside_split_record ? End::Torn : End::Clean;
}

}  // namespace mediahold::db::rocks_log
