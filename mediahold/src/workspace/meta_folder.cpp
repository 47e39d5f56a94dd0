#include "workspace/meta_folder.hpp"

#include "holdkit/path_text.hpp"

#include <bit>
#include <filesystem>

namespace mediahold::workspace {

namespace {

// SipHash-1-3 with both keys zero, fed incrementally.
class SipHasher13 {
public:
    void write(std::string_view bytes) {
        for (const char ch : bytes) push(static_cast<std::uint8_t>(ch));
    }
    void write_u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) push(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    std::uint64_t finish() {
        std::uint64_t b = static_cast<std::uint64_t>(length_ & 0xFF) << 56;
        b |= tail_;
        v3_ ^= b;
        round();
        v0_ ^= b;
        v2_ ^= 0xFF;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void push(std::uint8_t byte) {
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            v3_ ^= tail_;
            round();
            v0_ ^= tail_;
            tail_ = 0;
        }
    }
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    // The keys are zero, so the initial state is the constants alone.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void write_sized(SipHasher13& h, std::string_view part) {
    h.write_u64(part.size());
    h.write(part);
}

// Recognises the Windows prefix of `p`, hashes its part and returns its length and whether it is
// one of the verbatim kinds.
struct Prefix {
    std::size_t length = 0;
    bool verbatim = false;
};

Prefix hash_windows_prefix(SipHasher13& h, std::string_view p) {
    auto name_until_backslash = [](std::string_view s) { return s.substr(0, s.find('\\')); };
    if (p.starts_with("\\\\?\\")) {
        const std::string_view rest = p.substr(4);
        if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
            h.write_u64(2);
            h.write(std::string(1, upper(rest[0])));
            return {6, true};
        }
        if (rest.starts_with("UNC\\")) {
            const std::string_view after = rest.substr(4);
            const std::string_view server = name_until_backslash(after);
            std::string_view share;
            if (server.size() < after.size()) share = name_until_backslash(after.substr(server.size() + 1));
            h.write_u64(1);
            write_sized(h, server);
            write_sized(h, share);
            return {8 + server.size() + (share.empty() ? 0 : 1 + share.size()), true};
        }
        const std::string_view name = name_until_backslash(rest);
        h.write_u64(0);
        write_sized(h, name);
        return {4 + name.size(), true};
    }
    if (p.starts_with("\\\\.\\")) {
        const std::string_view name = name_until_backslash(p.substr(4));
        h.write_u64(3);
        write_sized(h, name);
        return {4 + name.size(), false};
    }
    if (p.starts_with("\\\\")) {
        const std::string_view after = p.substr(2);
        const std::size_t cut = after.find('\\');
        if (cut != std::string_view::npos && cut > 0) {
            const std::string_view server = after.substr(0, cut);
            const std::string_view share = name_until_backslash(after.substr(cut + 1));
            if (!share.empty()) {
                h.write_u64(4);
                write_sized(h, server);
                write_sized(h, share);
                return {2 + server.size() + 1 + share.size(), false};
            }
        }
    }
    if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
        h.write_u64(5);
        h.write(std::string(1, upper(p[0])));
        return {2, false};
    }
    return {0, false};
}

}  // namespace

// The meta-folder hash: SipHash-1-3, both keys zero, over a byte string F made from the path's
// bytes P. Every number in F is an unsigned 64-bit little-endian value.
//  1. Prefix. Windows form: "\\?\C:" gives 2 and the drive letter upper-cased; "\\?\UNC\server\share"
//     gives 1, len+server, len+share; another "\\?\name" gives 0, len+name; "\\.\name" gives 3,
//     len+name; "\\server\share" gives 4, len+server, len+share; "C:" gives 5 and the upper-cased
//     letter; anything else writes nothing. POSIX form: there is no prefix, nothing is written.
//  2. R is P after the prefix. Separators: "\" for the verbatim kinds, "\" or "/" for the other
//     Windows kinds, "/" alone in the POSIX form ("\" is an ordinary byte of a POSIX name).
//  3. Walk R with a start s = 0 and a counter c = 0. At each separator i: when i > s append R[s..i)
//     and set c = rotr(c + (i - s), 2); then s = i + 1, and outside the verbatim kinds a following
//     "." component (R continues with "." then a separator or the end) is skipped: s = i + 2.
//  4. Append the rest R[s..] the same way, then c itself.
// Separators are never hashed and empty components add nothing; c keeps "a/bc" apart from "ab/c".
std::uint64_t meta_folder_hash(std::string_view path, PathForm form) {
    SipHasher13 h;
    Prefix prefix;
    if (form == PathForm::Windows) prefix = hash_windows_prefix(h, path);
    const std::string_view r = path.substr(std::min(prefix.length, path.size()));
    auto is_separator = [&](char ch) {
        if (form == PathForm::Posix) return ch == '/';
        return ch == '\\' || (!prefix.verbatim && ch == '/');
    };
    std::uint64_t c = 0;
    std::size_t s = 0;
    auto component = [&](std::size_t end) {
        if (end <= s) return;
        h.write(r.substr(s, end - s));
        c = std::rotr(c + static_cast<std::uint64_t>(end - s), 2);
    };
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (!is_separator(r[i])) continue;
        component(i);
        s = i + 1;
        if (!prefix.verbatim && i + 1 < r.size() && r[i + 1] == '.' &&
            (i + 2 == r.size() || is_separator(r[i + 2]))) {
            s = i + 2;
        }
    }
    if (s < r.size()) component(r.size());
    h.write_u64(c);
    return h.finish();
}

std::uint64_t meta_folder_hash_windows(std::string_view path) { return meta_folder_hash(path, PathForm::Windows); }
std::uint64_t meta_folder_hash_posix(std::string_view path) { return meta_folder_hash(path, PathForm::Posix); }

std::optional<std::string> meta_folder_name(std::string_view canonical_path, PathForm form) {
    std::size_t root = 0;
    if (form == PathForm::Windows) {
        SipHasher13 unused;
        root = std::min(hash_windows_prefix(unused, canonical_path).length, canonical_path.size());
    }
    auto is_separator = [&](char ch) { return ch == '/' || (form == PathForm::Windows && ch == '\\'); };
    std::size_t end = canonical_path.size();
    while (end > root && is_separator(canonical_path[end - 1])) --end;
    std::size_t begin = end;
    while (begin > root && !is_separator(canonical_path[begin - 1])) --begin;
    const std::string_view last = canonical_path.substr(begin, end - begin);
    // A root (a drive, a share, "/") has no last component.
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return holdkit::path_display(std::filesystem::path(std::string(last))) + "-" +
           std::to_string(meta_folder_hash(canonical_path, form));
}

}  // namespace mediahold::workspace
