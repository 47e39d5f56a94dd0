/*
 * Builds the local socket path as <runtime folder>/<base>_<user>.sock and checks that the platform
 * can form a socket address from it. Any I/O error from either step is wrapped as
 * SocketNameError::IOError.
 */
#include "holdkit/socket_name.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "holdkit/platform/runtime_dir.hpp"
#include "holdkit/platform/user.hpp"

namespace holdkit {

void debug_write(std::string& out, const SocketNameError& error) {
    debug::Tuple(out, "IOError").value(error.io_error()).finish();
}

std::string socket_name(std::string_view base, std::string_view user_name) {
    std::string name;
    // The extra 6 covers the underscore and ".sock"; e.g. base "app" and user "ana" give
    // "app_ana.sock".
    name.reserve(base.size() + user_name.size() + 6);
    name += base;
    name += '_';
    name += user_name;
    name += ".sock";
    return name;
}

Result<std::filesystem::path, SocketNameError> local_socket_name(std::string_view base) {
    auto folder = platform::runtime_dir();
    if (!folder) return Err{SocketNameError::IOError{std::move(folder).error()}};
    std::filesystem::path path = *folder / socket_name(base, platform::current_user_name());
    // The address is built only to check the path and is then dropped.
    if (auto address = platform::local_socket_address(path); !address) {
        return Err{SocketNameError::IOError{std::move(address).error()}};
    }
    return path;
}

}  // namespace holdkit
