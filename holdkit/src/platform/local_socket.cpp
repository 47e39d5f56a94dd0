/*
 * Runs a single-instance Unix domain socket server and its client side on asio.
 * LocalListener::bind validates the path, takes an exclusive flock on a sibling ".lock" file,
 * removes a leftover socket file, then binds, restricts the file mode, listens and hands the
 * descriptor to an asio acceptor. The listener holds the lock for its lifetime and removes the
 * socket file when destroyed or overwritten. accept drops peers running under a different user id
 * from this process's effective one. connect_local_socket is the client path and applies the same
 * address checks.
 */
#include "holdkit/platform/local_socket.hpp"

#include "holdkit/debug.hpp"

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace holdkit::platform {
namespace {
// Completions arrive as a tuple holding the error code, so failures come back as values instead of
// exceptions.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

IoError invalid_path(std::string message) { return IoError::custom(IoErrorKind::InvalidInput, std::move(message)); }

// With the instance lock held, a socket file at the path was left by an instance that is gone.
Result<void, IoError> clear_stale_socket(const std::filesystem::path& path) {
    // lstat inspects the path itself, so a symlink at the socket path is reported as not a socket
    // and left in place.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return Ok;
        return Err{IoError::last_os_error()};
    }
    if (!S_ISSOCK(info.st_mode)) {
        return Err{IoError::custom(IoErrorKind::AlreadyExists,
                                   path.string() + " exists and is not a socket; it is left alone")};
    }
    // ENOENT is tolerated in case the file disappeared between lstat and unlink.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{IoError::last_os_error()};
    return Ok;
}

// The descriptor is released from UniqueFd only after assign succeeds; on failure UniqueFd still
// owns it and closes it.
Result<LocalSocket, IoError> adopt_socket(const asio::any_io_executor& executor, UniqueFd fd) {
    LocalSocket socket(executor);
    std::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return Err{IoError::from_error_code(ec)};
    fd.release();
    return socket;
}
}  // namespace

// sun_path must hold the path plus a terminating NUL, which the zero-initialised address supplies;
// with Linux's 108-byte sun_path the longest accepted path is 107 bytes.
Result<sockaddr_un, IoError> local_socket_address(const std::filesystem::path& path) {
    const std::string& text = path.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.empty()) return Err{invalid_path("socket path is empty")};
    // An embedded NUL would silently cut the path short at the socket layer.
    if (text.find('\0') != std::string::npos) return Err{invalid_path("socket path contains a NUL byte")};
    if (text.size() >= sizeof(address.sun_path)) {
        return Err{invalid_path("socket path is " + std::to_string(text.size()) + " bytes long; the limit is " +
                                std::to_string(sizeof(address.sun_path) - 1))};
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

// O_NOFOLLOW refuses a symlink as the lock file. Because flock is dropped when its descriptor
// closes, including when a process dies, a lock already held means a live instance, reported as
// EADDRINUSE.
Result<InstanceLock, IoError> InstanceLock::acquire(const std::filesystem::path& socket_path) {
    const std::string lock_path = socket_path.native() + ".lock";
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Err{IoError::last_os_error()};
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Err{IoError::from_os(EADDRINUSE)};
        return Err{IoError::last_os_error()};
    }
    return InstanceLock(std::move(fd));
}

Result<LocalListener, IoError> LocalListener::bind(const asio::any_io_executor& executor,
                                                   const std::filesystem::path& socket_path) {
    auto address = local_socket_address(socket_path);
    if (!address) return Err{std::move(address).error()};
    auto lock = InstanceLock::acquire(socket_path);
    if (!lock) return Err{std::move(lock).error()};
    // Runs only while holding the lock, so it cannot remove the socket of an instance that is
    // still running.
    if (auto cleared = clear_stale_socket(socket_path); !cleared) return Err{std::move(cleared).error()};

    // Non-blocking, so accept4 returns EAGAIN rather than hanging when another waiter has taken
    // the connection.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Err{IoError::last_os_error()};
    // A failed bind creates no file, so these returns need no unlink; the fail helper below is for
    // failures after the file exists.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        return Err{IoError::last_os_error()};
    }
    // The folder is closed to others already; the file mode keeps it so if the socket is ever moved.
    auto fail = [&](IoError error) -> Result<LocalListener, IoError> {
        ::unlink(socket_path.c_str());
        return Err{std::move(error)};
    };
    // Set after bind because bind creates the socket file.
    if (::chmod(socket_path.c_str(), 0600) != 0) return fail(IoError::last_os_error());
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(IoError::last_os_error());

    asio::local::stream_protocol::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return fail(IoError::from_error_code(ec));
    // The acceptor now owns the descriptor; on the failure just above, UniqueFd still owned it and
    // closed it.
    fd.release();
    return LocalListener(std::move(*lock), socket_path, std::move(acceptor));
}

// This listener's own socket file is removed before the other's state is taken over.
LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        remove_socket_file();
        acceptor_ = std::move(other.acceptor_);
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
    }
    return *this;
}

LocalListener::~LocalListener() { remove_socket_file(); }

void LocalListener::remove_socket_file() {
    // The held lock doubles as the mark that this object still owns the socket file.
    if (!lock_.held()) return;  // moved from
    std::error_code ignored;
    // The acceptor is closed and the file unlinked before the lock is released, so a new instance
    // can only take the lock once this socket is gone.
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
    lock_.release();
}

asio::awaitable<Result<LocalSocket, IoError>> LocalListener::accept() {
    for (;;) {
        auto [wait_error] = co_await acceptor_.async_wait(asio::socket_base::wait_read, as_tuple_awaitable);
        if (wait_error) co_return Err{IoError::from_error_code(wait_error)};

        // The accepted socket gets close-on-exec so it does not leak into spawned programs.
        UniqueFd peer(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            // Another waiter took it, or the client gave up before we got to it.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            co_return Err{IoError::last_os_error()};
        }
        // A peer with another uid is dropped and the loop waits for the next connection.
        if (!peer_has_uid(peer.get(), ::geteuid())) continue;  // closed as `peer` goes
        co_return adopt_socket(acceptor_.get_executor(), std::move(peer));
    }
}

void debug_write(std::string& out, const LocalListener& listener) {
    debug::Record(out, "LocalListener").field("path", listener.path().string()).finish();
}

// The connect is blocking and finishes before the socket is handed to asio.
Result<LocalSocket, IoError> connect_local_socket(const asio::any_io_executor& executor,
                                                  const std::filesystem::path& socket_path) {
    auto address = local_socket_address(socket_path);
    if (!address) return Err{std::move(address).error()};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Err{IoError::last_os_error()};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        return Err{IoError::last_os_error()};
    }
    return adopt_socket(executor, std::move(fd));
}

// Uses Linux SO_PEERCRED; a failed query or a short result counts as not matching.
bool peer_has_uid(int socket_fd, uid_t uid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return length == sizeof(credentials) && credentials.uid == uid;
}

}  // namespace holdkit::platform
