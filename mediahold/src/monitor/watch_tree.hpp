#pragma once
// WatchTree: one inotify instance watching every folder of a tree, and the translation of the
// kernel's events into watch events. Folders that appear (created or moved in) are watched as they
// come, and what they already hold is reported as created; the two halves of a rename are paired
// by their cookie. Used by one thread at a time (set-up, then the watcher's reader thread).

#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"
#include "monitor/error.hpp"
#include "monitor/watcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct inotify_event;

namespace mediahold::monitor {

// What one look at the kernel's queue produced.
struct TreeChanges {
    std::vector<WatchEvent> events;
    std::vector<NotifyError> errors;
};

class WatchTree {
public:
    using Clock = std::chrono::steady_clock;

    // Watches `root` (a folder and everything below it, or a single file). `move_grace`: how long
    // the first half of a rename waits for its second half before it counts as a move out.
    static holdkit::Result<WatchTree, NotifyError> open(const std::filesystem::path& root,
                                                        std::chrono::milliseconds move_grace);

    WatchTree(WatchTree&&) noexcept = default;
    WatchTree& operator=(WatchTree&&) noexcept = default;

    // The inotify descriptor (non-blocking), for poll().
    int fd() const noexcept { return fd_.get(); }
    enum class ReadState { Read, Drained, Failed };
    // Reads one buffer of what the kernel has queued: Drained when the queue was empty, Failed when
    // reading failed for good (the error is in `out`).
    ReadState read_events(TreeChanges& out, Clock::time_point now);
    // Moves out whose second half never came: removals now.
    void expire_moves(TreeChanges& out, Clock::time_point now);
    // When the oldest unpaired move out falls due, if there is one.
    std::optional<Clock::time_point> next_deadline() const;

    std::size_t watched_folders() const noexcept { return by_wd_.size(); }

private:
    struct MoveOut {
        std::uint32_t cookie = 0;
        std::string path;
        bool is_dir = false;
        Clock::time_point deadline;
    };

    WatchTree(holdkit::platform::UniqueFd fd, std::string root, std::chrono::milliseconds move_grace)
        : fd_(std::move(fd)), root_(std::move(root)), move_grace_(move_grace) {}

    // Watches `dir` and every folder below it. With `report`, everything found inside is reported
    // as created. A folder that vanishes meanwhile is skipped; other failures stop the walk.
    std::optional<NotifyError> watch_subtree(const std::string& dir, std::vector<WatchEvent>* report);
    void unwatch_subtree(const std::string& dir);
    void rename_subtree(const std::string& from, const std::string& to);
    void forget(int wd);
    void handle(const ::inotify_event& event, TreeChanges& out, Clock::time_point now);

    holdkit::platform::UniqueFd fd_;
    std::string root_;
    int root_wd_ = -1;
    std::chrono::milliseconds move_grace_;
    std::unordered_map<int, std::string> by_wd_;
    std::map<std::string, int> by_path_;  // sorted, so that a folder's subtree is one range
    std::vector<MoveOut> moves_;
};

}  // namespace mediahold::monitor
