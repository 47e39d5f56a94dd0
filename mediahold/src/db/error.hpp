#pragma once
// DbError: the one error of every workspace-database call, from the record store up to the actor.
// Its display text reaches clients inside workspace error replies; its debug form reaches the logs.

#include "db/models/reference.hpp"
#include "db/models/snapshot.hpp"
#include "holdkit/json/error.hpp"
#include "holdkit/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mediahold::db {

// A failure reported by RocksDB (or by opening it), holding RocksDB's own text.
struct RocksDbError {
    std::string message;
    friend bool operator==(const RocksDbError&, const RocksDbError&) = default;
};
// Error { message: "..." }
void debug_write(std::string& out, const RocksDbError& e);

// Why a byte string is not UTF-8: the count of valid bytes before the fault, and the length of the
// invalid sequence, or none when the bytes end inside a character.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::uint8_t> error_len;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
// Checks bytes the way the standard UTF-8 decoders do (no surrogates, no overlong forms, at most
// U+10FFFF); none when all of them are valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
std::string display_text(const Utf8Error& e);
// Utf8Error { valid_up_to: I, error_len: Some(N) }
void debug_write(std::string& out, const Utf8Error& e);

// A record that could not be turned into JSON or read back from it.
using SerializeError = holdkit::json::Error;

namespace db_error {
struct RocksDB {
    RocksDbError error;
    friend bool operator==(const RocksDB&, const RocksDB&) = default;
};
struct InvalidKey {
    Utf8Error error;
    friend bool operator==(const InvalidKey&, const InvalidKey&) = default;
};
struct Serialize {
    SerializeError error;
    friend bool operator==(const Serialize&, const Serialize&) = default;
};
struct AssetMissing {
    holdkit::Uuid asset;
    friend bool operator==(const AssetMissing&, const AssetMissing&) = default;
};
struct ReferenceAlreadyExists {
    models::Reference reference;
    friend bool operator==(const ReferenceAlreadyExists&, const ReferenceAlreadyExists&) = default;
};
struct SourceReferenceMissing {
    holdkit::Uuid reference;
    friend bool operator==(const SourceReferenceMissing&, const SourceReferenceMissing&) = default;
};
struct SourceSnapshotMissing {
    holdkit::Uuid snapshot;
    friend bool operator==(const SourceSnapshotMissing&, const SourceSnapshotMissing&) = default;
};
struct SnapshotNotFound {
    models::SnapshotKey key;
    friend bool operator==(const SnapshotNotFound&, const SnapshotNotFound&) = default;
};
}  // namespace db_error

class DbError {
public:
    using Variant = std::variant<db_error::RocksDB, db_error::InvalidKey, db_error::Serialize,
                                 db_error::AssetMissing, db_error::ReferenceAlreadyExists,
                                 db_error::SourceReferenceMissing, db_error::SourceSnapshotMissing,
                                 db_error::SnapshotNotFound>;

    template <class V>
        requires std::constructible_from<Variant, V&&>
    DbError(V&& v) : value_(std::forward<V>(v)) {}

    static DbError rocksdb(std::string message) { return db_error::RocksDB{{std::move(message)}}; }
    static DbError serialize(SerializeError e) { return db_error::Serialize{std::move(e)}; }

    const Variant& variant() const { return value_; }
    template <class V>
    bool is() const { return std::holds_alternative<V>(value_); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value_); }

    std::string display() const;
    std::string debug() const;

    friend bool operator==(const DbError&, const DbError&) = default;

private:
    Variant value_;
};

inline void debug_write(std::string& out, const DbError& e) { out += e.debug(); }

}  // namespace mediahold::db
