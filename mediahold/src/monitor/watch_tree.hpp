#pragma once
// WatchTree: the watches of every folder of a tree, on an inotify instance it may share with other
// trees, what each file in it was when last looked at, and the translation of the kernel's events
// for them into watch events. Folders that appear (created or moved in) are watched as they come,
// and what they already hold is reported as created; the two halves of a rename are paired by their
// cookie. Events are hints and the folder is the truth: where events may be missing (a queue
// overflowed, a folder came back from outside), the tree is walked again and compared with what
// was recorded. Dropping the tree lets its watches go. Used by one thread at a time.

#include "holdkit/result.hpp"
#include "monitor/inotify.hpp"
#include "monitor/error.hpp"
#include "monitor/watcher.hpp"

#include <sys/types.h>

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

// What tells one version of a file from another. The modification time can be set back (touch -r,
// cp -p, a restore) and an inode number used again; the change time moves with every write,
// rename or replacement and nobody can set it.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class WatchTree {
public:
    using Clock = std::chrono::steady_clock;

    // Why `root` cannot be watched, if it cannot: it is neither a folder nor a file.
    static std::optional<NotifyError> refusal(const std::filesystem::path& root);

    // Watches `root` (a folder and everything below it, or a single file) on `inotify`, holding
    // the watches as `holder`, and records every file below it. `move_grace`: how long the first
    // half of a rename waits for its second half before it counts as a move out.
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

    // Translates one event of one of this tree's watches.
    void handle(const InotifyEvent& event, TreeChanges& out, Clock::time_point now);
    // Moves out whose second half never came: removals now.
    void expire_moves(TreeChanges& out, Clock::time_point now);
    // When the oldest unpaired move out falls due, if there is one.
    std::optional<Clock::time_point> next_deadline() const;

    // Events were lost: walks the whole tree again, watches every folder in it, lets go of the
    // watches of folders no longer there, and reports the files that are new or whose stamp
    // differs from what was recorded. Moves out still waiting for their second half count as
    // removals first.
    void walk_again(TreeChanges& out);
    // Records what `path` is now, once its change has been handed on, so that a later walk
    // reports only what changed after.
    void record(const std::filesystem::path& path);

    // The watched folder (or file) itself is gone: removed, moved away, or replaced while events
    // were lost. Nothing more will come.
    bool ended() const noexcept { return root_wd_ < 0; }
    std::size_t watched_folders() const noexcept { return by_wd_.size(); }

private:
    struct Record {
        FileStamp stamp;
        std::uint32_t walk = 0;  // the last walk that found the file
    };
    struct Folder {
        int wd = -1;
        std::uint32_t walk = 0;  // the last walk that reached the folder
        std::unordered_map<std::string, Record> files;  // by name; folders below have entries of their own
    };
    // Sorted, so that a folder's subtree is one range.
    using Folders = std::map<std::string, Folder>;

    // The first half of a rename. A folder's watches wait with it under a name no path has, so
    // that a folder moved in under the same name meanwhile is watched afresh, and the expiry lets
    // go of exactly the watches that left.
    struct MoveOut {
        std::uint32_t cookie = 0;
        std::string path;
        bool is_dir = false;
        Clock::time_point deadline;
        bool settled = false;  // its removal is already told: something took its path, or a walk looked
        bool touched = false;  // something changed inside the folder while it was out
        // The changes of files inside while it was out, by their paths below it, told if it comes
        // back; past a bound only the walk on its return tells.
        std::vector<std::pair<EventKind, std::string>> inside;
    };

    // What a walk reports: nothing (the set-up), what differs from the records, or everything it
    // finds (a folder new to the tree). A walk that reports differences reports everything below
    // a folder that is new or not where it was recorded.
    enum class Report { Nothing, Changes, Everything };

    WatchTree(std::shared_ptr<Inotify> inotify, Inotify::HolderId holder, std::string root,
              std::chrono::milliseconds move_grace)
        : inotify_(std::move(inotify)), holder_(holder), root_(std::move(root)), move_grace_(move_grace) {}

    // Watches `dir` and every folder below it, records their files and reports into `out` as
    // `report` says (the caller reports `dir` itself), and lets go of the watches of folders
    // recorded below `dir` that it no longer finds. A folder that vanishes meanwhile is skipped;
    // other failures stop the walk.
    std::optional<NotifyError> survey(const std::string& dir, Report report, std::vector<WatchEvent>* out);
    // The folder watched as `wd`, found at `path`: where it was recorded, moved there, or new. A
    // folder not where it was recorded, or new, has everything in it reported.
    Folder& place(int wd, const std::string& path, bool top, Report& report, std::vector<WatchEvent>* out);
    // Lets go of the watches of `dir` and every folder below it, but of those the walk
    // `unless_reached_by` reached.
    void unwatch_subtree(const std::string& dir, std::optional<std::uint32_t> unless_reached_by = std::nullopt);
    void rename_subtree(const std::string& from, const std::string& to);
    // Lets the watch go (the kernel's goes with its last holder).
    void forget(int wd);
    // Lets every watch go: the root is gone.
    void end();
    // A move out whose path something else takes now is a removal now, before what comes.
    void settle_moves_at(const std::string& path, TreeChanges& out);
    void settle(MoveOut& move, TreeChanges& out);
    MoveOut* move_of(const std::string& parked_path);
    // Keeps what `event`, of the parked folder `dir`, says of a file inside.
    void keep_inside(MoveOut& move, const std::string& dir, const InotifyEvent& event);
    // Tells, as below `path`, what was kept of the files below the folder parked as `below_parking`
    // (its path below the parking name).
    void tell_inside(MoveOut& move, std::string_view below_parking, const std::string& path,
                     std::vector<WatchEvent>& out);
    // Where a folder (or a folder parked by a move out) was recorded, as a path in the tree.
    std::string recorded_path(const std::string& key);

    std::shared_ptr<Inotify> inotify_;  // none once moved from
    Inotify::HolderId holder_;
    std::string root_;
    int root_wd_ = -1;
    bool root_is_folder_ = true;
    std::chrono::milliseconds move_grace_;
    Folders by_path_;
    std::unordered_map<int, Folders::iterator> by_wd_;
    std::vector<MoveOut> moves_;
    std::uint32_t walks_ = 0;
    const std::atomic<bool>* stop_walks_ = nullptr;
};

}  // namespace mediahold::monitor
