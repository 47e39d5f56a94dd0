#pragma once
// Drives the real media manager from the outside: its own runtime, data and state folders, the
// program started as a child process with its standard error in a file, and a client on its socket
// that speaks the handshake and the packet framing. Every wait is bounded and ends a test with a
// failure instead of a hang; none decides an outcome by time.

#include "holdkit/pipes/packet.hpp"
#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/testing/temp_dir.hpp"
#include "proto/helper_workspace.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mediahold::frontend::testing {

// Only a hang should reach it: ctest's own timeout comes first on any machine.
inline constexpr std::chrono::minutes kWaitLimit{10};

// The program with the real media generator beside it, and a folder holding a copy of the program
// with the scripted generator linked in as "stillwright".
std::filesystem::path real_program();
std::filesystem::path scripted_program();
// The same, built to take its client limits from the variables MEDIAHOLD_CLIENT_BOUND,
// MEDIAHOLD_CLIENT_HARD_LIMIT and MEDIAHOLD_CLIENTS_TOTAL (bytes) and MEDIAHOLD_CLIENT_STALL_MS.
std::filesystem::path limited_program();

// One user's environment: XDG_RUNTIME_DIR (mode 0700), XDG_DATA_HOME and XDG_STATE_HOME in a
// temporary folder, colour codes off.
class UserEnv {
public:
    UserEnv();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path runtime_dir() const { return root() / "run"; }
    std::filesystem::path data_dir() const { return root() / "data"; }
    std::filesystem::path state_dir() const { return root() / "state"; }
    // The socket path a client of this user builds.
    std::filesystem::path socket_path() const;
    // A show directory with its watched Media/Assets folder.
    std::filesystem::path make_show(const std::string& name) const;
    // The folder where the program keeps the database and the snapshots of an existing show.
    std::filesystem::path meta_folder(const std::filesystem::path& show) const;
    // Lists the shows in the settings file, for the program to load them as it starts.
    void list_shows(const std::vector<std::filesystem::path>& shows) const;
    std::map<std::string, std::string> variables;  // set for the program, on top of this process's

private:
    holdkit::testing::TempDir dir_;
};

class Program {
public:
    Program(const UserEnv& env, std::filesystem::path executable, std::string stderr_name = "stderr.txt");
    ~Program();  // a program still running is killed
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const;
    // Waits until a line containing `text` has been written `count` times; false at the limit.
    bool wait_for_log(const std::string& text, std::size_t count = 1) const;
    bool wait_ready() const { return wait_for_log("!!!!!Started listening!!!!!"); }
    void signal(int number) const;
    // The exit status (128 + N for death by signal N); nullopt at the limit.
    std::optional<int> wait_exit();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderr_path_;
};

// The parent of a process, from /proc; nullopt once it is gone.
std::optional<pid_t> parent_of(pid_t pid);

// Holds a process inside its open() of the folder or of a file in it until release(): a fanotify
// permission mark on the folder, so a test can act while the program is at that point for sure.
// Opens of other names, and every open once released, go on at once.
class OpenHold {
public:
    explicit OpenHold(const std::filesystem::path& folder);
    ~OpenHold() { release(); }
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;

    // Empty when the mark is in place; otherwise why not (fanotify needs CAP_SYS_ADMIN).
    const std::string& unavailable() const { return unavailable_; }

    struct Held {
        pid_t pid;
        std::filesystem::path path;
    };
    // Waits for an open of a name that `wanted` takes and holds it; nullopt at the limit.
    std::optional<Held> wait(bool (*wanted)(const std::filesystem::path& name));
    // Lets the held open and every later one go on.
    void release();

private:
    void allow(holdkit::platform::UniqueFd event) const;

    holdkit::platform::UniqueFd group_;
    holdkit::platform::UniqueFd held_;
    std::string unavailable_;
};

// The index of the first line containing `text` at or after line `from`; nullopt when none.
std::optional<std::size_t> find_line(const std::string& log, const std::string& text, std::size_t from = 0);

class Client {
public:
    explicit Client(const std::filesystem::path& socket_path);  // connects or fails the test
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send_bytes(const std::vector<std::uint8_t>& bytes);
    void send_offer(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
    // Offers 1.0.0 and expects the acceptance.
    bool handshake();
    std::optional<std::vector<std::uint8_t>> read_bytes(std::size_t count);
    // True when the server closed the socket (nothing more to read), false at the limit.
    bool wait_closed();

    static std::vector<std::uint8_t> packet(const std::vector<std::uint8_t>& payload);
    void send_packet(const std::vector<std::uint8_t>& payload) { send_bytes(packet(payload)); }
    void send_request(const std::string& id, helper::workspace::RequestEnvelope::Request request);
    std::optional<helper::workspace::ServerMessage> read_message();
    // The next reply envelope; notifications that come first are kept in `notifications`.
    std::optional<helper::workspace::ReplyEnvelope> read_reply();
    // Reads until a notification for `uuid` satisfies `done`; replies met meanwhile are a failure.
    std::optional<helper::workspace::ReferenceStatus> wait_status(
        const std::string& uuid, bool (*done)(const helper::workspace::ReferenceStatus&));

    // Start with a show directory; the references it lists, or nullopt on an error reply.
    std::optional<std::vector<helper::workspace::ReferenceStatus>> start(const std::string& show);

    std::vector<helper::workspace::ReferenceStatus> notifications;
    void close();

private:
    int fd_ = -1;
    int next_id_ = 0;
};

bool is_ready(const helper::workspace::ReferenceStatus& status);
bool is_removed(const helper::workspace::ReferenceStatus& status);
bool is_error(const helper::workspace::ReferenceStatus& status);
// The error reply's message, or "" for a reply that is not an error.
std::string error_text(const helper::workspace::ReplyEnvelope& reply);
// Which reply kind it is: its index in Reply::Kind, or -1 for an error.
int reply_kind(const helper::workspace::ReplyEnvelope& reply);

// A short clip made with the ffmpeg tool.
void make_clip(const std::filesystem::path& path, int width = 320, int height = 240, const std::string& colour = "red");

}  // namespace mediahold::frontend::testing
