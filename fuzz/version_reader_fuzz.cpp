// Reads one handshake message from arbitrary bytes in chunks the input chooses: the reader takes at most
// 8 bytes, gives the same answer for every chunking, and accepts only the three command words.
#include "holdkit/display.hpp"
#include "holdkit/version.hpp"

#include "../holdkit/tests/packet_test_stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {
std::string read_once(const std::vector<std::uint8_t>& input, std::size_t chunk) {
    asio::io_context context;
    holdkit::testing::ChunkedStream stream(context.get_executor(), input, chunk);
    auto read = holdkit::testing::run_awaitable(context, holdkit::version::read_version_command(stream));
    if (!read) std::abort();
    if (stream.consumed() > holdkit::version::VERSION_MESSAGE_SIZE) std::abort();
    if (!*read) {
        if ((read->error().io() != nullptr) != (input.size() < 8)) std::abort();
        return read->error().display();
    }
    const auto& message = **read;
    const auto word = holdkit::version::command_word(message.command);
    if (!std::equal(word.begin(), word.end(), input.begin())) std::abort();
    if (message.version.major != input[5] || message.version.minor != input[6] || message.version.patch != input[7])
        std::abort();
    return holdkit::display::to_string(message.command) + " " + message.version.display();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} % 9 + 1;
    const std::vector<std::uint8_t> input(data + 1, data + size);
    if (read_once(input, chunk) != read_once(input, holdkit::testing::kUnlimited)) std::abort();
    return 0;
}
