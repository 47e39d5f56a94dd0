/*
 * Encodes and decodes the 8-byte version message: a five-byte command word followed by the major,
 * minor and patch bytes. command_text is the single table that maps each VersionCommand to its
 * display name and its word. command_word copies a word into bytes, and parse_command_word
 * reverses this by matching the shared "mmv" prefix and the next two letters. Decoding fails only
 * on an unknown word, which is kept in the error for display.
 */
#include "holdkit/version.hpp"

#include "holdkit/debug.hpp"

#include <span>

namespace holdkit::version {
namespace {
struct CommandText {
    std::string_view name;
    std::string_view word;
};

CommandText command_text(VersionCommand command) {
    switch (command) {
        case VersionCommand::Ver: return {"Ver", "mmver"};
        case VersionCommand::VerAck: return {"VerAck", "mmvac"};
        case VersionCommand::VerNack: return {"VerNack", "mmvna"};
    }
    // Reached only for a value outside the enumerators; it falls back to Ver.
    return {"Ver", "mmver"};
}

// [109, 109, 118, 101, 114]
void write_byte_list(std::string& out, const CommandWord& word) {
    debug::write(out, std::span<const std::uint8_t>(word));
}
}  // namespace

std::string Version::display() const {
    // Prints, e.g., "Version { 1.2.3 }".
    return "Version { " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " }";
}

CommandWord command_word(VersionCommand command) {
    const auto word = command_text(command).word;
    CommandWord out{};
    // Copies out.size() characters; every word in command_text is five characters long.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(word[i]);
    return out;
}

std::optional<VersionCommand> parse_command_word(const CommandWord& word) {
    // Only the first five bytes are looked at; e.g. "mmvac" gives VerAck, while "mmvxx" or any
    // other prefix gives nullopt.
    if (word[0] != 'm' || word[1] != 'm' || word[2] != 'v') return std::nullopt;
    if (word[3] == 'e' && word[4] == 'r') return VersionCommand::Ver;
    if (word[3] == 'a' && word[4] == 'c') return VersionCommand::VerAck;
    if (word[3] == 'n' && word[4] == 'a') return VersionCommand::VerNack;
    return std::nullopt;
}

VersionMessageBytes encode_version_message(VersionCommand command, Version version) {
    const CommandWord word = command_word(command);
    return {word[0], word[1], word[2], word[3], word[4], version.major, version.minor, version.patch};
}

Result<VersionMessage, VersionError> decode_version_message(const VersionMessageBytes& bytes) {
    const CommandWord word{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]};
    const auto command = parse_command_word(word);
    // The unrecognised word is kept so the error can print its bytes.
    if (!command) return Err{VersionError::InvalidCommand{word}};
    return VersionMessage{*command, Version{bytes[5], bytes[6], bytes[7]}};
}

std::string VersionError::display() const {
    std::string out;
    // Any error that is not InvalidCommand is treated as the Io variant.
    if (const auto* e = invalid_command()) {
        out += "Invalid command: ";
        write_byte_list(out, e->received);
    } else {
        out += "IO error: ";
        out += io()->error.display();
    }
    return out;
}

IoError version_write_zero_error() {
    return IoError::custom(IoErrorKind::WriteZero, "failed to write the buffered data");
}

void display_write(std::string& out, VersionCommand command) {
    const auto text = command_text(command);
    out += text.name;
    out += " (";
    out += text.word;
    out += ": ";
    // E.g. VerAck prints as "VerAck (mmvac: " followed by the byte list and ")".
    write_byte_list(out, command_word(command));
    out += ')';
}

void debug_write(std::string& out, VersionCommand command) { out += command_text(command).name; }

void debug_write(std::string& out, const Version& version) {
    debug::Record(out, "Version")
        .field("major", version.major)
        .field("minor", version.minor)
        .field("patch", version.patch)
        .finish();
}

void debug_write(std::string& out, const VersionError& error) {
    if (const auto* e = error.invalid_command()) {
        std::string list;
        write_byte_list(list, e->received);
        // The byte list is rendered into its own string first, in the same form display uses, and
        // then placed inside InvalidCommand(...).
        debug::Tuple(out, "InvalidCommand").value_verbatim(list).finish();
    } else {
        debug::Tuple(out, "Io").value(error.io()->error).finish();
    }
}

}  // namespace holdkit::version
