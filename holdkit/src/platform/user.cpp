/*
 * Returns the effective user's login name from the password database, or "Unknown" when the lookup
 * fails, the name is empty, or it is not well-formed UTF-8. The checker accepts only shortest-form
 * sequences of up to four bytes, at most U+10FFFF, with surrogates excluded.
 */
#include "holdkit/platform/user.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace holdkit::platform {
namespace {
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t code;
        // ASCII advances one byte; 0xC0, 0xC1 and 0xF5 and above are refused as leads because they
        // can only begin overlong or out-of-range forms.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // E.g. E0 80 80 decodes to 0 with length 3, which is below 0x800, so it is overlong.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}
}  // namespace

std::string current_user_name() {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer is too small; it doubles from 1024 up to 1 MiB, and an ERANGE at
        // that size falls through to "Unknown".
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // found stays null when no entry exists for the uid, even though rc is 0.
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "Unknown";
        std::string name(found->pw_name);
        if (name.empty() || !is_valid_utf8(name)) return "Unknown";
        return name;
    }
}

}  // namespace holdkit::platform
