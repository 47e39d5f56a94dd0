#pragma once
// Child processes: a program started with pipes on its standard input and output, its standard
// error, environment and working folder inherited. Dropping the handle kills the child (SIGKILL)
// and reaps it, so no child outlives its handle and none is left a zombie.
//
//   auto program = find_program("stillwright");          // own folder, then absolute PATH entries
//   auto child = ChildProcess::spawn(*program);
//   UniqueFd in = child->take_stdin(), out = child->take_stdout();
//   if (auto status = child->try_wait(); status && *status) log(exit_text(**status));

#include "holdkit/io_error.hpp"
#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace holdkit::platform {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    enum class Kind { Code, Signal };
    Kind kind = Kind::Code;
    int value = 0;

    static ExitStatus from_wait_status(int status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: N" (a code with its highest bit set as 0x and eight lower-case hex digits), or
// "signal: N".
std::string exit_text(const ExitStatus& status);

// Where a bare program name is looked for: the given folder first, then each absolute entry of
// `path_variable` (relative entries and the current folder are never searched). A name with a
// folder part is taken as it stands. Nothing when no executable regular file is found.
std::optional<std::filesystem::path> find_program_in(std::string_view name, const std::filesystem::path& own_folder,
                                                     std::string_view path_variable);
// The same with the running program's own folder and $PATH. Not found: NotFound "program not found".
Result<std::filesystem::path, IoError> find_program(std::string_view name);

class ChildProcess {
public:
    // Starts `program` without arguments; standard input and output are pipes, every other
    // descriptor above 2 is closed in the child and signal dispositions and mask are reset.
    static Result<ChildProcess, IoError> spawn(const std::filesystem::path& program);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // The parent's ends of the pipes, each handed out once.
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }

    // Without waiting: the exit status once the child has ended (and it is reaped), else nothing.
    Result<std::optional<ExitStatus>, IoError> try_wait();
    // Sends SIGKILL unless the child was already reaped, then reaps it. Gives its exit status.
    ExitStatus kill_and_reap() noexcept;

private:
    ChildProcess(pid_t pid, UniqueFd in, UniqueFd out) noexcept
        : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
    void release() noexcept;

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once reaped
    UniqueFd stdin_;
    UniqueFd stdout_;
};

}  // namespace holdkit::platform
