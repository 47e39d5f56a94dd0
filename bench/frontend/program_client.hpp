/*
 * Starts the media manager in a temporary home whose runtime, data and state folders replace the
 * XDG ones, then talks to it over its Unix socket with blocking calls. A benchmark first builds a
 * RunningProgram, then opens connections with greeted, or with started when a show must be loaded.
 * Packets are a length header from holdkit's pipes followed by the payload: framed writes them and
 * read_packet reads them. The socket helpers send every error to fail, so they return only on
 * success.
 */
#pragma once
// The benchmarks' side of the running media manager: the program started in folders of its own,
// and a plain blocking client of its socket. Any failure ends the benchmark with a message.

#include "../../mediahold/tests/frontend/launch.hpp"
#include "holdkit/pipes/packet.hpp"
#include "holdkit/platform/user.hpp"
#include "holdkit/socket_name.hpp"
#include "holdkit/testing/temp_dir.hpp"
#include "proto/testing/messages.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mediahold::bench {

namespace hw = helper::workspace;
using Bytes = std::vector<std::uint8_t>;

// program_invocation_short_name is the GNU name of the running binary, so the message names the
// benchmark; the exit status is 1.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline int connect_to(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and at most sizeof(sun_path) - 1 bytes are copied, so the path
    // stays terminated even if it is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail("connect " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}
inline void send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give an error here instead of a SIGPIPE that would end
        // the process without a message.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
        // A send may write fewer bytes than asked, so the pointer and count move on and the loop
        // sends the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
inline void send_all(int fd, const Bytes& bytes) { send_all(fd, bytes.data(), bytes.size()); }
inline void read_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv of 0 means the peer shut the connection; a negative result other than EINTR is
        // reported the same way.
        if (n <= 0) fail("the server closed the socket");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
inline Bytes framed(const Bytes& payload) {
    const auto header = holdkit::pipes::encode_packet_length(payload.size());
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}
inline Bytes read_packet(int fd) {
    holdkit::pipes::PacketHeader header{};
    read_all(fd, header.data(), header.size());
    // The header gives the payload size, and then exactly that many bytes are read; a length of
    // zero reads nothing.
    Bytes payload(holdkit::pipes::decode_packet_length(header));
    read_all(fd, payload.data(), payload.size());
    return payload;
}
inline hw::ServerMessage read_message(int fd) {
    auto decoded = proto::testing::decode_server_message(read_packet(fd));
    if (!decoded) fail("undecodable server message");
    return std::move(*decoded);
}

// A connection to the media manager's socket after the handshake.
inline int greeted(const std::filesystem::path& socket) {
    const int fd = connect_to(socket);
    const std::uint8_t offer[8] = {'m', 'm', 'v', 'e', 'r', 1, 0, 0};
    send_all(fd, offer, 8);
    std::uint8_t answer[8];
    read_all(fd, answer, 8);
    // Only the first five bytes of the eight-byte answer are checked; the other three are read so
    // the stream lines up for the packets that follow.
    if (std::memcmp(answer, "mmvac", 5) != 0) fail("handshake refused");
    return fd;
}

// A connection after the handshake and a successful Start of the show; statuses that come before
// the reply are passed over.
inline int started(const std::filesystem::path& socket, const std::filesystem::path& show) {
    const int fd = greeted(socket);
    hw::Start start;
    start.show_directory = show.string();
    send_all(fd, framed(proto::testing::encode_request("start", start)));
    for (;;) {
        auto message = read_message(fd);
        auto* reply = std::get_if<hw::ReplyEnvelope>(&*message.payload);
        // Anything that is not a reply envelope, such as a status, is dropped, and reading goes
        // on.
        if (!reply) continue;
        if (std::holds_alternative<hw::ErrorReply>(*reply->result)) fail("Start refused: " + show.string());
        return fd;
    }
}

// The program running in folders of its own (runtime, data and state), logging warnings and worse
// to "stderr.txt" there; stopped with SIGTERM and waited for when this goes.
struct RunningProgram {
    // Shared so the same folders can be handed to a later RunningProgram; it is declared before
    // dir, so it is set first and dir can refer to *home.
    std::shared_ptr<holdkit::testing::TempDir> home;  // kept for the next program on the same data
    const holdkit::testing::TempDir& dir;
    pid_t pid = -1;
    std::filesystem::path socket;

    explicit RunningProgram(const std::filesystem::path& program,
                            std::shared_ptr<holdkit::testing::TempDir> folders =
                                std::make_shared<holdkit::testing::TempDir>())
        : home(std::move(folders)), dir(*home) {
        namespace fs = std::filesystem;
        const fs::path run = dir.path() / "run";
        fs::create_directories(run);
        // The runtime folder is made readable by its owner only, as the XDG base directory rules
        // require.
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir.path() / "data");
        fs::create_directories(dir.path() / "state");
        socket = run / holdkit::socket_name("zq_mm", holdkit::platform::current_user_name());
        // Without this, a socket left by an earlier run would let the wait below end before this
        // program is listening.
        fs::remove(socket);  // left by a program before
        const std::map<std::string, std::string> variables{
            {"XDG_RUNTIME_DIR", run.string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"MEDIAHOLD_LOG", "warn"},
            {"NO_COLOR", "1"},
        };
        pid = mediahold::frontend::testing::launch(program, variables, dir.path() / "stderr.txt");
        if (pid < 0) fail("cannot start " + program.string());
        // Polls every 10 ms, 3000 times, so the program has about 30 seconds to create its socket.
        for (int i = 0; i < 3000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(socket)) fail("the media manager did not come up");
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    // The constructor exits unless pid is valid, so the signal goes to this child; waitpid reaps
    // it, and the next program on the same folders starts only after it has gone.
    ~RunningProgram() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

}  // namespace mediahold::bench
