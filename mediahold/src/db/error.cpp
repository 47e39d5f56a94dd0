/*
 * Turns database errors into text: `display` gives the one-line message that goes into client
 * replies, and `debug` gives the variant-tagged form that goes into logs. Both visit the `DbError`
 * variant, with one branch per alternative. Serialize errors in both forms go through the shared
 * `Error("…", line, column)` text. `check_utf8` finds the first fault in a key's bytes, and
 * `display_text` and the `Utf8Error` `debug_write` turn that fault into text.
 */
#include "db/error.hpp"

#include "holdkit/debug.hpp"

#include <type_traits>

namespace mediahold::db {

// The texts inside database errors escape only control characters, unlike the general debug form.
void debug_write(std::string& out, const RocksDbError& e) {
    // Only control characters in RocksDB's message are escaped, so the rest of its text appears as
    // RocksDB wrote it.
    out += "Error { message: ";
    holdkit::debug::write_text_escaping_controls(out, e.message);
    out += " }";
}

namespace {

// Error("message", line: L, column: C)
std::string serialize_error_text(const SerializeError& e) {
    std::string out = "Error(";
    holdkit::debug::write_text_escaping_controls(out, e.message);
    out += ", line: " + std::to_string(e.line) + ", column: " + std::to_string(e.column) + ")";
    return out;
}

}  // namespace

// Walks one character at a time and stops at the first fault. `valid_up_to` is the index where the
// failing sequence begins, not where the bad byte sits. For example, "A\xE2\x82" passes 'A',
// accepts 0x82 after 0xE2, then runs out, giving {1, none}.
std::optional<Utf8Error> check_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t len = text.size();
    std::size_t index = 0;
    while (index < len) {
        const std::size_t start = index;
        const unsigned char first = bytes[index];
        if (first < 0x80) {
            ++index;
            continue;
        }
        // `error_len` is the number of bytes before the offending one. A bad second byte gives 1
        // and a bad third byte gives 2, so the offending byte itself is never counted.
        auto fail = [&](std::optional<std::uint8_t> error_len) { return Utf8Error{start, error_len}; };
        auto is_continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
        // Each following byte is checked as it is reached; running out of bytes first means the
        // sequence is incomplete rather than invalid.
        auto next = [&]() -> std::optional<unsigned char> {
            ++index;
            if (index >= len) return std::nullopt;
            return bytes[index];
        };
        // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only start overlong two-byte
        // forms. For example, "\xC0\x80" fails at once as {0, 1}.
        if (first >= 0xC2 && first <= 0xDF) {
            auto b1 = next();
            if (!b1) return fail(std::nullopt);
            if (!is_continuation(*b1)) return fail(1);
        } else if (first >= 0xE0 && first <= 0xEF) {
            auto b1 = next();
            if (!b1) return fail(std::nullopt);
            // The second byte's allowed range depends on the lead. After 0xE0 it must be at least
            // 0xA0, which rules out overlong forms. After 0xED it must be at most 0x9F, which
            // keeps out surrogates.
            const bool ok = (first == 0xE0 && *b1 >= 0xA0 && *b1 <= 0xBF) ||
                            (first >= 0xE1 && first <= 0xEC && is_continuation(*b1)) ||
                            (first == 0xED && *b1 >= 0x80 && *b1 <= 0x9F) ||
                            (first >= 0xEE && is_continuation(*b1));
            if (!ok) return fail(1);
            auto b2 = next();
            if (!b2) return fail(std::nullopt);
            if (!is_continuation(*b2)) return fail(2);
        } else if (first >= 0xF0 && first <= 0xF4) {
            auto b1 = next();
            if (!b1) return fail(std::nullopt);
            // After 0xF0 the second byte must be at least 0x90, which rules out overlong forms.
            // After 0xF4 it must be at most 0x8F, which caps characters at U+10FFFF.
            const bool ok = (first == 0xF0 && *b1 >= 0x90 && *b1 <= 0xBF) ||
                            (first >= 0xF1 && first <= 0xF3 && is_continuation(*b1)) ||
                            (first == 0xF4 && *b1 >= 0x80 && *b1 <= 0x8F);
            if (!ok) return fail(1);
            auto b2 = next();
            if (!b2) return fail(std::nullopt);
            if (!is_continuation(*b2)) return fail(2);
            auto b3 = next();
            if (!b3) return fail(std::nullopt);
            if (!is_continuation(*b3)) return fail(3);
        } else {
            // Continuation bytes 0x80–0xBF, 0xC0–0xC1 and 0xF5–0xFF cannot begin a character, so
            // each is an invalid one-byte sequence at its own index.
            return fail(1);
        }
        // `next()` has left `index` on the sequence's last byte, so this step moves to the first
        // byte of the following character.
        ++index;
    }
    return std::nullopt;
}

// For {3, some 2} this gives "invalid utf-8 sequence of 2 bytes from index 3". With no length it
// gives the "incomplete" text, since the bytes ended inside a character.
std::string display_text(const Utf8Error& e) {
    if (e.error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*e.error_len) + " bytes from index " +
               std::to_string(e.valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

void debug_write(std::string& out, const Utf8Error& e) {
    holdkit::debug::Record(out, "Utf8Error")
        .field("valid_up_to", static_cast<std::uint64_t>(e.valid_up_to))
        .field("error_len", e.error_len)
        .finish();
}

// This text reaches clients inside workspace error replies, so each alternative gets a readable
// sentence with its key or id.
std::string DbError::display() const {
    using namespace db_error;
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, RocksDB>) {
                return "Database error " + holdkit::debug::to_string(v.error);
            } else if constexpr (std::is_same_v<V, InvalidKey>) {
                return "Can't deserealize key " + display_text(v.error);
            } else if constexpr (std::is_same_v<V, Serialize>) {
                return "Serialization error " + serialize_error_text(v.error);
            } else if constexpr (std::is_same_v<V, AssetMissing>) {
                return "Asset missing: " + v.asset.to_string();
            } else if constexpr (std::is_same_v<V, ReferenceAlreadyExists>) {
                return "Reference with the specified ID already exists: " +
                       holdkit::debug::to_string(v.reference);
            } else if constexpr (std::is_same_v<V, SourceReferenceMissing>) {
                return "Source reference missing: " + v.reference.to_string();
            } else if constexpr (std::is_same_v<V, SourceSnapshotMissing>) {
                return "Source snapshot missing: " + v.snapshot.to_string();
            } else {
                // With this assert, any alternative not matched above compiles only if it is
                // `SnapshotNotFound`, so a new alternative must get its own branch.
                static_assert(std::is_same_v<V, SnapshotNotFound>);
                return "Snapshot missing: " + holdkit::debug::to_string(v.key);
            }
        },
        value_);
}

// Writes the variant's name wrapping a payload. Serialize errors reuse the display's error text,
// while the other alternatives use their debug or `to_string` form.
std::string DbError::debug() const {
    using holdkit::debug::write_variant;
    using namespace db_error;
    std::string out;
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, RocksDB>) {
                write_variant(out, "RocksDB", holdkit::debug::to_string(v.error));
            } else if constexpr (std::is_same_v<V, InvalidKey>) {
                write_variant(out, "InvalidKey", holdkit::debug::to_string(v.error));
            } else if constexpr (std::is_same_v<V, Serialize>) {
                write_variant(out, "Serialize", serialize_error_text(v.error));
            } else if constexpr (std::is_same_v<V, AssetMissing>) {
                write_variant(out, "AssetMissing", v.asset.to_string());
            } else if constexpr (std::is_same_v<V, ReferenceAlreadyExists>) {
                write_variant(out, "ReferenceAlreadyExists", holdkit::debug::to_string(v.reference));
            } else if constexpr (std::is_same_v<V, SourceReferenceMissing>) {
                write_variant(out, "SourceReferenceMissing", v.reference.to_string());
            } else if constexpr (std::is_same_v<V, SourceSnapshotMissing>) {
                write_variant(out, "SourceSnapshotMissing", v.snapshot.to_string());
            } else {
                write_variant(out, "SnapshotNotFound", holdkit::debug::to_string(v.key));
            }
        },
        value_);
    return out;
}

}  // namespace mediahold::db
