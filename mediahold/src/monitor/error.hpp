#pragma once
// WatcherError: why the media-folder watch could not be set up, or what went wrong while watching.

#include "holdkit/io_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mediahold::monitor {

// An error of the file watcher: its message and the paths it concerns.
struct NotifyError {
    enum class Kind {
        Generic,        // a message of the watcher's own
        Io,             // an I/O error of the platform
        PathNotFound,   // a watched path is gone
        WatchNotFound,  // unwatching a path that is not watched
        MaxFilesWatch,  // the platform's limit of watches is reached
    };
    Kind kind = Kind::Generic;
    std::string message;            // Generic, MaxFilesWatch
    std::optional<holdkit::IoError> io;  // Io
    std::vector<std::filesystem::path> paths;

    static NotifyError generic(std::string message, std::vector<std::filesystem::path> paths = {});
    static NotifyError from_io(holdkit::IoError error, std::vector<std::filesystem::path> paths = {});
    // What a failed inotify_add_watch of `folder` (errno `code`) means; ENOSPC is the watch limit.
    static NotifyError watch_failed(int code, const std::filesystem::path& folder);
    // What a failed inotify_init1 for watching `folder` means; EMFILE is the limit of instances.
    static NotifyError init_failed(int code, const std::filesystem::path& folder);

    // The message, then " about " and the paths in debug form when there are any:
    // Input watch path is neither a file nor a directory. about ["/show/Media/Assets"]
    std::string display() const;
    std::string debug() const;
    friend bool operator==(const NotifyError&, const NotifyError&) = default;
};

class WatcherError {
public:
    explicit WatcherError(NotifyError error) : notify_(std::move(error)) {}
    const NotifyError& notify() const { return notify_; }

    // "Notify error: " + the watcher error's text
    std::string display() const;
    // Notify(<the watcher error's debug form>)
    std::string debug() const;
    friend bool operator==(const WatcherError&, const WatcherError&) = default;

private:
    NotifyError notify_;
};

inline void debug_write(std::string& out, const NotifyError& e) { out += e.debug(); }
inline void debug_write(std::string& out, const WatcherError& e) { out += e.debug(); }

}  // namespace mediahold::monitor
