/*
 * Wraps one inotify descriptor. open creates it non-blocking and close-on-exec, and read pulls one
 * batch of raw events. add_watch and remove_watch change the kernel's watches while lock_ is held,
 * so holders_ stays in step with them. Failures come back as plain errno values.
 */
#include "monitor/inotify.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mediahold::monitor {

holdkit::Result<std::shared_ptr<Inotify>, int> Inotify::open() {
    holdkit::platform::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return holdkit::Err{errno};
    return std::make_shared<Inotify>(std::move(fd));
}

holdkit::Result<int, int> Inotify::add_watch(HolderId holder, const char* path, std::uint32_t mask) {
    std::lock_guard lock(lock_);
    const int wd = ::inotify_add_watch(fd(), path, mask);
    if (wd < 0) return holdkit::Err{errno};
    // The kernel returns the same descriptor for the same inode, so a second holder is appended to
    // the list. A holder that adds the same descriptor again stays listed once.
    std::vector<HolderId>& holders = holders_[wd];
    if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(holder);
    return wd;
}

// An unknown descriptor or an unlisted holder changes nothing. The kernel watch is removed only
// when its list of holders empties.
void Inotify::remove_watch(HolderId holder, int wd) {
    std::lock_guard lock(lock_);
    auto it = holders_.find(wd);
    if (it == holders_.end()) return;
    std::erase(it->second, holder);
    if (!it->second.empty()) return;
    holders_.erase(it);
    // Fails harmlessly when the kernel dropped the watch itself (its folder went): watch
    // descriptors are not handed out again, so this never hits another folder's watch.
    ::inotify_rm_watch(fd(), wd);
}

std::size_t Inotify::watches() const {
    std::lock_guard lock(lock_);
    return holders_.size();
}

Inotify::ReadState Inotify::read(std::span<char> buffer, std::size_t& got, int& error) {
    for (;;) {
        const ssize_t n = ::read(fd(), buffer.data(), buffer.size());
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            // The descriptor is non-blocking, so EAGAIN means the queue is empty. EINTR is
            // retried, and a read of zero bytes also counts as drained.
            if (code == EAGAIN || code == EWOULDBLOCK) return ReadState::Drained;
            error = code;
            return ReadState::Failed;
        }
        if (n == 0) return ReadState::Drained;
        got = static_cast<std::size_t>(n);
        return ReadState::Read;
    }
}

}  // namespace mediahold::monitor
