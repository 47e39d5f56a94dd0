#include "db/block_table.hpp"

#include "db/byte_input.hpp"

#include <optional>
#include <vector>

namespace mediahold::db::block_table {
namespace {

// checksum type (1), two block handles padded to 40, format version (4), magic (8)
constexpr std::size_t kFooterSize = 53;
constexpr std::size_t kLegacyFooterSize = 48;  // two block handles padded to 40, magic (8)
constexpr std::size_t kBlockTrailerSize = 5;   // compression type (1), checksum (4)
// The last format version whose footer and blocks are laid out as read here.
constexpr std::uint32_t kLastFormatVersion = 5;
// From this format version on, an index entry that shares bytes of its key with the one before
// stores only how the size of its block differs from the block before.
constexpr std::uint32_t kDeltaIndexFormatVersion = 4;
constexpr std::uint8_t kNoCompression = 0;
// Set in a data block's restart count where a hash index follows its restarts.
constexpr std::uint32_t kHashIndexBit = 1u << 31;
constexpr std::size_t kInternalKeyTrailer = 8;  // sequence (7) and type (1)

using Failure = holdkit::Err<std::string>;

struct Handle {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

bool read_handle(ByteInput& in, Handle& handle) { return in.varint64(handle.offset) && in.varint64(handle.size); }

struct Footer {
    std::uint32_t format_version = 0;
    Handle index;
};

std::optional<Footer> footer_of(std::string_view file) {
    if (file.size() < 8) return std::nullopt;
    const auto magic = little_endian<std::uint64_t>(file.substr(file.size() - 8));
    Footer footer;
    Handle metaindex;
    if (magic == kTableMagic && file.size() >= kFooterSize) {
        const std::string_view bytes = file.substr(file.size() - kFooterSize);
        footer.format_version = little_endian<std::uint32_t>(bytes.substr(kFooterSize - 12));
        ByteInput in(bytes.substr(1, kFooterSize - 13));
        if (!read_handle(in, metaindex) || !read_handle(in, footer.index)) return std::nullopt;
    } else if (magic == kLegacyTableMagic && file.size() >= kLegacyFooterSize) {
        ByteInput in(file.substr(file.size() - kLegacyFooterSize, kLegacyFooterSize - 8));
        if (!read_handle(in, metaindex) || !read_handle(in, footer.index)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return footer;
}

// The contents of the block, which must be stored uncompressed.
holdkit::Result<std::string_view, std::string> block_at(std::string_view file, const Handle& handle) {
    if (handle.offset > file.size() || handle.size > file.size() - handle.offset ||
        file.size() - handle.offset - handle.size < kBlockTrailerSize) {
        return Failure{"a block runs past the end"};
    }
    const std::string_view contents = file.substr(handle.offset, handle.size);
    if (static_cast<std::uint8_t>(file[handle.offset + handle.size]) != kNoCompression) {
        return Failure{"a block is compressed"};
    }
    return contents;
}

// The entries of a block, before its array of restart points.
holdkit::Result<std::string_view, std::string> entries_of(std::string_view block) {
    if (block.size() < 4) return Failure{"a block too short for its restarts"};
    const auto restarts = little_endian<std::uint32_t>(block.substr(block.size() - 4));
    if ((restarts & kHashIndexBit) != 0) return Failure{"a data block with a hash index"};
    if (restarts == 0 || restarts > (block.size() - 4) / 4) return Failure{"a block's restarts run past it"};
    return block.substr(0, block.size() - 4 - 4 * std::size_t{restarts});
}

// The handles of the data blocks, in order, from the index block.
holdkit::Result<std::vector<Handle>, std::string> data_blocks(std::string_view file, const Footer& footer) {
    auto index = block_at(file, footer.index);
    if (!index) return Failure{std::move(index).error()};
    auto entries = entries_of(*index);
    if (!entries) return Failure{std::move(entries).error()};
    const bool delta = footer.format_version >= kDeltaIndexFormatVersion;
    std::vector<Handle> handles;
    std::size_t key_size = 0;
    for (ByteInput in(*entries); !in.empty();) {
        std::uint32_t shared = 0;
        std::uint32_t unshared = 0;
        std::uint32_t value_size = 0;
        std::string_view key_part;
        if (!in.varint32(shared) || !in.varint32(unshared) || (!delta && !in.varint32(value_size)) ||
            shared > key_size || !in.bytes(unshared, key_part)) {
            return Failure{"an index entry cut short"};
        }
        key_size = shared + std::size_t{unshared};
        Handle handle;
        if (!delta) {
            std::string_view value;
            if (!in.bytes(value_size, value)) return Failure{"an index entry cut short"};
            ByteInput value_in(value);
            if (!read_handle(value_in, handle)) return Failure{"an index entry cut short"};
        } else if (shared == 0 || handles.empty()) {
            if (!read_handle(in, handle)) return Failure{"an index entry cut short"};
        } else {
            // The block follows the one before; its size is stored as the difference, zigzag-coded.
            std::uint64_t zigzag = 0;
            if (!in.varint64(zigzag)) return Failure{"an index entry cut short"};
            const Handle& before = handles.back();
            const auto difference = static_cast<std::uint64_t>(-static_cast<std::int64_t>(zigzag & 1)) ^ (zigzag >> 1);
            handle.offset = before.offset + before.size + kBlockTrailerSize;
            handle.size = before.size + difference;
        }
        handles.push_back(handle);
    }
    return handles;
}

}  // namespace

holdkit::Result<std::uint64_t, std::string> each_entry(std::string_view file,
                                                       const std::function<bool(const Entry&)>& each) {
    const std::optional<Footer> footer = footer_of(file);
    if (!footer) return Failure{"no table footer"};
    if (footer->format_version > kLastFormatVersion) {
        return Failure{"format version " + std::to_string(footer->format_version)};
    }
    auto handles = data_blocks(file, *footer);
    if (!handles) return Failure{std::move(handles).error()};

    std::uint64_t handed = 0;
    std::string key;  // the internal key, rebuilt from the part each entry shares with the one before
    for (const Handle& handle : *handles) {
        auto block = block_at(file, handle);
        if (!block) return Failure{std::move(block).error()};
        auto entries = entries_of(*block);
        if (!entries) return Failure{std::move(entries).error()};
        key.clear();
        for (ByteInput in(*entries); !in.empty();) {
            std::uint32_t shared = 0;
            std::uint32_t unshared = 0;
            std::uint32_t value_size = 0;
            std::string_view key_part;
            Entry entry;
            if (!in.varint32(shared) || !in.varint32(unshared) || !in.varint32(value_size) || shared > key.size() ||
                !in.bytes(unshared, key_part) || !in.bytes(value_size, entry.value)) {
                return Failure{"an entry cut short"};
            }
            key.resize(shared);
            key.append(key_part);
            if (key.size() < kInternalKeyTrailer) return Failure{"a key without its sequence"};
            const std::size_t user_size = key.size() - kInternalKeyTrailer;
            const auto packed = little_endian<std::uint64_t>(std::string_view(key).substr(user_size));
            entry.user_key = std::string_view(key).substr(0, user_size);
            entry.sequence = packed >> 8;
            entry.type = static_cast<std::uint8_t>(packed & 0xff);
            ++handed;
            if (!each(entry)) return handed;
        }
    }
    return handed;
}

}  // namespace mediahold::db::block_table
