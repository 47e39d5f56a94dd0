#pragma once
// The media manager's local socket: a Unix-domain stream socket that only the user's own processes can
// use, served by one instance per user.
//
//   auto listener = LocalListener::bind(context.get_executor(), path);   // fails while another lives
//   for (;;) { auto client = co_await listener->accept(); ... }           // peers of our uid only

#include "holdkit/io_error.hpp"
#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <sys/un.h>

namespace holdkit::platform {

using LocalSocket = asio::local::stream_protocol::socket;

// The socket address of `path`; a path with a NUL byte or too long for an address is invalid input.
Result<sockaddr_un, IoError> local_socket_address(const std::filesystem::path& path);

// The per-user single-instance lock: flock on "<socket path>.lock", held while the value lives.
class InstanceLock {
public:
    // Busy (another instance holds it) is "Address already in use".
    static Result<InstanceLock, IoError> acquire(const std::filesystem::path& socket_path);
    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

class LocalListener {
public:
    // Takes the instance lock, removes a socket file that a dead instance left behind (anything else at
    // the path is refused and left alone), binds with mode 0600 and listens.
    static Result<LocalListener, IoError> bind(const asio::any_io_executor& executor,
                                               const std::filesystem::path& socket_path);

    LocalListener(LocalListener&&) noexcept = default;
    LocalListener& operator=(LocalListener&&) noexcept;
    ~LocalListener();

    // Waits for the next client of our own user; connections from other users are closed unanswered and
    // not reported. The socket is close-on-exec. Only one accept at a time.
    asio::awaitable<Result<LocalSocket, IoError>> accept();

    const std::filesystem::path& path() const { return path_; }

private:
    LocalListener(InstanceLock lock, std::filesystem::path path, asio::local::stream_protocol::acceptor acceptor)
        : lock_(std::move(lock)), path_(std::move(path)), acceptor_(std::move(acceptor)) {}
    void remove_socket_file();

    InstanceLock lock_;
    std::filesystem::path path_;
    asio::local::stream_protocol::acceptor acceptor_;
};

// LocalListener { path: "/run/user/1000/zq_mm_operator.sock" }
void debug_write(std::string& out, const LocalListener& listener);

// Connects to a local socket (clients and tests); the socket is close-on-exec.
Result<LocalSocket, IoError> connect_local_socket(const asio::any_io_executor& executor,
                                                  const std::filesystem::path& socket_path);

// Whether the peer of a connected Unix socket runs as `uid`.
bool peer_has_uid(int socket_fd, uid_t uid);

}  // namespace holdkit::platform
