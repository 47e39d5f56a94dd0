#pragma once
// Runs the real stillwright binary with piped standard streams, for tests that talk to it the way
// the media manager does.

#include "holdkit/pipes/packet.hpp"
#include "proto/helper_snapshot.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stillwright::testing {

class GeneratorProcess {
public:
    // `env` entries (NAME=value) are added to a clean environment holding PATH, NO_COLOR=1 and a
    // log folder under `scratch`. Standard error goes to a file read by stderr_text().
    GeneratorProcess(const std::filesystem::path& executable, const std::filesystem::path& scratch,
                     const std::vector<std::string>& env = {});
    ~GeneratorProcess();
    GeneratorProcess(const GeneratorProcess&) = delete;
    GeneratorProcess& operator=(const GeneratorProcess&) = delete;

    void send_bytes(const std::vector<std::uint8_t>& bytes);
    void send(const helper::snapshot::Request& request);
    // The next reply; nothing when standard output ended. Waits at most a minute, so a hung
    // generator fails the test instead of stalling it.
    std::optional<helper::snapshot::ResponseEnvelope> receive();
    // Whatever arrived on standard output until it closed.
    std::vector<std::uint8_t> drain_output();
    void close_input();
    // Stops reading replies: the generator's next write to standard output fails.
    void close_output();
    // Waits for the exit; the exit status, or 128 + signal.
    int wait();
    std::string stderr_text() const;
    // The standard-error lines that are not log lines.
    std::vector<std::string> plain_stderr_lines() const;

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::filesystem::path stderr_path_;
    std::optional<int> status_;
};

// The one reply's error text, or "" when the reply is no error.
std::string error_text(const helper::snapshot::ResponseEnvelope& reply);
// The reply's media information, when it is a response with metadata.
std::optional<helper::snapshot::MediaInfo> media_info(const helper::snapshot::ResponseEnvelope& reply);

}  // namespace stillwright::testing
