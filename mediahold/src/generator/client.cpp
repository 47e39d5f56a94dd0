/*
 * Wraps the media generator child process and runs one request/reply packet exchange with it at a
 * time. spawn finds the program and starts it, and Impl turns its stdin and stdout into asio
 * stream descriptors. generator_execute encodes the request, writes and reads one packet under a
 * steady timer, then decodes the reply envelope into MediaInfo or a GeneratorClientError. The
 * timer handler and the coroutine share a Deadline, so a timer that fires after the exchange has
 * finished does nothing. A timeout or pipe failure kills the child, which is what is_running later
 * reports to the actor.
 */
#include "generator/client.hpp"

#include "holdkit/logging/event.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/platform/child_process.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <utility>

namespace mediahold::generator {
namespace {

constexpr const char* kTarget = "mediahold::generator::client";

using helper::snapshot::MediaInfo;
using helper::snapshot::Request;
using helper::snapshot::Response;
using holdkit::Err;
using holdkit::IoError;

using Outcome = holdkit::Result<MediaInfo, GeneratorClientError>;

GeneratorClientError io_error(IoError error) { return GeneratorClientError::Io{std::move(error)}; }

IoError timed_out(std::chrono::milliseconds limit) {
    return IoError::custom(holdkit::IoErrorKind::TimedOut,
                           "the media generator's answer timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace

// The child is declared first so that it goes last: the pipes close, then it is killed and reaped.
struct GeneratorClient::Impl {
    // child must be initialized before the descriptors take the raw pipe ends released from it,
    // which the member order ensures.
    Impl(asio::io_context& io, holdkit::platform::ChildProcess process)
        : child(std::move(process)),
          input(io, child.take_stdin().release()),
          output(io, child.take_stdout().release()) {}

    holdkit::platform::ChildProcess child;
    asio::posix::stream_descriptor input;   // the child's standard input
    asio::posix::stream_descriptor output;  // the child's standard output
};

holdkit::Result<GeneratorClient, GeneratorClientError> GeneratorClient::spawn(asio::io_context& io,
                                                                              const std::string& executable) {
    auto program = holdkit::platform::find_program(executable);
    if (!program) return Err{io_error(std::move(program).error())};
    auto child = holdkit::platform::ChildProcess::spawn(*program);
    if (!child) return Err{io_error(std::move(child).error())};
    return GeneratorClient(std::make_unique<Impl>(io, std::move(*child)));
}

GeneratorClient::GeneratorClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeneratorClient::GeneratorClient(GeneratorClient&&) noexcept = default;
GeneratorClient& GeneratorClient::operator=(GeneratorClient&&) noexcept = default;
GeneratorClient::~GeneratorClient() = default;

bool GeneratorClient::is_running() {
    auto status = impl_->child.try_wait();
    // An error from try_wait and a child with no exit status yet both count as running; only a
    // known exit status gives false.
    if (!status || !*status) return true;
    const std::string code = holdkit::platform::exit_text(**status);
    HOLD_DEBUG(kTarget, "Media generator exited with code.", holdkit::log::display("code", code));
    return false;
}

int GeneratorClient::pid() const { return impl_->child.pid(); }

namespace {

// The request packet down, the reply packet back; any failure leaves the pipes out of step.
asio::awaitable<holdkit::Result<holdkit::pipes::Payload, IoError>> exchange_packets(
    asio::posix::stream_descriptor& input, asio::posix::stream_descriptor& output,
    const std::vector<std::uint8_t>& payload) {
    auto written = co_await holdkit::pipes::write_packet(input, payload);
    if (!written) co_return Err{std::move(written).error()};
    HOLD_TRACE(kTarget, "Written bytes to media-generator", holdkit::log::value("byte_count", payload.size()));
    co_return co_await holdkit::pipes::read_packet(output);
}

// What the timer and the exchange share: the timer acts only while the exchange still runs.
struct Deadline {
    bool done = false;
    bool expired = false;
};

}  // namespace

asio::awaitable<Outcome> generator_execute(GeneratorClient& client, const Request& request,
                                           std::chrono::milliseconds limit) {
    HOLD_DEBUG(kTarget, "About to execute vxAPI request.", holdkit::log::debug("request", request));
    GeneratorClient::Impl& impl = *client.impl_;
    const std::vector<std::uint8_t> payload = helper::snapshot::encode_snapshot_request(request);

    // Held by shared pointer so the timer handler can read it whenever it runs.
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(impl.input.get_executor(), limit);
    timer.async_wait([deadline, &impl](const std::error_code& ec) {
        // ec is set when the cancel below ran first; done covers a handler already queued before
        // that cancel.
        if (ec || deadline->done) return;
        deadline->expired = true;
        // Killing the child ends whichever pipe operation runs now or starts next.
        impl.input.cancel();
        impl.output.cancel();
        impl.child.kill_and_reap();
    });
    auto packets = exchange_packets(impl.input, impl.output, payload);
    auto reply = co_await std::move(packets);
    // Set before cancelling, so a handler already queued sees the exchange finished and leaves the
    // child alone.
    deadline->done = true;
    timer.cancel();

    // Checked before reply, because after a timeout the pipe error is only the cancellation; with
    // the default limit the text ends "timed out after 120000 ms".
    if (deadline->expired) co_return Err{io_error(timed_out(limit))};
    if (!reply) {
        // Part of a packet may still sit in a pipe: only a new child brings the streams back in step.
        impl.child.kill_and_reap();
        co_return Err{io_error(std::move(reply).error())};
    }

    // The packet was read whole, so decode failures, a missing result, an Error result and a
    // missing metadata field each fail without killing the child.
    auto envelope = helper::snapshot::decode_response_envelope(*reply);
    if (!envelope) co_return Err{GeneratorClientError{GeneratorClientError::Protobuf{std::move(envelope).error()}}};
    if (!envelope->result) co_return Err{GeneratorClientError{GeneratorClientError::NoResult{}}};
    if (auto* error = std::get_if<helper::snapshot::Error>(&*envelope->result)) {
        co_return Err{GeneratorClientError{GeneratorClientError::Generator{std::move(error->message)}}};
    }
    auto& response = std::get<Response>(*envelope->result);
    if (!response.metadata) co_return Err{GeneratorClientError{GeneratorClientError::NoMetadata{}}};
    co_return std::move(*response.metadata);
}

}  // namespace mediahold::generator
