// A database folder comes from disk and may be damaged anyhow: what the open looks at first (the
// MANIFEST's records and edits, the first write of each write-ahead log) must read any bytes without
// fault. The input is a list of records, [kind (1)][length (2, little-endian)][bytes]: kind 0 a
// MANIFEST edit, 1 a write-ahead log's batch, 2 raw bytes appended to the MANIFEST unframed. They are
// framed in RocksDB's log format as RocksDB writes it, so the edits and the rule get past the
// checksums; what the reader gives back of whole framing must be the records that went in.
#include "db/folder_check.hpp"
#include "db/manifest.hpp"
#include "db/rocks_log.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace mediahold::db;

constexpr std::size_t kBlockSize = 32768;
constexpr std::size_t kHeaderSize = 7;

// Appends one record as RocksDB's log writer does: fragments that fill each block up to its
// trailer, which is padded with zeros.
void frame(std::string& log, std::string_view record) {
    bool first = true;
    for (;;) {
        const std::size_t left = kBlockSize - log.size() % kBlockSize;
        if (left < kHeaderSize) {
            log.append(left, '\0');
            continue;
        }
        const std::size_t length = std::min(record.size(), left - kHeaderSize);
        const bool last = length == record.size();
        const std::uint8_t type = first && last ? 1 : first ? 2 : last ? 4 : 3;
        const std::string_view payload = record.substr(0, length);
        const std::uint32_t crc = rocks_log::masked_crc32c(std::string(1, static_cast<char>(type)) += payload);
        for (int i = 0; i < 4; ++i) log += static_cast<char>(crc >> (8 * i));
        log += static_cast<char>(length & 0xff);
        log += static_cast<char>(length >> 8);
        log += static_cast<char>(type);
        log += payload;
        if (last) return;
        record.remove_prefix(length);
        first = false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The raw input, as a MANIFEST or a log of its own.
    (void)rocks_log::read_records(input, [](std::string_view) { return true; });
    (void)rocks_log::first_batch_sequence(input);

    std::vector<std::string_view> edits;
    std::string manifest;
    std::string log;
    bool framed_only = true;
    std::string_view rest = input;
    while (rest.size() >= 3) {
        const auto kind = static_cast<std::uint8_t>(rest[0]) % 3;
        const std::size_t length =
            static_cast<std::uint8_t>(rest[1]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[2])) << 8);
        const std::string_view bytes = rest.substr(3, length);
        rest.remove_prefix(3 + bytes.size());
        if (kind == 0) {
            frame(manifest, bytes);
            if (framed_only) edits.push_back(bytes);
        } else if (kind == 1) {
            frame(log, bytes);
        } else {
            manifest += bytes;
            framed_only = false;
        }
    }

    manifest::Summary summary;
    std::size_t read = 0;
    const rocks_log::End end = rocks_log::read_records(manifest, [&](std::string_view record) {
        if (framed_only && (read >= edits.size() || record != edits[read])) std::abort();
        ++read;
        (void)manifest::apply_edit(record, summary);
        return true;
    });
    if (framed_only && (end != rocks_log::End::Clean || read != edits.size())) std::abort();

    const folder_check::LogStart start{summary.log_number, rocks_log::first_batch_sequence(log)};
    (void)folder_check::recovery_loses_nothing(summary, {start});
    return 0;
}
