#pragma once
// GeneratorClient: the running media generator child with the write end of its standard input and
// the read end of its standard output, both driven asynchronously on the event loop. Dropping the
// client closes both pipes, kills the child and reaps it.

#include "generator/error.hpp"
#include "holdkit/result.hpp"
#include "proto/helper_snapshot.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace mediahold::generator {

class GeneratorClient {
public:
    // Starts `executable` (a bare name: the running program's own folder first, then the absolute
    // entries of PATH; never the current folder). Not found: Io "program not found".
    static holdkit::Result<GeneratorClient, GeneratorClientError> spawn(asio::io_context& io,
                                                                        const std::string& executable);

    GeneratorClient(GeneratorClient&&) noexcept;
    GeneratorClient& operator=(GeneratorClient&&) noexcept;
    ~GeneratorClient();

    // Without waiting: false once the child has exited (logged with its exit text).
    bool is_running();
    int pid() const;

private:
    struct Impl;
    explicit GeneratorClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend asio::awaitable<holdkit::Result<helper::snapshot::MediaInfo, GeneratorClientError>> generator_execute(
        GeneratorClient& client, const helper::snapshot::Request& request, std::chrono::milliseconds limit);
};

// One request/reply exchange with the child. On any I/O failure (including the time limit) the
// child is killed, so no half-read reply can be taken for a later request's.
asio::awaitable<holdkit::Result<helper::snapshot::MediaInfo, GeneratorClientError>> generator_execute(
    GeneratorClient& client, const helper::snapshot::Request& request, std::chrono::milliseconds limit);

}  // namespace mediahold::generator
