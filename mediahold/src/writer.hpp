#pragma once
// Writer: the one actor that writes to a client's socket. Replies and notifications arrive as
// OutgoingPacket messages and go out as whole packets, one at a time, in mailbox order; each sender
// hears whether its own packet was written.
//
// After a failed write the stream may hold part of a packet, so the client could no longer frame
// anything that followed it: every later packet fails at once with the same error.

#include "actor/actor.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/platform/local_socket.hpp"
#include "holdkit/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mediahold {

struct OutgoingPacket {
    using Reply = holdkit::Result<void, holdkit::IoError>;
    std::vector<std::uint8_t> bytes;  // one encoded ServerMessage
};

using PacketRecipient = actor::Recipient<OutgoingPacket>;

class Writer {
public:
    // The write side of a client socket; the read side may be in use by a reader at the same time.
    explicit Writer(std::shared_ptr<holdkit::platform::LocalSocket> socket) : socket_(std::move(socket)) {}

    static actor::Addr<Writer> start(asio::io_context& io, std::shared_ptr<holdkit::platform::LocalSocket> socket);

    asio::awaitable<OutgoingPacket::Reply> handle(OutgoingPacket packet, actor::Context<Writer>& ctx);

private:
    std::shared_ptr<holdkit::platform::LocalSocket> socket_;
    std::optional<holdkit::IoError> broken_;
};

}  // namespace mediahold
