/*
 * Runs the actor that owns the media generator child and hands it thumbnail requests. create and
 * create_service spawn a GeneratorClient first, and start_generator_actor gives the actor to a
 * supervisor. handle moves the client out of client_ for each exchange and puts it back only if
 * the child still runs; otherwise the actor stops itself. restarting then spawns a fresh child
 * from the same settings before the next request is taken.
 */
#include "generator/actor.hpp"

#include "generator/file_name.hpp"
#include "holdkit/path_text.hpp"
#include "holdkit/platform/process.hpp"

#include <cstdio>
#include <utility>

namespace mediahold::generator {
namespace {

void print_error_line(const std::string& text, const std::string& executable) {
    std::fprintf(stderr, "%s%s\n", text.c_str(), executable.c_str());
    std::fflush(stderr);
}

}  // namespace

GeneratorActor::GeneratorActor(GeneratorSettings settings, GeneratorClient client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

std::optional<GeneratorActor> GeneratorActor::create(asio::io_context& io, GeneratorSettings settings) {
    auto client = GeneratorClient::spawn(io, settings.executable);
    if (!client) return std::nullopt;
    return GeneratorActor(std::move(settings), std::move(*client));
}

std::optional<GeneratorActor> GeneratorActor::create_service(asio::io_context& io) {
    GeneratorSettings settings;
    settings.executable = generator_file_name(holdkit::platform::current_exe());
    // Copied before settings moves into create, so the error line can still name the executable.
    const std::string executable = settings.executable;
    auto actor = create(io, std::move(settings));
    if (!actor) print_error_line("Can't start stillwright with default bin: ", executable);
    return actor;
}

asio::awaitable<GenerateThumbnail::Reply> GeneratorActor::handle(GenerateThumbnail request,
                                                                 actor::Context<GeneratorActor>& ctx) {
    if (!client_) {
        // Not reached: a missing child stops the actor before it takes another request.
        GeneratorClientError missing =
            GeneratorClientError::Io{holdkit::IoError::from_kind(holdkit::IoErrorKind::NotConnected)};
        co_return holdkit::Err{GeneratorError{GeneratorError::Generator{missing.display()}}};
    }
    // Taken out for the exchange, so client_ stays empty until the outcome shows whether the child
    // survived.
    GeneratorClient client = std::move(*client_);
    client_.reset();
    helper::snapshot::Request message;
    message.input = holdkit::path_display(request.input);
    message.output = holdkit::path_display(request.output);
    message.transformation = std::move(request.transformation);

    auto exchange = generator_execute(client, message, settings_.exchange_limit);
    auto outcome = co_await std::move(exchange);
    // A failure with the child still alive, such as an error reply from the generator, keeps the
    // client; only a failure with an exited child stops the actor.
    if (!outcome && !client.is_running()) {
        // The child is gone: the supervisor restarts the actor with a new one, keeping the queue.
        ctx.stop();
    } else {
        client_.emplace(std::move(client));
    }
    if (!outcome) co_return holdkit::Err{GeneratorError{GeneratorError::Generator{outcome.error().display()}}};
    co_return std::move(*outcome);
}

bool GeneratorActor::restarting(actor::Context<GeneratorActor>& ctx) {
    // Reset first, so the old child is dropped (pipes closed, killed and reaped) before a new one
    // is spawned.
    client_.reset();
    auto client = GeneratorClient::spawn(ctx.io(), settings_.executable);
    if (!client) {
        print_error_line("Can't restart media-generator with bin: ", settings_.executable);
        return false;
    }
    client_.emplace(std::move(*client));
    return true;
}

std::optional<GeneratorActor::Address> start_generator_actor(asio::io_context& io, GeneratorSettings settings) {
    auto actor = GeneratorActor::create(io, std::move(settings));
    if (!actor) return std::nullopt;
    return actor::spawn_supervised(io, std::move(*actor));
}

}  // namespace mediahold::generator
