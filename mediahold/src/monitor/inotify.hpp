#pragma once
// Inotify: one inotify instance shared by many watch trees, and who holds each of its watches. The
// kernel gives the same watch descriptor to every watch of one inode, so two trees over the same
// folder (or a folder reached twice) share it: each tree is a holder of it, and the kernel watch
// goes only when its last holder lets it go. Thread-safe.

#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct inotify_event;

namespace mediahold::monitor {

// One kernel event, copied out of the read buffer so that it can wait for the thread of the watch
// it concerns.
struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;  // empty for an event of the watched folder or file itself

    static InotifyEvent copy_of(const ::inotify_event& event);
};

class Inotify {
public:
    using HolderId = std::uint64_t;

    // A new instance (non-blocking descriptor), or the errno of inotify_init1.
    static holdkit::Result<std::shared_ptr<Inotify>, int> open();

    explicit Inotify(holdkit::platform::UniqueFd fd) : fd_(std::move(fd)) {}
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    int fd() const noexcept { return fd_.get(); }

    // A holder id no other holder of this instance has.
    HolderId new_holder() noexcept { return next_holder_.fetch_add(1, std::memory_order_relaxed); }

    // Watches `path` for `holder`: the watch descriptor, or the errno of inotify_add_watch.
    holdkit::Result<int, int> add_watch(HolderId holder, const char* path, std::uint32_t mask);
    // `holder` lets the watch go; the kernel watch goes with its last holder.
    void remove_watch(HolderId holder, int wd);
    // Who holds `wd` now (none once its last holder let it go).
    void holders_of(int wd, std::vector<HolderId>& out) const;
    // How many kernel watches are held.
    std::size_t watches() const;

    enum class ReadState { Read, Drained, Failed };
    // Reads one buffer of what the kernel has queued and hands each event to `each`: Drained when
    // the queue was empty, Failed when reading failed for good (`error` holds the errno).
    ReadState read(const std::function<void(const ::inotify_event&)>& each, int& error);

private:
    holdkit::platform::UniqueFd fd_;
    std::atomic<HolderId> next_holder_{1};
    // Taken around each kernel call that adds or removes a watch, so that the holders of a watch
    // descriptor always match the kernel's watch.
    mutable std::mutex lock_;
    std::unordered_map<int, std::vector<HolderId>> holders_;
};

}  // namespace mediahold::monitor
