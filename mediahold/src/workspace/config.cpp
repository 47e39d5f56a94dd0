#include "workspace/config.hpp"

#include "db/error.hpp"
#include "holdkit/platform/folders.hpp"
#include "holdkit/platform/unique_fd.hpp"

// toml++ 3.3 asserts on some malformed headers ("[[[", a NUL where a key starts) in builds without
// NDEBUG, although its parser reports those very inputs as errors right after; the settings file is
// edited by hand, so it must get the error, never the abort.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace mediahold::workspace {

namespace {

constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        default:
            return "value";
    }
}

ConfigError refused(std::string text) { return ConfigError::Deserealizarion{std::move(text)}; }

std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
    return "invalid type: " + std::string(type_name(node)) + ", expected " + std::string(expected) + " for key `" +
           std::string(key) + "`";
}

holdkit::Result<std::vector<std::filesystem::path>, ConfigError> read_locations(const toml::node& node,
                                                                               std::string_view key) {
    const toml::array* array = node.as_array();
    if (!array) return holdkit::Err{refused(invalid_type(node, "a sequence", key))};
    std::vector<std::filesystem::path> locations;
    locations.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& element = *array->get(i);
        const auto* text = element.as_string();
        if (!text) {
            return holdkit::Err{refused(invalid_type(element, "path string", std::string(key) + "[" +
                                                                                 std::to_string(i) + "]"))};
        }
        locations.emplace_back(text->get());
    }
    return locations;
}

// toml++ 3.3 reaches __builtin_unreachable when it tests most non-ASCII characters for whitespace,
// which its parser does outside strings and while looking ahead over a value. So it is only ever
// given ASCII: non-ASCII characters in strings become \u escapes (a literal string is rewritten as
// the equal basic string), in comments a placeholder, and anywhere else refuse the document, as
// TOML does. Lines keep their numbers; columns move only on lines with escapes.
namespace ascii {

// The code point starting at text[i] (valid UTF-8) and its length.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    const char32_t lead = b(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {((lead & 0x1F) << 6) | (b(1) & 0x3F), 2};
    if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    return {((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

void escape(std::string& out, char32_t cp) {
    char buffer[16];
    if (cp <= 0xFFFF) {
        std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
    } else {
        std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(cp));
    }
    out += buffer;
}

std::size_t quote_run(std::string_view text, std::size_t i, char quote) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == quote) ++n;
    return n;
}

// The document in ASCII, or the reader's text for a character TOML allows nowhere it stands.
holdkit::Result<std::string, std::string> document(std::string_view text) {
    enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Code;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto [cp, length] = decode(text, i);
        if (c == '\n') {
            ++line;
            line_start = i + 1;
            if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Code;
            out += c;
            ++i;
            continue;
        }
        switch (in) {
            case In::Code:
                if (cp >= 0x80) {
                    std::size_t column = 1;
                    for (std::size_t k = line_start; k < i; ++k) {
                        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
                    }
                    return holdkit::Err{"TOML parse error at line " + std::to_string(line) + ", column " +
                                        std::to_string(column) + ": unexpected character outside a string"};
                }
                if (c == '#') {
                    in = In::Comment;
                } else if (c == '"' && quote_run(text, i, '"') >= 3) {
                    in = In::MultiBasic;
                    out += "\"\"\"";
                    i += 3;
                    continue;
                } else if (c == '\'' && quote_run(text, i, '\'') >= 3) {
                    in = In::MultiLiteral;
                    out += "\"\"\"";
                    i += 3;
                    continue;
                } else if (c == '"') {
                    in = In::Basic;
                } else if (c == '\'') {
                    in = In::Literal;
                    out += '"';
                    ++i;
                    continue;
                }
                out += c;
                break;
            case In::Comment:
                out += cp >= 0x80 ? '_' : c;
                break;
            case In::Basic:
            case In::MultiBasic:
                if (cp >= 0x80) {
                    escape(out, cp);
                } else if (c == '\\') {
                    out += c;
                    // A line-ending backslash leaves the line feed to be counted as a line.
                    if (i + 1 < text.size() && text[i + 1] != '\n') {
                        // An escape names an ASCII letter; anything else stays an invalid escape.
                        const auto [next, next_length] = decode(text, i + 1);
                        out += next >= 0x80 ? '?' : text[i + 1];
                        i += 1 + next_length;
                        continue;
                    }
                } else if (in == In::Basic && c == '"') {
                    in = In::Code;
                    out += c;
                } else if (in == In::MultiBasic && c == '"' && quote_run(text, i, '"') >= 3) {
                    const std::size_t run = std::min<std::size_t>(quote_run(text, i, '"'), 5);
                    out.append(run, '"');
                    i += run;
                    in = In::Code;
                    continue;
                } else {
                    out += c;
                }
                break;
            case In::Literal:
            case In::MultiLiteral: {
                const bool ends = in == In::Literal ? c == '\'' : (c == '\'' && quote_run(text, i, '\'') >= 3);
                if (ends) {
                    // Up to two quotes before the closing three of a multi-line string are content.
                    const std::size_t run = in == In::Literal ? 1 : std::min<std::size_t>(quote_run(text, i, '\''), 5);
                    out.append(run - 1 - (in == In::Literal ? 0 : 2), '\'');
                    out += in == In::Literal ? "\"" : "\"\"\"";
                    i += run;
                    in = In::Code;
                    continue;
                }
                if (cp >= 0x80) {
                    escape(out, cp);
                } else if (c == '\\' || c == '"') {
                    out += '\\';
                    out += c;
                } else {
                    out += c;
                }
                break;
            }
        }
        i += length;
    }
    return out;
}

}  // namespace ascii

holdkit::Result<Config, ConfigError> read_document(const toml::table& document) {
    const toml::node* workspaces = document.get("workspaces");
    if (!workspaces) return holdkit::Err{refused("missing field `workspaces`")};
    Config config;
    if (const toml::table* table = workspaces->as_table()) {
        const toml::node* locations = table->get("locations");
        if (!locations) return holdkit::Err{refused("missing field `locations` for key `workspaces`")};
        auto read = read_locations(*locations, "workspaces.locations");
        if (!read) return holdkit::Err{std::move(read.error())};
        config.workspaces.locations = std::move(*read);
        return config;
    }
    if (const toml::array* array = workspaces->as_array()) {
        // The sequence form of the record: its one field comes first, anything after it is ignored.
        if (array->empty()) {
            return holdkit::Err{refused("invalid length 0, expected struct Workspaces with 1 element for key `workspaces`")};
        }
        auto read = read_locations(*array->get(0), "workspaces[0]");
        if (!read) return holdkit::Err{std::move(read.error())};
        config.workspaces.locations = std::move(*read);
        return config;
    }
    return holdkit::Err{refused(invalid_type(*workspaces, "struct Workspaces", "workspaces"))};
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// TOML's choice for one string: literal when that saves escaping backslashes or quotes and the text
// fits a single-line literal string, else the escaped basic form. A line feed (possible in a POSIX
// name) is escaped in the basic form, so the document stays two lines.
void write_string(std::string& out, std::string_view text) {
    bool wants_literal = false;
    bool literal_possible = true;
    bool has_single_quote = false;
    int quote_run = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') wants_literal = true;
        if (c == '\'') {
            has_single_quote = true;
            if (++quote_run >= 3) literal_possible = false;
        } else {
            quote_run = 0;
        }
        if (is_control(c) && c != '\t') literal_possible = false;
    }
    if (!text.empty() && text.back() == '\'') literal_possible = false;
    if (wants_literal && literal_possible) {
        const std::string_view quotes = has_single_quote ? "'''" : "'";
        out += quotes;
        out += text;
        out += quotes;
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (is_control(c)) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

holdkit::Result<std::string, holdkit::IoError> read_bytes(const std::filesystem::path& path) {
    holdkit::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return holdkit::Err{holdkit::IoError::last_os_error()};
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return holdkit::Err{holdkit::IoError::last_os_error()};
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

holdkit::Result<std::string, holdkit::IoError> read_text(const std::filesystem::path& path) {
    auto text = read_bytes(path);
    if (!text) return text;
    if (db::check_utf8(*text)) {
        return holdkit::Err{holdkit::IoError::custom(holdkit::IoErrorKind::InvalidData,
                                                     "stream did not contain valid UTF-8")};
    }
    return text;
}

holdkit::Result<void, holdkit::IoError> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return holdkit::Err{holdkit::IoError::last_os_error()};
        }
        if (n == 0) return holdkit::Err{holdkit::IoError::from_kind(holdkit::IoErrorKind::WriteZero)};
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The file that `path` names, through any symbolic links: a linked settings file stays linked and
// its target gets the new text.
holdkit::Result<std::filesystem::path, holdkit::IoError> link_target(std::filesystem::path path) {
    constexpr int kMaxLinks = 40;  // as the kernel follows them
    for (int followed = 0; followed < kMaxLinks; ++followed) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return holdkit::Err{holdkit::IoError::from_error_code(ec)};
        path = path.parent_path() / target;  // an absolute target replaces the folder
    }
    return holdkit::Err{holdkit::IoError::from_os(ELOOP)};
}

// A new temporary file beside `path`. Another process may have left one under the same name (a
// container's pids repeat from run to run), so a taken name is skipped, never reused or removed.
holdkit::Result<std::pair<std::filesystem::path, holdkit::platform::UniqueFd>, holdkit::IoError> create_temporary(
    const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        std::filesystem::path temp = path;
        temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        holdkit::platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) return std::pair{std::move(temp), std::move(fd)};
        if (errno != EEXIST) return holdkit::Err{holdkit::IoError::last_os_error()};
    }
}

// Writes a sibling file, flushes it to disk and renames it over the target, so that a crash or a
// full disk leaves either the old file or the new one, never a cut one.
holdkit::Result<void, holdkit::IoError> replace_file(const std::filesystem::path& name, std::string_view text) {
    auto target = link_target(name);
    if (!target) return holdkit::Err{std::move(target).error()};
    const std::filesystem::path& path = *target;
    auto created = create_temporary(path);
    if (!created) return holdkit::Err{std::move(created).error()};
    auto& [temp_path, fd] = *created;
    // A name of its own: clang 14 cannot capture a structured binding.
    const std::filesystem::path& temp = temp_path;
    auto fail = [&temp](holdkit::IoError error) -> holdkit::Result<void, holdkit::IoError> {
        ::unlink(temp.c_str());
        return holdkit::Err{std::move(error)};
    };
    if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
    if (::fsync(fd.get()) != 0) return fail(holdkit::IoError::last_os_error());
    if (::close(fd.release()) != 0) return fail(holdkit::IoError::last_os_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(holdkit::IoError::last_os_error());
    // The rename itself reaches the disk with the folder's entry.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    holdkit::platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return {};
}

}  // namespace

std::string ConfigError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, IO>) {
                return "IO error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, ConfigFolder>) {
                return "Can't determine config folder location";
            } else if constexpr (std::is_same_v<V, Serialization>) {
                return "Can't write toml file: " + v.message;
            } else {
                return "Can't read toml file: " + v.message;
            }
        },
        variant());
}

std::string ConfigError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, IO>) {
                return "IO(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<V, ConfigFolder>) {
                return "ConfigFolder";
            } else if constexpr (std::is_same_v<V, Serialization>) {
                return "Serialization(" + holdkit::debug::quoted(v.message) + ")";
            } else {
                return "Deserealizarion(" + holdkit::debug::quoted(v.message) + ")";
            }
        },
        variant());
}

holdkit::Result<std::filesystem::path, ConfigError> config_file_path() {
    std::optional<std::filesystem::path> roaming = holdkit::platform::roaming_data_dir();
    if (!roaming) return holdkit::Err{ConfigError(ConfigError::ConfigFolder{})};
    return *roaming / "Halcyforge/Quorvane" / "media-manager.toml";
}

bool is_writable_location(const std::filesystem::path& location) { return !db::check_utf8(location.native()); }

holdkit::Result<std::string, ConfigError> config_text(const Config& config) {
    std::string text = "[workspaces]\nlocations = [";
    bool first = true;
    for (const std::filesystem::path& location : config.workspaces.locations) {
        if (!is_writable_location(location)) {
            return holdkit::Err{ConfigError(ConfigError::Serialization{std::string(kInvalidUtf8Path)})};
        }
        if (!first) text += ", ";
        first = false;
        write_string(text, location.native());
    }
    text += "]\n";
    return text;
}

holdkit::Result<Config, ConfigError> config_from_text(std::string_view text) {
    // A byte-order mark is the one non-ASCII character TOML takes outside strings.
    auto plain = ascii::document(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);
    if (!plain) return holdkit::Err{refused(std::move(plain).error())};
    toml::table document;
    try {
        document = toml::parse(*plain);
    } catch (const toml::parse_error& error) {
        const toml::source_region& at = error.source();
        return holdkit::Err{refused("TOML parse error at line " + std::to_string(at.begin.line) + ", column " +
                                    std::to_string(at.begin.column) + ": " + std::string(error.description()))};
    }
    return read_document(document);
}

holdkit::Result<Config, ConfigError> Config::load(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return holdkit::Err{ConfigError(ConfigError::IO{std::move(text.error())})};
    return config_from_text(*text);
}

holdkit::Result<void, ConfigError> Config::save(const std::filesystem::path& path, const Config& config) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return holdkit::Err{ConfigError(ConfigError::IO{holdkit::IoError::from_error_code(ec)})};
    }
    auto text = config_text(config);
    if (!text) return holdkit::Err{std::move(text.error())};
    auto written = replace_file(path, *text);
    if (!written) return holdkit::Err{ConfigError(ConfigError::IO{std::move(written.error())})};
    return {};
}

holdkit::Result<std::filesystem::path, ConfigError> keep_beside(const std::filesystem::path& path) {
    std::filesystem::path kept = path;
    kept += ".unreadable";
    auto bytes = read_bytes(path);
    if (!bytes) return holdkit::Err{ConfigError(ConfigError::IO{std::move(bytes).error()})};
    auto written = replace_file(kept, *bytes);
    if (!written) return holdkit::Err{ConfigError(ConfigError::IO{std::move(written).error()})};
    return kept;
}

}  // namespace mediahold::workspace
