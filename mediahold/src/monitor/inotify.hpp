#pragma once
// Inotify: one inotify instance shared by many watch trees, and who holds each of its watches. The
// kernel gives the same watch descriptor to every watch of one inode, so two trees over the same
// folder (or a folder reached twice) share it: each tree is a holder of it, and the kernel watch
// goes only when its last holder lets it go. Thread-safe.

#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"

#include <sys/inotify.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mediahold::monitor {

// One kernel event, seen in place in the bytes the kernel wrote.
struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string_view name;  // empty for an event of the watched folder or file itself

    static InotifyEvent of(const ::inotify_event& event) {
        // The kernel pads the name with zero bytes up to `len`.
        return InotifyEvent{event.wd, event.mask, event.cookie,
                            std::string_view(event.name, ::strnlen(event.name, event.len))};
    }
};

// Calls `each(event)` for every event of `bytes`, whole events as the kernel writes them.
template <class Each>
void for_each_event(std::span<const char> bytes, Each&& each) {
    for (std::size_t at = 0; at + sizeof(::inotify_event) <= bytes.size();) {
        const auto* event = reinterpret_cast<const ::inotify_event*>(bytes.data() + at);
        each(*event);
        at += sizeof(::inotify_event) + event->len;
    }
}

inline std::size_t size_of(const ::inotify_event& event) { return sizeof(::inotify_event) + event.len; }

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
    // How many kernel watches are held.
    std::size_t watches() const;

    // Calls `each(event, holders)` for every event of `bytes` with who holds its watch now (none
    // for a watch let go, or for the queue's overflow), all under one lock.
    template <class Each>
    void with_holders(std::span<const char> bytes, Each&& each) const {
        static const std::vector<HolderId> kNobody;
        std::lock_guard lock(lock_);
        for_each_event(bytes, [&](const ::inotify_event& event) {
            const auto it = holders_.find(event.wd);
            each(event, it == holders_.end() ? kNobody : it->second);
        });
    }

    enum class ReadState { Read, Drained, Failed };
    // Reads as many whole events as fit into `buffer`: Read with their size in `got`, Drained when
    // the queue was empty, Failed when reading failed for good (`error` holds the errno).
    ReadState read(std::span<char> buffer, std::size_t& got, int& error);

private:
    holdkit::platform::UniqueFd fd_;
    std::atomic<HolderId> next_holder_{1};
    // Taken around each kernel call that adds or removes a watch, so that the holders of a watch
    // descriptor always match the kernel's watch.
    mutable std::mutex lock_;
    std::unordered_map<int, std::vector<HolderId>> holders_;
};

}  // namespace mediahold::monitor
