/*
 * Splits the process's descriptors so that reply packets go through a private copy of standard
 * output, while descriptor 1 then refers to standard error.
 */
#include "packet_streams.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace stillwright {

holdkit::Result<PacketStreams, holdkit::IoError> claim_packet_streams() {
    // Above fd 2, close-on-exec: nothing started later inherits the reply stream.
    const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (replies < 0) return holdkit::Err{holdkit::IoError::last_os_error()};
    int rc = 0;
    // dup2 is retried when it is interrupted by a signal.
    do {
        rc = ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } while (rc < 0 && errno == EINTR);
    // On failure the copy is closed so that no descriptor leaks.
    if (rc < 0) {
        const auto error = holdkit::IoError::last_os_error();
        ::close(replies);
        return holdkit::Err{error};
    }
    // Requests stay on descriptor 0 unchanged.
    return PacketStreams{STDIN_FILENO, replies};
}

}  // namespace stillwright
