#pragma once
// The media manager's local-socket name: the base name, "_", the user's name and ".sock", so every user
// of a machine has a socket of their own. The socket lives in the user's runtime folder.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace holdkit {

class SocketNameError {
public:
    struct IOError {
        IoError error;
        friend bool operator==(const IOError&, const IOError&) = default;
    };

    SocketNameError(IOError e) : value_(std::move(e)) {}
    const IoError& io_error() const { return value_.error; }
    friend bool operator==(const SocketNameError&, const SocketNameError&) = default;

private:
    IOError value_;
};

// IOError(Custom { kind: InvalidInput, error: "..." })
void debug_write(std::string& out, const SocketNameError& error);

// "zq_mm" and "operator" give "zq_mm_operator.sock".
std::string socket_name(std::string_view base, std::string_view user_name);

// <runtime folder>/<base>_<current user>.sock. Fails when the runtime folder cannot be had or the path
// cannot be a socket address (a NUL byte in it, or too long). Does not touch the socket.
Result<std::filesystem::path, SocketNameError> local_socket_name(std::string_view base);

}  // namespace holdkit
