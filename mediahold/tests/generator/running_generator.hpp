#pragma once
// A process that runs under the media generator's name for as long as it lives: sleep, started
// through a link named "stillwright", which is the name the kernel keeps for it. It stands in for a
// generator that still writes its temporary file.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace mediahold::testing {

class RunningGenerator {
public:
    // The link is made in `folder`.
    explicit RunningGenerator(const std::filesystem::path& folder) {
        const std::filesystem::path link = folder / "stillwright";
        std::filesystem::create_symlink("/bin/sleep", link);
        std::string name = "stillwright";
        std::string seconds = "3600";
        char* argv[] = {name.data(), seconds.data(), nullptr};
        char* envp[] = {nullptr};
        const int spawned = ::posix_spawn(&pid_, link.c_str(), nullptr, nullptr, argv, envp);
        if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");
    }
    RunningGenerator(const RunningGenerator&) = delete;
    RunningGenerator& operator=(const RunningGenerator&) = delete;
    ~RunningGenerator() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace mediahold::testing
