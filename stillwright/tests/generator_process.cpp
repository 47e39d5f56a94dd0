/*
 * Runs the stillwright binary as a child process for tests. The constructor spawns it with
 * standard input and output on pipes and standard error in a per-process file under the scratch
 * folder. send and send_bytes write length-framed request packets; receive and drain_output read
 * the other side, each read guarded by a one-minute wait. wait closes the input and reaps the
 * child once, caching the status so the destructor knows whether it must still kill and reap it.
 * error_text and media_info tell the two reply kinds apart.
 */
#include "generator_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace stillwright::testing {
namespace {

// errno is read when the exception is built, so this must be called straight after the call that
// failed.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Waits until fd can be read, for at most a minute.
void await_readable(int fd) {
    // poll also reports readable on hang-up, so a child that closed its output wakes this wait and
    // the following read sees end of file. Only a timeout of 60 000 ms throws here.
    pollfd p{fd, POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, 60'000);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) throw std::runtime_error("stillwright gave no reply within a minute");
    check(rc > 0, "poll");
}

}  // namespace

GeneratorProcess::GeneratorProcess(const std::filesystem::path& executable, const std::filesystem::path& scratch,
                                   const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    // The counter keeps stderr file names apart when one test process starts several generators.
    static int serial = 0;
    stderr_path_ = scratch / ("stderr-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".txt");

    int to_child[2];
    int from_child[2];
    // With close-on-exec on every end, the child keeps only the dup2 copies on 0 and 1. Otherwise
    // an inherited write end would keep its own input from ever reaching end of file.
    check(::pipe2(to_child, O_CLOEXEC) == 0, "pipe");
    check(::pipe2(from_child, O_CLOEXEC) == 0, "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // Standard error is opened and truncated in the child, so each generator starts with an empty
    // file.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // The environment is built from nothing: these three entries, PATH if the test has one, then
    // the caller's entries.
    std::vector<std::string> vars = {"NO_COLOR=1", "XDG_STATE_HOME=" + (scratch / "state").string(),
                                     "HOME=" + scratch.string()};
    if (const char* path = std::getenv("PATH")) vars.push_back(std::string("PATH=") + path);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // envp points into the strings in vars, which must stay alive and unchanged until posix_spawn
    // returns.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = executable.string();
    char* argv[] = {exe.data(), nullptr};

    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends are already closed in the parent, so closing in_ gives the child end of
    // input, and the child's exit gives out_ end of file.
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so it is copied there for
        // check to report.
        errno = rc;
        check(false, "posix_spawn");
    }
}

GeneratorProcess::~GeneratorProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // A child that wait already reaped is left alone; any other is killed and reaped so no process
    // outlives the test.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Short writes continue from where they stopped, and EINTR retries. A zero-byte write counts as a
// failure.
void GeneratorProcess::send_bytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        check(n > 0, "write to stillwright");
        done += static_cast<std::size_t>(n);
    }
}

void GeneratorProcess::send(const helper::snapshot::Request& request) {
    const auto payload = helper::snapshot::encode_snapshot_request(request);
    // The packet is the length header followed by the encoded request, sent as one buffer.
    auto header = holdkit::pipes::encode_packet_length(payload.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    send_bytes(bytes);
}

std::optional<helper::snapshot::ResponseEnvelope> GeneratorProcess::receive() {
    await_readable(out_);
    auto payload = holdkit::pipes::blocking::read_packet(out_);
    // An empty result means the stream ended before a packet arrived; an undecodable packet throws
    // instead.
    if (!payload) return std::nullopt;
    auto reply = helper::snapshot::decode_response_envelope(payload.value());
    if (!reply) throw std::runtime_error("undecodable reply: " + reply.error().display());
    return std::move(reply).value();
}

// Every read waits for at most a minute, so a child that keeps its output open without writing
// fails the test.
std::vector<std::uint8_t> GeneratorProcess::drain_output() {
    std::vector<std::uint8_t> out;
    for (;;) {
        await_readable(out_);
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        check(n >= 0, "read from stillwright");
        if (n == 0) return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

void GeneratorProcess::close_input() {
    // Setting the descriptor to -1 makes repeated calls and the destructor harmless.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void GeneratorProcess::close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

int GeneratorProcess::wait() {
    if (!status_) {
        // The input is closed first, otherwise a child still waiting for requests would never exit
        // and waitpid would block.
        close_input();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // For example, exit(1) gives 1, and death by SIGKILL gives 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
}

std::string GeneratorProcess::stderr_text() const {
    // The file is read afresh on every call, so the text includes everything the child has written
    // so far.
    std::ifstream in(stderr_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> GeneratorProcess::plain_stderr_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(stderr_text());
    for (std::string line; std::getline(in, line);) {
        // Log lines start with their time stamp: 4-digit year and a dash.
        const bool log_line = line.size() > 5 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                              std::isdigit(static_cast<unsigned char>(line[3])) && line[4] == '-';
        if (!log_line) lines.push_back(line);
    }
    return lines;
}

std::string error_text(const helper::snapshot::ResponseEnvelope& reply) {
    // Both a missing result and a successful response give "", so "" does not tell those two
    // apart.
    if (!reply.result) return "";
    if (const auto* e = std::get_if<helper::snapshot::Error>(&*reply.result)) return e->message;
    return "";
}

std::optional<helper::snapshot::MediaInfo> media_info(const helper::snapshot::ResponseEnvelope& reply) {
    if (!reply.result) return std::nullopt;
    // This is nothing for a missing result, for an error reply, or for a response whose metadata
    // is itself empty.
    if (const auto* r = std::get_if<helper::snapshot::Response>(&*reply.result)) return r->metadata;
    return std::nullopt;
}

}  // namespace stillwright::testing
