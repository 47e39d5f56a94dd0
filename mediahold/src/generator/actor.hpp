#pragma once
// GeneratorActor: the one gateway of the process to the media generator child. Requests from every
// workspace queue in its mailbox and are exchanged with the child strictly one at a time. When an
// exchange fails and the child has exited, the actor stops and its supervisor restarts it with a
// new child, keeping the queued requests.

#include "actor/actor.hpp"
#include "generator/client.hpp"
#include "generator/error.hpp"
#include "holdkit/result.hpp"
#include "proto/helper_snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace mediahold::generator {

struct GenerateThumbnail {
    using Reply = holdkit::Result<helper::snapshot::MediaInfo, GeneratorError>;
    std::filesystem::path input;
    std::filesystem::path output;
    std::optional<helper::snapshot::Transformation> transformation;
};

struct GeneratorSettings {
    std::string executable;  // a bare name, looked up as GeneratorClient::spawn does
    // An exchange that takes longer ends the child; the request fails and the actor restarts.
    std::chrono::milliseconds exchange_limit{std::chrono::seconds(120)};
};

class GeneratorActor {
public:
    using Address = actor::Addr<GeneratorActor>;

    // Starts the child at once; nullopt when it cannot (the caller says so on standard error).
    static std::optional<GeneratorActor> create(asio::io_context& io, GeneratorSettings settings);
    // The lazily built service: the executable name from the running program's own name.
    // Not startable: "Can't start stillwright with default bin: <name>" on standard error.
    static std::optional<GeneratorActor> create_service(asio::io_context& io);

    asio::awaitable<GenerateThumbnail::Reply> handle(GenerateThumbnail request, actor::Context<GeneratorActor>& ctx);
    bool restarting(actor::Context<GeneratorActor>& ctx);

private:
    explicit GeneratorActor(GeneratorSettings settings, GeneratorClient client);
    GeneratorSettings settings_;
    std::optional<GeneratorClient> client_;
};

// Spawns the supervised GeneratorActor with its first child; nullopt when the child cannot start.
// The caller registers the address in the registry.
std::optional<GeneratorActor::Address> start_generator_actor(asio::io_context& io, GeneratorSettings settings);

}  // namespace mediahold::generator
