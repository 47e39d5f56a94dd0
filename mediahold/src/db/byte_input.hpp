#pragma once
// Reads the fields RocksDB's files are made of, front to back: varints, length-prefixed slices and
// fixed-width little-endian numbers. Each read fails, taking nothing, where the bytes run out or do
// not hold the field.

#include "holdkit/varint.hpp"

#include <cstdint>
#include <string_view>

namespace mediahold::db {

class ByteInput {
public:
    explicit ByteInput(std::string_view bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    std::string_view rest() const { return bytes_; }

    bool varint64(std::uint64_t& value) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes_.data());
        const std::uint8_t* p = begin;
        if (!holdkit::read_varint(p, begin + bytes_.size(), value)) return false;
        bytes_.remove_prefix(static_cast<std::size_t>(p - begin));
        return true;
    }
    bool varint32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!varint64(wide) || wide > UINT32_MAX) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }
    bool bytes(std::size_t length, std::string_view& value) {
        if (length > bytes_.size()) return false;
        value = bytes_.substr(0, length);
        bytes_.remove_prefix(length);
        return true;
    }
    bool slice(std::string_view& value) {
        std::uint32_t length = 0;
        return varint32(length) && bytes(length, value);
    }
    bool skip_slice() {
        std::string_view ignored;
        return slice(ignored);
    }

private:
    std::string_view bytes_;
};

// An unsigned number stored in the first bytes, least significant first.
template <class Number>
Number little_endian(std::string_view bytes) {
    Number value = 0;
    for (std::size_t i = sizeof(Number); i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

}  // namespace mediahold::db
