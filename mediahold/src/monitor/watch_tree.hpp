#pragma once
// WatchTree: the watches of every folder of a tree, on an inotify instance it may share with other
// trees, and the translation of the kernel's events for them into watch events. Folders that
// appear (created or moved in) are watched as they come, and what they already hold is reported as
// created; the two halves of a rename are paired by their cookie. Dropping the tree lets its
// watches go. Used by one thread at a time.

#include "holdkit/result.hpp"
#include "monitor/inotify.hpp"
#include "monitor/error.hpp"
#include "monitor/watcher.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mediahold::monitor {

// What one look at the kernel's queue produced.
struct TreeChanges {
    std::vector<WatchEvent> events;
    std::vector<NotifyError> errors;
};

class WatchTree {
public:
    using Clock = std::chrono::steady_clock;

    // Why `root` cannot be watched, if it cannot: it is neither a folder nor a file.
    static std::optional<NotifyError> refusal(const std::filesystem::path& root);

    // Watches `root` (a folder and everything below it, or a single file) on `inotify`, holding
    // the watches as `holder`. `move_grace`: how long the first half of a rename waits for its
    // second half before it counts as a move out.
    static holdkit::Result<WatchTree, NotifyError> open(const std::filesystem::path& root,
                                                        std::chrono::milliseconds move_grace,
                                                        std::shared_ptr<Inotify> inotify, Inotify::HolderId holder);

    WatchTree(WatchTree&&) noexcept = default;
    WatchTree& operator=(WatchTree&&) = delete;
    ~WatchTree();

    const std::string& root() const noexcept { return root_; }

    // Walks stop early once `flag` is set: the tree is about to go, and its thread should not
    // first finish a walk of a huge tree.
    void stop_walks_on(const std::atomic<bool>& flag) noexcept { stop_walks_ = &flag; }

    // Translates one event of the instance: one of this tree's watches, or the queue's overflow.
    void handle(const InotifyEvent& event, TreeChanges& out, Clock::time_point now);
    // Moves out whose second half never came: removals now.
    void expire_moves(TreeChanges& out, Clock::time_point now);
    // When the oldest unpaired move out falls due, if there is one.
    std::optional<Clock::time_point> next_deadline() const;

    std::size_t watched_folders() const noexcept { return by_wd_.size(); }

private:
    // The first half of a rename. A folder's watches wait with it under a name no path has, so
    // that a folder moved in under the same name meanwhile is watched afresh, and the expiry lets
    // go of exactly the watches that left.
    struct MoveOut {
        std::uint32_t cookie = 0;
        std::string path;
        bool is_dir = false;
        Clock::time_point deadline;
    };

    WatchTree(std::shared_ptr<Inotify> inotify, Inotify::HolderId holder, std::string root,
              std::chrono::milliseconds move_grace)
        : inotify_(std::move(inotify)), holder_(holder), root_(std::move(root)), move_grace_(move_grace) {}

    // Watches `dir` and every folder below it. With `report`, everything found inside is reported
    // as created. A folder that vanishes meanwhile is skipped; other failures stop the walk.
    std::optional<NotifyError> watch_subtree(const std::string& dir, std::vector<WatchEvent>* report);
    void unwatch_subtree(const std::string& dir);
    void rename_subtree(const std::string& from, const std::string& to);
    // Lets the watch go (the kernel's goes with its last holder).
    void forget(int wd);

    std::shared_ptr<Inotify> inotify_;  // none once moved from
    Inotify::HolderId holder_;
    std::string root_;
    int root_wd_ = -1;
    std::chrono::milliseconds move_grace_;
    std::unordered_map<int, std::string> by_wd_;
    std::map<std::string, int> by_path_;  // sorted, so that a folder's subtree is one range
    std::vector<MoveOut> moves_;
    const std::atomic<bool>* stop_walks_ = nullptr;
};

}  // namespace mediahold::monitor
