/*
 * Compares path strings by meaning rather than by text, and strips the verbatim "\\?\" prefix from
 * Windows paths when that is allowed. The Windows branch parses a path into a prefix kind, a root
 * flag and a list of components: both slashes separate parts except in verbatim paths, drive
 * letters compare without case, and single dots drop out except in verbatim paths or at the start
 * of a relative path. paths_equal compares the parsed forms, and remove_verbatim_prefix only
 * strips a rooted drive path whose parts are all ordinary file names and whose length is at most
 * 260 UTF-16 units. The POSIX branch makes the same comparison with '/' alone and returns every
 * path unchanged.
 */
#include "holdkit/path_rules.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "holdkit/json/writer.hpp"

namespace holdkit::path_rules {

namespace windows {
namespace {

enum class PrefixKind { None, Verbatim, VerbatimUnc, VerbatimDisk, DeviceNs, Unc, Disk };

// All string_views point into the parsed input, so a Parsed must not outlive the string it came
// from.
struct Parsed {
    PrefixKind kind = PrefixKind::None;
    std::string_view first;   // Verbatim, DeviceNs: the name; Unc, VerbatimUnc: the server
    std::string_view second;  // Unc, VerbatimUnc: the share
    char drive = 0;           // Disk, VerbatimDisk: the letter in upper case
    // True for Unc and DeviceNs even without a separator after the prefix; otherwise it means the
    // remainder starts with a separator.
    bool has_root = false;
    std::vector<std::string_view> components;
    bool has_empty_inner = false;  // a doubled separator inside the path
};

// Verbatim paths treat only the backslash as a separator, so '/' stays part of a name there.
bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only; other bytes, including UTF-8 sequences, pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns s.size() when no separator follows `from`, so callers can use the result directly as a
// substr end.
std::size_t find_sep(std::string_view s, std::size_t from, bool verbatim) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (is_sep(s[i], verbatim)) return i;
    return s.size();
}

// Splits "server<sep>share<sep>rest" into its parts; rest keeps its leading separator.
void split_server_share(std::string_view s, bool verbatim, std::string_view& server, std::string_view& share,
                        std::string_view& rest) {
    // Example: "srv\share\dir" gives server "srv", share "share", rest "\dir"; "srv" alone gives
    // empty share and rest; "srv\share" gives an empty rest because j reaches the end.
    const std::size_t i = find_sep(s, 0, verbatim);
    server = s.substr(0, i);
    if (i == s.size()) {
        share = {};
        rest = {};
        return;
    }
    const std::size_t j = find_sep(s, i + 1, verbatim);
    share = s.substr(i + 1, j - i - 1);
    rest = s.substr(j);
}

// Example: "\\?\C:\a\.\b" becomes VerbatimDisk with drive 'C', has_root true and components a, .,
// b; the "." survives because the path is verbatim.
Parsed parse(std::string_view path) {
    Parsed p;
    std::string_view rest = path;
    // Either slash may start a prefix here; the verbatim check below then needs the exact
    // backslash form.
    if (path.size() >= 2 && is_sep(path[0], false) && is_sep(path[1], false)) {
        std::string_view after = path.substr(2);
        if (path.substr(0, 4) == "\\\\?\\") {
            after = path.substr(4);
            // "UNC\" is matched case-sensitively and only with backslashes.
            if (after.substr(0, 4) == "UNC\\") {
                p.kind = PrefixKind::VerbatimUnc;
                split_server_share(after.substr(4), true, p.first, p.second, rest);
            } else {
                // The name runs up to the first backslash; a two-character "X:" name makes this a
                // verbatim drive path.
                const std::string_view name = after.substr(0, find_sep(after, 0, true));
                if (name.size() == 2 && is_letter(name[0]) && name[1] == ':') {
                    p.kind = PrefixKind::VerbatimDisk;
                    p.drive = upper(name[0]);
                } else {
                    p.kind = PrefixKind::Verbatim;
                    p.first = name;
                }
                // rest keeps its leading separator, so has_root below is decided from it.
                rest = after.substr(name.size());
            }
        } else if (after.size() >= 2 && after[0] == '.' && is_sep(after[1], false)) {
            // Device namespace, for example "//./pipe/x": name "pipe", rest "/x"; either slash is
            // accepted here.
            const std::string_view name = after.substr(2, find_sep(after, 2, false) - 2);
            p.kind = PrefixKind::DeviceNs;
            p.first = name;
            rest = after.substr(2 + name.size());
        } else {
            std::string_view server, share, remainder;
            split_server_share(after, false, server, share, remainder);
            // If the server or the share is empty, kind stays None and rest is the whole path, so
            // "\\srv" parses as a rooted path with the single component "srv".
            if (!server.empty() && !share.empty()) {
                p.kind = PrefixKind::Unc;
                p.first = server;
                p.second = share;
                rest = remainder;
            }
        }
    } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
        // A drive letter without a following separator, as in "C:foo", is drive-relative and gets
        // has_root false.
        p.kind = PrefixKind::Disk;
        p.drive = upper(path[0]);
        rest = path.substr(2);
    }

    const bool verbatim =
        p.kind == PrefixKind::Verbatim || p.kind == PrefixKind::VerbatimUnc || p.kind == PrefixKind::VerbatimDisk;
    const bool physical_root = !rest.empty() && is_sep(rest[0], verbatim);
    // UNC and device paths count as rooted even when nothing follows the share or the name.
    p.has_root = physical_root || p.kind == PrefixKind::Unc || p.kind == PrefixKind::DeviceNs;

    // A leading "." of a relative path without prefix counts; other "." only in verbatim paths.
    if (p.kind == PrefixKind::None && !physical_root && !rest.empty() && rest[0] == '.' &&
        (rest.size() == 1 || is_sep(rest[1], false))) {
        // Keeping this dot makes "./a" (components ".", "a") differ from "a".
        p.components.push_back(rest.substr(0, 1));
        rest = rest.substr(1);
    }
    std::size_t start = 0;
    // The loop runs one past the end so the last part is flushed without a trailing separator.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !is_sep(rest[i], verbatim)) continue;
        std::string_view part = rest.substr(start, i - start);
        if (part.empty()) {
            // Empty parts at the start or the end come from leading or trailing separators and are
            // ignored; for "C:\a\\b" the empty part between "a" and "b" sets has_empty_inner.
            if (start > 0 && i < rest.size()) p.has_empty_inner = true;
        } else if (part != "." || verbatim) {
            p.components.push_back(part);
        }
        start = i + 1;
    }
    return p;
}

// Drive kinds compare the upper-cased letter; every other prefix compares server, share or name
// text exactly, case included.
bool same_prefix(const Parsed& a, const Parsed& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PrefixKind::None: return true;
        case PrefixKind::Disk:
        case PrefixKind::VerbatimDisk: return a.drive == b.drive;
        default: return a.first == b.first && a.second == b.second;
    }
}

// Counts one unit per UTF-8 lead byte and two for a four-byte lead (0xF0 and up), which needs a
// surrogate pair: "é" counts 1, a four-byte character counts 2.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Examples: "CON.txt" and "con .txt" both reduce to a device stem and are reserved; ".CON" keeps
// its whole text because its only dot is leading; "CON.a.b" gives the stem "CON.a" and is not
// reserved.
bool is_reserved_device_name(std::string_view name) {
    // The part before the last dot (the whole name without a dot or with only a leading one),
    // with trailing blanks and dots removed.
    std::string_view stem = name;
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 22> devices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (std::string_view device : devices) {
        if (device.size() != stem.size()) continue;
        bool same = true;
        // Compares letter by letter after upper-casing, so "nul" matches "NUL".
        for (std::size_t i = 0; i < stem.size() && same; ++i) same = upper(stem[i]) == device[i];
        if (same) return true;
    }
    return false;
}

// Rejects names that stripping the verbatim prefix would change in meaning: "." and "..", invalid
// UTF-8, more than 255 UTF-16 units, control bytes, the reserved punctuation, a trailing space or
// dot, and device names.
bool is_ordinary_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (!holdkit::json::is_valid_utf8(name)) return false;
    if (utf16_units(name) > 255) return false;
    for (unsigned char c : name) {
        if (c < 32) return false;
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
                return false;
            default: break;
        }
    }
    if (name.back() == ' ' || name.back() == '.') return false;
    return !is_reserved_device_name(name);
}

}  // namespace

// Identical text is equal without parsing; otherwise "C:/a//b" and "c:\a\b" compare equal because
// both parse to drive 'C', rooted, with components a, b. has_empty_inner plays no part in the
// comparison.
bool paths_equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const Parsed pa = parse(a);
    const Parsed pb = parse(b);
    return same_prefix(pa, pb) && pa.has_root == pb.has_root && pa.components == pb.components;
}

// Example: "\\?\C:\dir\file.txt" becomes "C:\dir\file.txt". Anything that fails a check comes back
// unchanged.
std::string remove_verbatim_prefix(std::string_view path) {
    const Parsed p = parse(path);
    // Only a rooted drive path qualifies: "\\?\C:" alone would turn into the drive-relative "C:",
    // and a doubled separator would merge into one.
    if (p.kind != PrefixKind::VerbatimDisk || !p.has_root || p.has_empty_inner) return std::string(path);
    // The 260-unit limit is measured on the whole input, prefix included.
    if (utf16_units(path) > 260) return std::string(path);
    for (std::string_view component : p.components)
        if (!is_ordinary_file_name(component)) return std::string(path);
    // Drops exactly the four bytes of "\\?\".
    return std::string(path.substr(4));
}

}  // namespace windows

namespace posix {
namespace {

struct Parsed {
    bool has_root = false;
    std::vector<std::string_view> components;
};

// Only '/' separates parts, and "." drops out except at the start of a relative path, so "/a//./b"
// and "/a/b" both give rooted components a, b.
Parsed parse(std::string_view path) {
    Parsed p;
    p.has_root = !path.empty() && path[0] == '/';
    std::string_view rest = path;
    if (!p.has_root && !rest.empty() && rest[0] == '.' && (rest.size() == 1 || rest[1] == '/')) {
        p.components.push_back(rest.substr(0, 1));
        rest = rest.substr(1);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != '/') continue;
        std::string_view part = rest.substr(start, i - start);
        if (!part.empty() && part != ".") p.components.push_back(part);
        start = i + 1;
    }
    return p;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const Parsed pa = parse(a);
    const Parsed pb = parse(b);
    return pa.has_root == pb.has_root && pa.components == pb.components;
}

// POSIX paths have no verbatim prefix, so the text is always returned unchanged.
std::string remove_verbatim_prefix(std::string_view path) { return std::string(path); }

}  // namespace posix

}  // namespace holdkit::path_rules
