#include "writer.hpp"

#include "holdkit/pipes/packet.hpp"

namespace mediahold {

actor::Addr<Writer> Writer::start(asio::io_context& io, std::shared_ptr<holdkit::platform::LocalSocket> socket) {
    return actor::spawn(io, Writer(std::move(socket)));
}

asio::awaitable<OutgoingPacket::Reply> Writer::handle(OutgoingPacket packet, actor::Context<Writer>&) {
    if (broken_) co_return holdkit::Err{*broken_};
    // Header and payload in one buffer: one write for a small packet instead of two.
    const auto header = holdkit::pipes::encode_packet_length(packet.bytes.size());
    packet.bytes.insert(packet.bytes.begin(), header.begin(), header.end());
    auto written = co_await holdkit::pipes::detail::write_all(*socket_, asio::buffer(packet.bytes),
                                                              &holdkit::pipes::write_zero_error);
    if (!written) broken_ = written.error();
    co_return written;
}

}  // namespace mediahold
