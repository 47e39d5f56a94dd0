#pragma once
// ListenError: why the server could not take its socket. The program reports it as its own error.

#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/socket_name.hpp"

namespace mediahold {

namespace listen_error {
// The socket's path could not be built.
struct Pipe {
    holdkit::SocketNameError error;
};
// Binding or listening failed, or another instance holds the socket.
struct IO {
    holdkit::IoError error;
};
}  // namespace listen_error

class ListenError : public holdkit::ErrorEnum<listen_error::Pipe, listen_error::IO> {
public:
    using Pipe = listen_error::Pipe;
    using IO = listen_error::IO;
    using ErrorEnum::ErrorEnum;
};

}  // namespace mediahold
