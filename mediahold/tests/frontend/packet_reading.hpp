#pragma once
// What a client's byte stream reads as: the packets in order and the error that ended them, through
// the connection's buffered reader or through the plain framing, for the tests and the fuzzer that
// hold the two to the same result.

#include "../../../holdkit/tests/packet_test_stream.hpp"
#include "frontend/connection/v1/packet_reader.hpp"

#include <memory>
#include <string>
#include <vector>

namespace mediahold::frontend::testing {

struct Reading {
    std::vector<holdkit::pipes::Payload> packets;
    std::string error;  // the debug form of the error that ended the reading; "hung" when none came
    bool operator==(const Reading&) const = default;
};

inline Reading read_through_connection(const std::vector<std::uint8_t>& input, std::size_t chunk) {
    asio::io_context context;
    auto stream = std::make_shared<holdkit::testing::ChunkedStream>(context.get_executor(), input, chunk);
    connection::v1::PacketReader<holdkit::testing::ChunkedStream> reader(stream);
    Reading reading;
    for (;;) {
        auto next = holdkit::testing::run_awaitable(context, reader.next());
        if (!next) return Reading{reading.packets, "hung"};
        if (!*next) {
            reading.error = next->error().debug();
            return reading;
        }
        reading.packets.push_back(std::move(**next));
    }
}

inline Reading read_plainly(const std::vector<std::uint8_t>& input) {
    asio::io_context context;
    holdkit::testing::ChunkedStream stream(context.get_executor(), input);
    Reading reading;
    for (;;) {
        auto next = holdkit::testing::run_awaitable(context, holdkit::pipes::read_packet(stream));
        if (!next) return Reading{reading.packets, "hung"};
        if (!*next) {
            reading.error = next->error().debug();
            return reading;
        }
        reading.packets.push_back(std::move(**next));
    }
}

}  // namespace mediahold::frontend::testing
