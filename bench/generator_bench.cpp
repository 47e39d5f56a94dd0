// One GenerateThumbnail through the generator actor to a child that answers at once, beside the
// floor: the same request and reply bytes over the child's pipes with plain blocking calls.
// Times are wall-clock: the child's work is part of every round trip.
#include "generator/actor.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/platform/child_process.hpp"
#include "holdkit/platform/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

using namespace mediahold::generator;

// No output path: the scripted child answers without writing a JPEG.
constexpr const char* kInput = "/srv/show/Assets/clip.mp4";

void per_round_trip(benchmark::State& state) {
    state.counters["per_round_trip"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: blocking packet write and read on the child's pipes, no event loop, no actor.
void BM_RawPipeRoundTrip(benchmark::State& state) {
    holdkit::platform::ignore_sigpipe();
    auto child = holdkit::platform::ChildProcess::spawn(SCRIPTED_GENERATOR_PATH);
    if (!child) throw std::runtime_error(child.error().display());
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    helper::snapshot::Request request;
    request.input = kInput;
    for (auto _ : state) {
        const auto payload = helper::snapshot::encode_snapshot_request(request);
        if (!holdkit::pipes::blocking::write_packet(in.get(), payload)) throw std::runtime_error("write failed");
        auto reply = holdkit::pipes::blocking::read_packet(out.get());
        if (!reply) throw std::runtime_error("read failed");
        auto envelope = helper::snapshot::decode_response_envelope(*reply);
        benchmark::DoNotOptimize(envelope);
    }
    per_round_trip(state);
}
BENCHMARK(BM_RawPipeRoundTrip)->UseRealTime();

// The exchange alone: asynchronous pipes on the event loop, without the actor's mailbox.
void BM_ClientExchange(benchmark::State& state) {
    holdkit::platform::ignore_sigpipe();
    asio::io_context io;
    auto client = GeneratorClient::spawn(io, SCRIPTED_GENERATOR_PATH);
    if (!client) throw std::runtime_error(client.error().display());
    helper::snapshot::Request request;
    request.input = kInput;
    for (auto _ : state) {
        bool done = false;
        auto exchange = [&]() -> asio::awaitable<void> {
            auto outcome = co_await generator_execute(*client, request, std::chrono::seconds(120));
            if (!outcome) throw std::runtime_error(outcome.error().display());
            done = true;
        };
        asio::co_spawn(io, exchange(), asio::detached);
        io.restart();
        while (!done) io.run_one();
    }
    per_round_trip(state);
}
BENCHMARK(BM_ClientExchange)->UseRealTime();

void BM_GenerateThumbnailThroughActor(benchmark::State& state) {
    holdkit::platform::ignore_sigpipe();
    asio::io_context io;
    GeneratorSettings settings;
    settings.executable = SCRIPTED_GENERATOR_PATH;
    auto addr = start_generator_actor(io, settings);
    if (!addr) throw std::runtime_error("the scripted generator did not start");
    for (auto _ : state) {
        bool done = false;
        auto ask = [&]() -> asio::awaitable<void> {
            GenerateThumbnail message;
            message.input = kInput;
            auto answer = co_await addr->ask(std::move(message));
            if (!answer || !*answer) throw std::runtime_error("no media info");
            done = true;
        };
        asio::co_spawn(io, ask(), asio::detached);
        io.restart();  // the loop stops each time it runs out of work
        while (!done) io.run_one();
    }
    per_round_trip(state);
}
BENCHMARK(BM_GenerateThumbnailThroughActor)->UseRealTime();

}  // namespace
