/*
 * Gives the frontend tests a private user environment, a child program whose stderr goes to a
 * file, and a client that speaks its socket protocol. A test builds a UserEnv first, since both
 * Program and Client take their paths from it. The Client should connect only once the program is
 * listening on socket_path. The Program's log is that stderr file, read again on each call and
 * polled by wait_for_log. Client frames each packet behind a length header, and read_reply keeps
 * the statuses that arrive before a reply in `notifications` for wait_status to use. OpenHold
 * holds back one open of a watched file until release, and most waits end at kWaitLimit.
 */
#include "harness.hpp"

#include "launch.hpp"

#include "holdkit/platform/user.hpp"
#include "holdkit/socket_name.hpp"
#include "proto/testing/messages.hpp"
#include "workspace/config.hpp"
#include "workspace/meta_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mediahold::frontend::testing {

namespace fs = std::filesystem;
namespace hw = helper::workspace;
using Clock = std::chrono::steady_clock;

fs::path real_program() { return MEDIAHOLD_EXE; }
// The executables come from build-time macros; the limited one is the build that reads client
// limits from its environment.
fs::path scripted_program() { return fs::path(SCRIPTED_PROGRAM_DIR) / "mediahold"; }
fs::path limited_program() { return fs::path(SCRIPTED_PROGRAM_DIR) / "mediahold-limited"; }

// Every directory lies under root(), and each program launched with these variables uses them
// instead of the user's own.
UserEnv::UserEnv() {
    fs::create_directories(runtime_dir());
    // Replacing the mode with owner-only access meets the XDG rule that the runtime directory be
    // 0700.
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(data_dir());
    fs::create_directories(state_dir());
    variables["XDG_RUNTIME_DIR"] = runtime_dir().string();
    variables["XDG_DATA_HOME"] = data_dir().string();
    variables["XDG_STATE_HOME"] = state_dir().string();
    // Asks the program for uncoloured output, so the log text can be searched for plain phrases.
    variables["NO_COLOR"] = "1";
}

// The name depends on the current user, so the program and the client agree only while both see
// the same XDG_RUNTIME_DIR.
fs::path UserEnv::socket_path() const {
    return runtime_dir() / holdkit::socket_name("zq_mm", holdkit::platform::current_user_name());
}

fs::path UserEnv::make_show(const std::string& name) const {
    fs::path show = root() / name;
    fs::create_directories(show / "Media" / "Assets");
    return show;
}

// canonical needs the show to exist, and resolves it to the same real path the folder name is
// derived from.
fs::path UserEnv::meta_folder(const fs::path& show) const {
    const auto name = workspace::meta_folder_name(fs::canonical(show).native());
    return data_dir() / "Halcyforge/Quorvane" / "Workspaces" / *name;
}

// A failed save ends only this function through ASSERT_TRUE, so callers should check HasFailure.
void UserEnv::list_shows(const std::vector<fs::path>& shows) const {
    workspace::Config config;
    config.workspaces.locations = shows;
    const fs::path settings = data_dir() / "Halcyforge/Quorvane" / "media-manager.toml";
    fs::create_directories(settings.parent_path());
    auto saved = workspace::Config::save(settings, config);
    ASSERT_TRUE(saved) << saved.error().display();
}

// On a failed launch pid_ stays negative, and signal, wait_exit and the destructor then do
// nothing.
Program::Program(const UserEnv& env, fs::path executable, std::string stderr_name)
    : stderr_path_(env.root() / stderr_name) {
    pid_ = launch(executable, env.variables, stderr_path_);
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << executable << ": " << std::strerror(errno);
}

// Kills and reaps only a child that wait_exit has not already reaped, so no zombie is left behind.
Program::~Program() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string Program::log() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// For example, "123 (my prog) S 45 ..." leaves "S 45 ...", which gives a state of 'S' and a parent
// of 45.
std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The group receives open-permission events for the folder and its direct children. On failure the
// reason is kept in unavailable_ and the group is emptied, so wait returns nullopt.
OpenHold::OpenHold(const fs::path& folder)
    : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE)) {
    if (!group_) {
        unavailable_ = std::string("fanotify_init: ") + std::strerror(errno);
    } else if (::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                               folder.c_str()) != 0) {
        unavailable_ = "fanotify_mark " + folder.string() + ": " + std::strerror(errno);
        group_.reset();
    }
}

// Answering the event lets its blocked open go on; the event's fd closes when `event` is
// destroyed.
void OpenHold::allow(holdkit::platform::UniqueFd event) const {
    const fanotify_response response{event.get(), FAN_ALLOW};
    (void)!::write(group_.get(), &response, sizeof response);
}

// Holds at most one open at a time. The first event whose file name passes `wanted` is kept
// unanswered, which blocks that opener. Every other event, including later events in the same
// batch, is allowed at once so that unrelated opens do not hang. Polling every 100 ms lets the
// deadline be checked.
std::optional<OpenHold::Held> OpenHold::wait(bool (*wanted)(const fs::path& name)) {
    if (!group_ || held_) return std::nullopt;
    const auto deadline = Clock::now() + kWaitLimit;
    alignas(fanotify_event_metadata) char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd readable{group_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::read(group_.get(), buffer, sizeof buffer);
        std::optional<Held> found;
        const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (ssize_t left = n; n > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            holdkit::platform::UniqueFd opened(event->fd);
            std::error_code ec;
            // The event fd's link in /proc gives the path of the file that is being opened.
            const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(opened.get()), ec);
            if (!found && !ec && wanted(path.filename())) {
                held_ = std::move(opened);
                found = Held{event->pid, path};
            } else if (opened) {
                allow(std::move(opened));
            }
        }
        if (found) return found;
    }
    return std::nullopt;
}

void OpenHold::release() {
    if (held_) allow(std::move(held_));
    // Closing the group lets every open still waiting for an answer go on.
    group_.reset();
}

// Returns the zero-based index of the first line at or after `from` that contains the text. For
// example, log "a\nb x\nc x" with text "x" and from 2 gives 2.
std::optional<std::size_t> find_line(const std::string& log, const std::string& text, std::size_t from) {
    std::istringstream lines(log);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        if (index >= from && line.find(text) != std::string::npos) return index;
    }
    return std::nullopt;
}

// Re-reads the whole log every 10 ms. Stepping one byte past each match counts overlapping
// matches, so "aaa" holds "aa" twice, whereas count_of in the tests counts it once.
bool Program::wait_for_log(const std::string& text, std::size_t count) const {
    const auto deadline = Clock::now() + kWaitLimit;
    for (;;) {
        const std::string current = log();
        std::size_t found = 0;
        for (std::size_t at = current.find(text); at != std::string::npos; at = current.find(text, at + 1)) ++found;
        if (found >= count) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Program::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

// Returns nullopt at the deadline without killing the child. A death by signal maps to 128 plus
// its number, as shells do, so SIGTERM gives 143.
std::optional<int> Program::wait_exit() {
    if (status_) return status_;
    const auto deadline = Clock::now() + kWaitLimit;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// strncpy leaves room for the terminating zero. A failed connect closes the socket, so later calls
// on fd_ -1 fail.
Client::Client(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot connect to " << socket_path << ": " << std::strerror(errno);
        close();
    }
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Blocks until every byte is sent. MSG_NOSIGNAL turns a peer that has gone into an EPIPE failure
// instead of a SIGPIPE that would end the test process.
void Client::send_bytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "send failed: " << std::strerror(errno);
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void Client::send_offer(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    send_bytes({'m', 'm', 'v', 'e', 'r', major, minor, patch});
}

// Offers version 1.0.0, and any answer other than these exact eight bytes counts as failure.
bool Client::handshake() {
    send_offer(1, 0, 0);
    auto answer = read_bytes(8);
    const std::vector<std::uint8_t> accepted{'m', 'm', 'v', 'a', 'c', 1, 0, 0};
    return answer && *answer == accepted;
}

// One deadline covers the whole count, not each read. On a timeout, end of stream or error, the
// bytes already read are discarded and nullopt is returned.
std::optional<std::vector<std::uint8_t>> Client::read_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    const auto deadline = Clock::now() + kWaitLimit;
    while (filled < count) {
        pollfd waiting{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) == 0) return std::nullopt;
        const ssize_t n = ::recv(fd_, bytes.data() + filled, count - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Returns true on end of stream or reset. Any byte still arriving, or a timeout, gives false.
bool Client::wait_closed() {
    const auto deadline = Clock::now() + kWaitLimit;
    std::uint8_t byte = 0;
    for (;;) {
        pollfd waiting{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) == 0) return false;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n > 0) return false;  // the server still sent something
    }
}

std::vector<std::uint8_t> Client::packet(const std::vector<std::uint8_t>& payload) {
    const auto header = holdkit::pipes::encode_packet_length(payload.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

void Client::send_request(const std::string& id, hw::RequestEnvelope::Request request) {
    send_packet(proto::testing::encode_request(id, std::move(request)));
}

// A zero length skips the body read and decodes an empty payload.
std::optional<hw::ServerMessage> Client::read_message() {
    auto header = read_bytes(holdkit::pipes::PACKET_HEADER_SIZE);
    if (!header) return std::nullopt;
    holdkit::pipes::PacketHeader fixed{};
    std::copy(header->begin(), header->end(), fixed.begin());
    const auto length = holdkit::pipes::decode_packet_length(fixed);
    std::vector<std::uint8_t> payload;
    if (length > 0) {
        auto body = read_bytes(static_cast<std::size_t>(length));
        if (!body) return std::nullopt;
        payload = std::move(*body);
    }
    auto decoded = proto::testing::decode_server_message(payload);
    if (!decoded) {
        ADD_FAILURE() << "undecodable server message: " << decoded.error().display();
        return std::nullopt;
    }
    return std::move(*decoded);
}

// Keeps every status that arrives before the reply, in order, in `notifications`; notifications
// without a status are dropped.
std::optional<hw::ReplyEnvelope> Client::read_reply() {
    for (;;) {
        auto message = read_message();
        if (!message || !message->payload) return std::nullopt;
        if (auto* reply = std::get_if<hw::ReplyEnvelope>(&*message->payload)) return std::move(*reply);
        auto& notification = std::get<hw::Notification>(*message->payload);
        if (notification.status) notifications.push_back(std::move(*notification.status));
    }
}

// Matches first against the buffered statuses, erasing everything up to and including the match
// and keeping the rest. If none matches, the buffer is cleared and new messages are read. Statuses
// read this way are not buffered, and a reply arriving here is a failure.
std::optional<hw::ReferenceStatus> Client::wait_status(const std::string& uuid,
                                                       bool (*done)(const hw::ReferenceStatus&)) {
    for (std::size_t i = 0; i < notifications.size(); ++i) {
        if (notifications[i].uuid == uuid && done(notifications[i])) {
            auto found = notifications[i];
            notifications.erase(notifications.begin(), notifications.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return found;
        }
    }
    notifications.clear();
    for (;;) {
        auto message = read_message();
        if (!message || !message->payload) return std::nullopt;
        auto* notification = std::get_if<hw::Notification>(&*message->payload);
        if (!notification) {
            ADD_FAILURE() << "a reply came while waiting for a status of " << uuid;
            return std::nullopt;
        }
        if (notification->status && notification->status->uuid == uuid && done(*notification->status)) {
            return std::move(*notification->status);
        }
    }
}

// Ids run "start-1", "start-2" and so on per client. Kind 0 is the StartReply alternative, and an
// error reply or any other kind gives nullopt.
std::optional<std::vector<hw::ReferenceStatus>> Client::start(const std::string& show) {
    hw::Start request;
    request.show_directory = show;
    send_request("start-" + std::to_string(++next_id_), request);
    auto reply = read_reply();
    if (!reply || reply_kind(*reply) != 0) return std::nullopt;
    return std::get<hw::StartReply>(*std::get<hw::Reply>(*reply->result).kind).references;
}

bool is_ready(const hw::ReferenceStatus& status) {
    return status.state && std::holds_alternative<hw::SnapshotReady>(*status.state);
}
bool is_removed(const hw::ReferenceStatus& status) {
    return status.state && std::holds_alternative<hw::ReferenceRemoved>(*status.state);
}
bool is_error(const hw::ReferenceStatus& status) {
    return status.state && std::holds_alternative<hw::SnapshotError>(*status.state);
}

// Empty both for a success and for an envelope with no result.
std::string error_text(const hw::ReplyEnvelope& reply) {
    if (!reply.result) return "";
    const auto* error = std::get_if<hw::ErrorReply>(&*reply.result);
    return error ? error->message : "";
}

// Gives the index of the reply's alternative, or -1 for a missing result or an ErrorReply. The
// tests read 0 as StartReply and 1 as ChangeShowDirectoryReply.
int reply_kind(const hw::ReplyEnvelope& reply) {
    if (!reply.result || std::holds_alternative<hw::ErrorReply>(*reply.result)) return -1;
    const auto& kind = std::get<hw::Reply>(*reply.result).kind;
    return kind ? static_cast<int>(kind->index()) : -1;
}

// Builds a one-second, 25 fps solid-colour clip. Standard input comes from /dev/null so that
// ffmpeg does not wait on the terminal, and a non-zero exit fails the test.
void make_clip(const fs::path& path, int width, int height, const std::string& colour) {
    const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=" + colour + ":s=" + std::to_string(width) +
                                "x" + std::to_string(height) + ":d=1:r=25 -pix_fmt yuv420p '" + path.string() +
                                "' </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace mediahold::frontend::testing
