#pragma once
// The media generator's packet streams. Standard output carries nothing but reply packets: a private
// copy of descriptor 1 takes the packets and descriptor 1 itself is pointed at standard error, so
// whatever a library prints cannot land inside the stream.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

namespace stillwright {

struct PacketStreams {
    int requests = 0;  // standard input
    int replies = -1;  // the private copy of standard output
};

// Call once at start-up, before anything can print.
holdkit::Result<PacketStreams, holdkit::IoError> claim_packet_streams();

}  // namespace stillwright
