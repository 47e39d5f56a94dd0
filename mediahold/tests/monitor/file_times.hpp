#pragma once
// Changes of a file that keep its size and its modification time, as a restore tool, touch -r or
// cp -p leave them, and a wait for the file-system clock to move on, so that such a change gets a
// change time of its own.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace mediahold::monitor::testing {

// The file's access and modification times.
struct FileTimes {
    timespec times[2]{};
};

inline void throw_os_error(const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

inline FileTimes times_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw_os_error("stat", path);
    return FileTimes{{info.st_atim, info.st_mtim}};
}

inline void set_times(const std::filesystem::path& path, const FileTimes& times) {
    if (::utimensat(AT_FDCWD, path.c_str(), times.times, 0) != 0) throw_os_error("utimensat", path);
}

// Writes `text` over the start of the file, in place, and sets its times back.
inline void overwrite_keeping_times(const std::filesystem::path& path, const std::string& text) {
    const FileTimes times = times_of(path);
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
    set_times(path, times);
}

// Removes the file and writes `text` anew at its path with the old times.
inline void rewrite_keeping_times(const std::filesystem::path& path, const std::string& text) {
    const FileTimes times = times_of(path);
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    set_times(path, times);
}

inline std::int64_t change_time_ns(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

// Returns once a change made now gets a later change time than `path` has: the file system stamps
// with a coarse clock, so a change right after another may get the same time. `probe` is a scratch
// file in the same file system.
inline void wait_change_time_passes(const std::filesystem::path& path, const std::filesystem::path& probe) {
    const std::int64_t changed = change_time_ns(path);
    for (;;) {
        std::ofstream(probe, std::ios::binary | std::ios::app) << 'x';
        if (change_time_ns(probe) > changed) break;
        std::this_thread::yield();
    }
    std::filesystem::remove(probe);
}

}  // namespace mediahold::monitor::testing
