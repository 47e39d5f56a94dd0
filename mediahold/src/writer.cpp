#include "writer.hpp"

#include "holdkit/pipes/packet.hpp"

namespace mediahold {

actor::Addr<Writer> Writer::start(asio::io_context& io, std::shared_ptr<holdkit::platform::LocalSocket> socket) {
    return actor::spawn(io, Writer(std::move(socket)));
}

asio::awaitable<OutgoingPacket::Reply> Writer::handle(OutgoingPacket packet, actor::Context<Writer>&) {
    if (broken_) co_return holdkit::Err{*broken_};
    auto written = co_await holdkit::pipes::write_packet(*socket_, packet.bytes);
    if (!written) broken_ = written.error();
    co_return written;
}

}  // namespace mediahold
