// A client's arbitrary bytes, delivered in chunks of a size the input chooses, read through the
// connection's buffered packet reader: the same packets and the same closing error as the plain
// framing reads from them.
#include "../mediahold/tests/frontend/packet_reading.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} % 16 + 1;
    const std::vector<std::uint8_t> input(data + 1, data + size);
    using namespace mediahold::frontend::testing;
    const Reading expected = read_plainly(input);
    if (read_through_connection(input, chunk) != expected) std::abort();
    if (read_through_connection(input, holdkit::testing::kUnlimited) != expected) std::abort();
    return 0;
}
