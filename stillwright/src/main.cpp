// stillwright, the media generator: a child process of the media manager that renders one snapshot
// per request on its standard input and answers on its standard output.

#include "generator.hpp"
#include "jpeg_writer.hpp"
#include "packet_streams.hpp"

#include "holdkit/debug.hpp"

#include <csignal>
#include <cstdio>
#include <string>

int main() {
    // Before any thread exists: nothing inherited may change the JPEG files, and a closed reply
    // pipe must show as a write error rather than kill the process.
    stillwright::clear_jpeg_environment();
    std::signal(SIGPIPE, SIG_IGN);

    auto error = [] {
        auto streams = stillwright::claim_packet_streams();
        if (!streams) return stillwright::MediaGeneratorError{stillwright::MediaGeneratorError::IO{std::move(streams).error()}};
        return stillwright::run_generator(streams.value());
    }();

    std::string line = "Error: ";
    holdkit::debug::write(line, error);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
