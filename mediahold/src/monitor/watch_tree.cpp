#include "monitor/watch_tree.hpp"

#include "holdkit/io_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace mediahold::monitor {

namespace {

// IN_CLOSE_WRITE is the only access watched: reads (the generator opens the media files) would
// flood the queue with events nobody uses.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// What a folder moved out keeps of the changes inside it; a burst beyond is left to the walk.
constexpr std::size_t kKeptInside = 4096;

constexpr const char* kNoSuchFolder = "Input watch path is neither a file nor a directory.";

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

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& info) {
    return FileStamp{.device = info.st_dev,
                     .inode = info.st_ino,
                     .size = info.st_size,
                     .modified_ns = nanoseconds(info.st_mtim),
                     .changed_ns = nanoseconds(info.st_ctim)};
}

// A map that shrank far below its peak lets its buckets go.
template <class Map>
void shrink(Map& map) {
    if (map.bucket_count() > 4 * map.size() + 64) map.rehash(0);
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
    tree.root_is_folder_ = *folder;
    if (!*folder) {
        auto wd = tree.inotify_->add_watch(tree.holder_, tree.root_.c_str(), kMask);
        if (!wd) return holdkit::Err{NotifyError::watch_failed(wd.error(), root)};
        tree.root_wd_ = *wd;
        tree.by_wd_.emplace(*wd, tree.by_path_.emplace(tree.root_, Folder{.wd = *wd}).first);
        return tree;
    }
    if (auto error = tree.survey(tree.root_, Report::Nothing, nullptr)) return holdkit::Err{std::move(*error)};
    auto it = tree.by_path_.find(tree.root_);
    if (it == tree.by_path_.end()) return holdkit::Err{no_such_folder(root)};
    tree.root_wd_ = it->second.wd;
    return tree;
}

WatchTree::~WatchTree() {
    if (!inotify_) return;
    for (const auto& [wd, folder] : by_wd_) inotify_->remove_watch(holder_, wd);
}

std::optional<NotifyError> WatchTree::survey(const std::string& dir, Report report, std::vector<WatchEvent>* out) {
    const std::uint32_t walk = ++walks_;
    struct Step {
        std::string path;
        Report report;
    };
    std::vector<Step> stack{{dir, report}};
    bool top = true;
    while (!stack.empty()) {
        if (stop_walks_ && stop_walks_->load(std::memory_order_relaxed)) return std::nullopt;
        Step step = std::move(stack.back());
        stack.pop_back();
        // The watched folder itself may be a link; links below it are not followed (no cycles).
        const std::uint32_t mask = kMask | IN_ONLYDIR | (top ? 0u : IN_DONT_FOLLOW);
        const bool is_top = std::exchange(top, false);
        const auto added = inotify_->add_watch(holder_, step.path.c_str(), mask);
        if (!added) {
            if (vanished(added.error())) continue;
            return NotifyError::watch_failed(added.error(), step.path);
        }
        Folder& folder = place(*added, step.path, is_top, step.report, out);
        if (folder.walk == walk) continue;  // reached twice
        folder.walk = walk;

        std::unique_ptr<DIR, DirCloser> listing(::opendir(step.path.c_str()));
        if (!listing) {
            const int code = errno;
            if (vanished(code)) continue;
            return NotifyError::from_io(holdkit::IoError::from_os(code), {step.path});
        }
        const int listing_fd = ::dirfd(listing.get());
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            bool is_dir = entry->d_type == DT_DIR;
            struct stat info {};
            if (!is_dir) {
                if (::fstatat(listing_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
                is_dir = S_ISDIR(info.st_mode);
            }
            std::string child = child_of(step.path, name);
            if (is_dir) {
                if (step.report == Report::Everything) out->push_back(event_of(EventKind::Create, child));
                stack.push_back(Step{std::move(child), step.report});
                continue;
            }
            const FileStamp stamp = stamp_of(info);
            auto [it, fresh] = folder.files.try_emplace(std::string(name));
            if (step.report == Report::Everything || (step.report == Report::Changes && fresh)) {
                out->push_back(event_of(EventKind::Create, child));
            } else if (step.report == Report::Changes && it->second.stamp != stamp) {
                out->push_back(event_of(EventKind::Modify, child));
            }
            it->second = Record{.stamp = stamp, .walk = walk};
        }
        std::erase_if(folder.files, [&](const auto& file) { return file.second.walk != walk; });
    }
    // What is recorded below `dir` and was not found there is gone, or moved away unseen.
    unwatch_subtree(dir, walk);
    return std::nullopt;
}

WatchTree::Folder& WatchTree::place(int wd, const std::string& path, bool top, Report& report,
                                    std::vector<WatchEvent>* out) {
    bool arrived = true;  // new to the tree, or not where it was recorded
    if (auto known = by_wd_.find(wd); known != by_wd_.end()) {
        const std::string key = known->second->first;
        arrived = recorded_path(key) != path;
        // Back from outside the tree: what happened inside meanwhile comes first.
        if (MoveOut* move = parked(key) && out ? move_of(key) : nullptr) {
            tell_inside(*move, std::string_view(key).substr(parking(move->cookie).size()), path, *out);
        }
        // Moved here unseen, or back from outside the tree.
        if (key != path) rename_subtree(key, path);
    } else {
        // A folder recorded at this path before is another one, gone.
        if (auto stale = by_path_.find(path); stale != by_path_.end()) forget(stale->second.wd);
        by_wd_[wd] = by_path_.emplace(path, Folder{.wd = wd}).first;
    }
    if (arrived && report == Report::Changes) {
        if (!top) out->push_back(event_of(EventKind::Create, path));
        report = Report::Everything;
    }
    return by_wd_.at(wd)->second;
}

void WatchTree::unwatch_subtree(const std::string& dir, std::optional<std::uint32_t> unless_reached_by) {
    std::vector<int> gone;
    const auto collect = [&](const Folder& folder) {
        if (folder.walk != unless_reached_by) gone.push_back(folder.wd);
    };
    if (auto it = by_path_.find(dir); it != by_path_.end()) collect(it->second);
    const std::string prefix = below(dir);
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
        collect(it->second);
    }
    for (int wd : gone) forget(wd);
    shrink(by_wd_);
}

void WatchTree::rename_subtree(const std::string& from, const std::string& to) {
    // The folders move with what is recorded of them: their nodes change keys.
    std::vector<Folders::node_type> moved;
    if (auto it = by_path_.find(from); it != by_path_.end()) moved.push_back(by_path_.extract(it));
    const std::string prefix = below(from);
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix);) {
        moved.push_back(by_path_.extract(it++));
    }
    const std::string to_prefix = below(to);
    for (Folders::node_type& node : moved) {
        node.key() = node.key() == from ? to : to_prefix + node.key().substr(prefix.size());
        // A folder still recorded where this one lands is another one, gone unseen.
        if (auto stale = by_path_.find(node.key()); stale != by_path_.end()) forget(stale->second.wd);
        const auto placed = by_path_.insert(std::move(node)).position;
        by_wd_[placed->second.wd] = placed;
    }
}

void WatchTree::forget(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    by_path_.erase(it->second);
    by_wd_.erase(it);
    inotify_->remove_watch(holder_, wd);
    if (wd == root_wd_) root_wd_ = -1;
}

void WatchTree::end() {
    std::vector<int> all;
    for (const auto& [wd, folder] : by_wd_) all.push_back(wd);
    for (int wd : all) forget(wd);
    moves_.clear();
    root_wd_ = -1;
    shrink(by_wd_);
}

void WatchTree::settle(MoveOut& move, TreeChanges& out) {
    if (move.settled) return;
    move.settled = true;
    out.events.push_back(event_of(EventKind::Remove, move.path));
}

void WatchTree::settle_moves_at(const std::string& path, TreeChanges& out) {
    for (MoveOut& move : moves_) {
        if (move.path == path) settle(move, out);
    }
}

WatchTree::MoveOut* WatchTree::move_of(const std::string& parked_path) {
    std::uint32_t cookie = 0;
    const char* digits = parked_path.data() + 1;
    std::from_chars(digits, parked_path.data() + parked_path.size(), cookie);
    auto it = std::find_if(moves_.begin(), moves_.end(), [&](const MoveOut& m) { return m.cookie == cookie; });
    return it == moves_.end() ? nullptr : &*it;
}

void WatchTree::keep_inside(MoveOut& move, const std::string& dir, const InotifyEvent& event) {
    move.touched = true;
    // Folders inside are looked at by the walk on the folder's return.
    if (event.name.empty() || (event.mask & IN_ISDIR) || move.inside.size() >= kKeptInside) return;
    std::string below_it = child_of(dir.substr(parking(move.cookie).size()), event.name);
    const auto keep = [&](EventKind kind) { move.inside.emplace_back(kind, below_it); };
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) keep(EventKind::Create);
    if (event.mask & (IN_MODIFY | IN_ATTRIB)) keep(EventKind::Modify);
    if (event.mask & IN_CLOSE_WRITE) keep(EventKind::Access);
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) keep(EventKind::Remove);
}

void WatchTree::tell_inside(MoveOut& move, std::string_view below_parking, const std::string& path,
                            std::vector<WatchEvent>& out) {
    const std::string prefix = below(std::string(below_parking));
    std::erase_if(move.inside, [&](const std::pair<EventKind, std::string>& kept) {
        if (!kept.second.starts_with(prefix)) return false;
        out.push_back(event_of(kept.first, child_of(path, std::string_view(kept.second).substr(prefix.size()))));
        return true;
    });
}

std::string WatchTree::recorded_path(const std::string& key) {
    if (!parked(key)) return key;
    const MoveOut* move = move_of(key);
    if (!move) return key;
    const std::string parking_name = parking(move->cookie);
    return move->path + key.substr(parking_name.size());
}

void WatchTree::handle(const InotifyEvent& event, TreeChanges& out, Clock::time_point now) {
    auto found = by_wd_.find(event.wd);
    if (found == by_wd_.end()) return;  // a watch already given up
    if (event.mask & IN_IGNORED) {
        forget(event.wd);
        return;
    }
    const std::string dir = found->second->first;
    if (parked(dir)) {
        // In a folder that left the tree: none of the tree's business, unless the folder comes back.
        if (MoveOut* move = move_of(dir)) keep_inside(*move, dir, event);
        return;
    }
    const std::string path = event.name.empty() ? dir : child_of(dir, event.name);
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    const auto walk_new = [&] {
        if (auto error = survey(path, Report::Changes, &out.events)) out.errors.push_back(std::move(*error));
    };

    if (event.mask & (IN_CREATE | IN_MOVED_TO)) settle_moves_at(path, out);
    if (event.mask & IN_CREATE) {
        out.events.push_back(event_of(EventKind::Create, path));
        if (is_dir) walk_new();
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
            const bool touched = half->touched;
            if (is_dir) tell_inside(*half, "", path, out.events);
            moves_.erase(half);
            if (is_dir) {
                if (const std::string left = parking(event.cookie); by_path_.contains(left)) {
                    rename_subtree(left, path);
                    if (touched) walk_new();  // what changed inside meanwhile, also beyond what was kept
                } else {
                    walk_new();  // renamed before its creation was seen, so never watched under the old name
                }
            }
        } else {
            // Moved in from outside the tree, or back into it: a folder that left it within the grace
            // keeps its watches and is compared with what was recorded of it.
            out.events.push_back(event_of(EventKind::Create, path));
            if (is_dir) walk_new();
        }
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event.wd == root_wd_) {
        // The watched folder itself went away; a folder below it is reported by its parent.
        out.events.push_back(event_of(EventKind::Remove, root_));
        if (event.mask & IN_MOVE_SELF) end();
    }
    if (event.mask & IN_UNMOUNT) out.events.push_back(event_of(EventKind::Other, path));
}

void WatchTree::expire_moves(TreeChanges& out, Clock::time_point now) {
    auto due = std::stable_partition(moves_.begin(), moves_.end(), [&](const MoveOut& m) { return m.deadline > now; });
    std::vector<MoveOut> expired(std::make_move_iterator(due), std::make_move_iterator(moves_.end()));
    moves_.erase(due, moves_.end());
    for (MoveOut& move : expired) {
        settle(move, out);
        if (move.is_dir) unwatch_subtree(parking(move.cookie));
    }
}

std::optional<WatchTree::Clock::time_point> WatchTree::next_deadline() const {
    if (moves_.empty()) return std::nullopt;
    return std::min_element(moves_.begin(), moves_.end(),
                            [](const MoveOut& a, const MoveOut& b) { return a.deadline < b.deadline; })
        ->deadline;
}

void WatchTree::walk_again(TreeChanges& out) {
    if (ended()) return;
    // Whatever a move out was waiting for may be among what was lost: the walk tells what is where.
    for (MoveOut& move : moves_) settle(move, out);
    if (!root_is_folder_) {
        out.events.push_back(event_of(EventKind::Modify, root_));
        return;
    }
    // The folder at the root's path must still be the one watched: one made there while events were
    // lost is another folder, and the watch of the one that went has ended.
    const auto root = inotify_->add_watch(holder_, root_.c_str(), kMask | IN_ONLYDIR);
    if (!root && !vanished(root.error())) {
        out.errors.push_back(NotifyError::watch_failed(root.error(), root_));
        return;
    }
    if (!root || *root != root_wd_) {
        if (root && !by_wd_.contains(*root)) inotify_->remove_watch(holder_, *root);
        out.events.push_back(event_of(EventKind::Remove, root_));
        end();
        return;
    }
    if (auto error = survey(root_, Report::Changes, &out.events)) out.errors.push_back(std::move(*error));
}

void WatchTree::record(const std::filesystem::path& path) {
    const auto folder = by_path_.find(path.parent_path().native());
    if (folder == by_path_.end()) return;
    std::unordered_map<std::string, Record>& files = folder->second.files;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        files.erase(path.filename().native());
        return;
    }
    files[path.filename().native()].stamp = stamp_of(info);
}

}  // namespace mediahold::monitor
