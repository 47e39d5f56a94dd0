/*
 * Finds and starts a helper program with its standard input and output connected to pipes, and
 * tracks its exit. find_program searches the running executable's folder, then the absolute PATH
 * entries. ChildProcess::spawn uses posix_spawn with every signal reset to its default action and
 * an empty signal mask, puts the pipe ends on descriptors 0 and 1, and closes everything above
 * stderr in the child. A ChildProcess owns the pid and the parent's pipe ends; destroying or
 * overwriting it closes the pipes, then kills and reaps a child whose status is not yet cached.
 * The cached status lets try_wait and kill_and_reap report it again without calling waitpid.
 */
#include "holdkit/platform/child_process.hpp"

#include "holdkit/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace holdkit::platform {
namespace {

bool is_executable_file(const std::filesystem::path& candidate) {
    struct stat info {};
    // stat follows symlinks, so a link to an executable regular file qualifies; access checks
    // execute permission for the real user id.
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Both ends are owned, so whichever end is not handed on closes when the Pipe is destroyed.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe, IoError> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of other programs; the child's dup2 copies on 0 and 1 do not
    // carry the flag, so they survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err{IoError::last_os_error()};
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// Anything not ended by a signal is read as an exit code; stopped states cannot arrive because
// waitpid is never given WUNTRACED.
ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{Kind::Signal, WTERMSIG(status)};
    return ExitStatus{Kind::Code, WEXITSTATUS(status)};
}

std::string exit_text(const ExitStatus& status) {
    if (status.kind == ExitStatus::Kind::Signal) return "signal: " + std::to_string(status.value);
    // Negative values are printed as 32-bit hex, so -1 becomes "exit code: 0xffffffff".
    if (status.value < 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(status.value));
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(status.value);
}

// A name containing '/' is used as given, relative to the current folder if not absolute.
// Otherwise own_folder is tried first, then each PATH entry in order: with PATH "/usr/bin::bin"
// only /usr/bin is searched, because the empty and the relative entries are skipped.
std::optional<std::filesystem::path> find_program_in(std::string_view name, const std::filesystem::path& own_folder,
                                                     std::string_view path_variable) {
    if (name.empty()) return std::nullopt;
    const std::filesystem::path given(name);
    if (name.find('/') != std::string_view::npos) {
        if (is_executable_file(given)) return given;
        return std::nullopt;
    }
    if (own_folder.is_absolute() && is_executable_file(own_folder / given)) return own_folder / given;
    while (!path_variable.empty()) {
        const std::size_t colon = path_variable.find(':');
        const std::string_view entry = path_variable.substr(0, colon);
        path_variable = colon == std::string_view::npos ? std::string_view{} : path_variable.substr(colon + 1);
        const std::filesystem::path folder(entry);
        // An empty or relative entry would mean the current folder.
        if (!folder.is_absolute()) continue;
        if (is_executable_file(folder / given)) return folder / given;
    }
    return std::nullopt;
}

Result<std::filesystem::path, IoError> find_program(std::string_view name) {
    std::filesystem::path own_folder;
    // If current_exe fails, own_folder stays empty, which is not absolute, so find_program_in
    // skips it.
    if (auto exe = current_exe()) own_folder = exe->parent_path();
    const char* path_variable = std::getenv("PATH");
    if (auto found = find_program_in(name, own_folder, path_variable ? path_variable : "")) return std::move(*found);
    return Err{IoError::custom(IoErrorKind::NotFound, "program not found")};
}

Result<ChildProcess, IoError> ChildProcess::spawn(const std::filesystem::path& program) {
    auto to_child = make_pipe();
    if (!to_child) return Err{std::move(to_child).error()};
    auto from_child = make_pipe();
    // On failure here the first pipe's descriptors close as to_child goes out of scope.
    if (!from_child) return Err{std::move(from_child).error()};

    SpawnSetup setup;
    // Ignored signals (SIGPIPE) and blocked ones would otherwise carry over into the child.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Both calls only take effect because the matching flags are set on the next line.
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The duplicates land on 0 and 1, below the closefrom start of 3, so they survive it; stderr
    // is inherited as is.
    posix_spawn_file_actions_adddup2(&setup.actions, to_child->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, from_child->write.get(), STDOUT_FILENO);
    // Every descriptor is close-on-exec already; this also covers one a library opened without it.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::string path_text = program.string();
    // argv[0] is the program path and no other arguments are passed; the child inherits this
    // process's environment.
    char* argv[] = {path_text.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path_text.c_str(), &setup.actions, &setup.attr, argv, environ);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return Err{IoError::from_os(rc)};
    // The parent keeps only the write end to the child's stdin and the read end of its stdout; the
    // child's ends close when the Pipe objects die on return, so reads see end of input once the
    // child exits.
    return ChildProcess(pid, std::move(to_child->write), std::move(from_child->read));
}

// The source is left with pid -1 and no status, so its destructor neither kills nor waits for the
// child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

// The child this object held so far is closed off and killed before the other one's state is taken
// over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closes both pipe ends, then kills and reaps the child if a pid is held; afterwards the object is
// empty and its status forgotten.
void ChildProcess::release() noexcept {
    stdin_.reset();
    stdout_.reset();
    if (pid_ > 0) kill_and_reap();
    pid_ = -1;
    status_.reset();
}

// Gives the cached status when there is one, an empty optional when no child is held or it is
// still running, and otherwise reaps without blocking and caches the result.
Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    if (pid_ <= 0) return std::optional<ExitStatus>{};
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Err{IoError::last_os_error()};
    if (rc == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus::from_wait_status(status);
    return std::optional<ExitStatus>(*status_);
}

// Blocks until the child is reaped. If waitpid fails, a SIGKILL status is recorded so the pid is
// not waited for again.
ExitStatus ChildProcess::kill_and_reap() noexcept {
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{ExitStatus::Kind::Signal, SIGKILL};
    // Killing a child that already ended but is not yet reaped is harmless: it is still ours.
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    status_ = rc == pid_ ? ExitStatus::from_wait_status(status) : ExitStatus{ExitStatus::Kind::Signal, SIGKILL};
    return *status_;
}

}  // namespace holdkit::platform
