#include "monitor/watch_tree.hpp"

#include "holdkit/io_error.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace mediahold::monitor {

namespace {

// IN_CLOSE_WRITE is the only access watched: reads (the generator opens the media files) would
// flood the queue with events nobody uses.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr const char* kNoSuchFolder = "Input watch path is neither a file nor a directory.";
constexpr const char* kOverflow = "The kernel's queue of file-system events overflowed; changes were lost.";

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

bool vanished(int code) { return code == ENOENT || code == ENOTDIR; }

std::string child_of(const std::string& dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The prefix every path strictly below `dir` starts with.
std::string below(const std::string& dir) { return dir.ends_with('/') ? dir : dir + '/'; }

// Where a folder moved out keeps its subtree's watches until its rename's second half comes or its
// grace ends: a name no path has (a path holds no zero byte), one per rename.
std::string parking(std::uint32_t cookie) {
    std::string name(1, '\0');
    name += std::to_string(cookie);
    return name;
}
bool parked(const std::string& path) { return !path.empty() && path.front() == '\0'; }

WatchEvent event_of(EventKind kind, const std::string& path) {
    return WatchEvent{.kind = kind, .paths = {std::filesystem::path(path)}};
}

NotifyError no_such_folder(const std::filesystem::path& root) { return NotifyError::generic(kNoSuchFolder, {root}); }

// Whether `root` is a folder (true) or a file (false); none when it is neither.
std::optional<bool> is_folder(const std::filesystem::path& root) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) return std::nullopt;
    return S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<NotifyError> WatchTree::refusal(const std::filesystem::path& root) {
    if (is_folder(root)) return std::nullopt;
    return no_such_folder(root);
}

holdkit::Result<WatchTree, NotifyError> WatchTree::open(const std::filesystem::path& root,
                                                        std::chrono::milliseconds move_grace,
                                                        std::shared_ptr<Inotify> inotify, Inotify::HolderId holder) {
    const std::optional<bool> folder = is_folder(root);
    if (!folder) return holdkit::Err{no_such_folder(root)};

    WatchTree tree(std::move(inotify), holder, root.native(), move_grace);
    if (!*folder) {
        auto wd = tree.inotify_->add_watch(tree.holder_, tree.root_.c_str(), kMask);
        if (!wd) return holdkit::Err{NotifyError::watch_failed(wd.error(), root)};
        tree.root_wd_ = *wd;
        tree.by_wd_.emplace(*wd, tree.root_);
        tree.by_path_.emplace(tree.root_, *wd);
        return tree;
    }
    if (auto error = tree.watch_subtree(tree.root_, nullptr)) return holdkit::Err{std::move(*error)};
    auto it = tree.by_path_.find(tree.root_);
    if (it == tree.by_path_.end()) return holdkit::Err{no_such_folder(root)};
    tree.root_wd_ = it->second;
    return tree;
}

WatchTree::~WatchTree() {
    if (!inotify_) return;
    for (const auto& [wd, path] : by_wd_) inotify_->remove_watch(holder_, wd);
}

std::optional<NotifyError> WatchTree::watch_subtree(const std::string& dir, std::vector<WatchEvent>* report) {
    std::vector<std::string> stack{dir};
    bool top = true;
    while (!stack.empty()) {
        if (stop_walks_ && stop_walks_->load(std::memory_order_relaxed)) return std::nullopt;
        std::string current = std::move(stack.back());
        stack.pop_back();
        // The watched folder itself may be a link; links below it are not followed (no cycles).
        const std::uint32_t mask = kMask | IN_ONLYDIR | (top ? 0u : IN_DONT_FOLLOW);
        top = false;
        const auto added = inotify_->add_watch(holder_, current.c_str(), mask);
        if (!added) {
            if (vanished(added.error())) continue;
            return NotifyError::watch_failed(added.error(), current);
        }
        const int wd = *added;
        if (auto known = by_wd_.find(wd); known != by_wd_.end()) {
            // Already watched under another name: it and its subtree keep their watches, renamed.
            if (known->second == current) continue;
            rename_subtree(known->second, current);
            continue;
        }
        by_wd_.emplace(wd, current);
        by_path_[current] = wd;

        std::unique_ptr<DIR, DirCloser> listing(::opendir(current.c_str()));
        if (!listing) {
            const int code = errno;
            if (vanished(code)) continue;
            return NotifyError::from_io(holdkit::IoError::from_os(code), {current});
        }
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (!report && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            std::string child = child_of(current, name);
            bool is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                is_dir = ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (report) report->push_back(event_of(EventKind::Create, child));
            if (is_dir) stack.push_back(std::move(child));
        }
    }
    return std::nullopt;
}

void WatchTree::unwatch_subtree(const std::string& dir) {
    std::vector<int> gone;
    if (auto it = by_path_.find(dir); it != by_path_.end()) gone.push_back(it->second);
    const std::string prefix = below(dir);
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
        gone.push_back(it->second);
    }
    for (int wd : gone) forget(wd);
}

void WatchTree::rename_subtree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    if (auto it = by_path_.find(from); it != by_path_.end()) {
        moved.emplace_back(to, it->second);
        by_path_.erase(it);
    }
    const std::string prefix = below(from);
    auto it = by_path_.lower_bound(prefix);
    while (it != by_path_.end() && it->first.starts_with(prefix)) {
        moved.emplace_back(below(to) + it->first.substr(prefix.size()), it->second);
        it = by_path_.erase(it);
    }
    for (auto& [path, wd] : moved) {
        by_wd_[wd] = path;
        by_path_[std::move(path)] = wd;
    }
}

void WatchTree::forget(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    if (auto named = by_path_.find(it->second); named != by_path_.end() && named->second == wd) by_path_.erase(named);
    by_wd_.erase(it);
    inotify_->remove_watch(holder_, wd);
}

void WatchTree::handle(const InotifyEvent& event, TreeChanges& out, Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
        out.errors.push_back(NotifyError::generic(kOverflow, {std::filesystem::path(root_)}));
        return;
    }
    auto found = by_wd_.find(event.wd);
    if (found == by_wd_.end()) return;  // a watch already given up
    if (event.mask & IN_IGNORED) {
        forget(event.wd);
        return;
    }
    // In a folder that left the tree: none of the tree's business.
    if (parked(found->second)) return;
    const std::string dir = found->second;
    const std::string path = event.name.empty() ? dir : child_of(dir, event.name);
    const bool is_dir = (event.mask & IN_ISDIR) != 0;

    if (event.mask & IN_CREATE) {
        out.events.push_back(event_of(EventKind::Create, path));
        if (is_dir) {
            if (auto error = watch_subtree(path, &out.events)) out.errors.push_back(std::move(*error));
        }
    }
    if (event.mask & (IN_MODIFY | IN_ATTRIB)) out.events.push_back(event_of(EventKind::Modify, path));
    if (event.mask & IN_CLOSE_WRITE) out.events.push_back(event_of(EventKind::Access, path));
    if (event.mask & IN_DELETE) out.events.push_back(event_of(EventKind::Remove, path));
    if (event.mask & IN_MOVED_FROM) {
        if (is_dir) rename_subtree(path, parking(event.cookie));
        moves_.push_back(MoveOut{.cookie = event.cookie, .path = path, .is_dir = is_dir, .deadline = now + move_grace_});
    }
    if (event.mask & IN_MOVED_TO) {
        auto half = std::find_if(moves_.begin(), moves_.end(), [&](const MoveOut& m) { return m.cookie == event.cookie; });
        if (half != moves_.end()) {
            out.events.push_back(WatchEvent{.kind = EventKind::Modify,
                                            .paths = {std::filesystem::path(half->path), std::filesystem::path(path)}});
            if (is_dir) {
                if (const std::string left = parking(event.cookie); by_path_.contains(left)) {
                    rename_subtree(left, path);
                } else if (auto error = watch_subtree(path, &out.events)) {
                    // Renamed before its creation was seen, so never watched under the old name.
                    out.errors.push_back(std::move(*error));
                }
            }
            moves_.erase(half);
        } else {
            // Moved in from outside the tree.
            out.events.push_back(event_of(EventKind::Create, path));
            if (is_dir) {
                if (auto error = watch_subtree(path, &out.events)) out.errors.push_back(std::move(*error));
            }
        }
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event.wd == root_wd_) {
        // The watched folder itself went away; a folder below it is reported by its parent.
        out.events.push_back(event_of(EventKind::Remove, root_));
        if (event.mask & IN_MOVE_SELF) unwatch_subtree(dir);
    }
    if (event.mask & IN_UNMOUNT) out.events.push_back(event_of(EventKind::Other, path));
}

void WatchTree::expire_moves(TreeChanges& out, Clock::time_point now) {
    auto due = std::stable_partition(moves_.begin(), moves_.end(), [&](const MoveOut& m) { return m.deadline > now; });
    std::vector<MoveOut> expired(std::make_move_iterator(due), std::make_move_iterator(moves_.end()));
    moves_.erase(due, moves_.end());
    for (const MoveOut& move : expired) {
        out.events.push_back(event_of(EventKind::Remove, move.path));
        if (move.is_dir) unwatch_subtree(parking(move.cookie));
    }
}

std::optional<WatchTree::Clock::time_point> WatchTree::next_deadline() const {
    if (moves_.empty()) return std::nullopt;
    return std::min_element(moves_.begin(), moves_.end(),
                            [](const MoveOut& a, const MoveOut& b) { return a.deadline < b.deadline; })
        ->deadline;
}

}  // namespace mediahold::monitor
