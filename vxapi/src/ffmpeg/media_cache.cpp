/*
 * Keeps closed media sources by path so that a later open of the same unchanged file can reuse
 * them. One mutex is shared with a background thread. take removes the entry for a path and
 * returns it only when its file identity still matches. keep puts a source first and pushes the
 * oldest out beyond capacity. drop_stale and clear remove entries. The janitor thread empties the
 * whole cache once the idle time has passed since the last take, keep or drop_stale.
 */
#include "media_cache.hpp"

namespace vx {

MediaCache::MediaCache(std::chrono::steady_clock::duration idle)
    : idle_(idle), janitor_([this](std::stop_token stop) { empty_when_idle(stop); }) {}

MediaCache::~MediaCache() {
    janitor_.request_stop();
    // The thread is stopped and joined here, before any member it uses is destroyed.
    if (janitor_.joinable()) janitor_.join();
}

std::unique_ptr<ffmpeg::MediaSource> MediaCache::take(const std::string& path, const ffmpeg::FileIdentity& identity) {
    std::unique_ptr<ffmpeg::MediaSource> source;
    {
        std::lock_guard lock(mutex_);
        last_request_ = std::chrono::steady_clock::now();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first != path) continue;
            source = std::move(it->second);
            entries_.erase(it);
            break;
        }
    }
    changed_.notify_all();
    // A source whose identity no longer matches is destroyed on return, after the lock is
    // released.
    if (source && source->identity() == identity) return source;
    return nullptr;  // none, or the file changed: the stale source is dropped
}

void MediaCache::keep(std::string path, std::unique_ptr<ffmpeg::MediaSource> source) {
    // Entries pushed out are moved into dropped, which was declared before the lock and so is
    // destroyed after it is released.
    Entries dropped;
    {
        std::lock_guard lock(mutex_);
        last_request_ = std::chrono::steady_clock::now();
        entries_.emplace_front(std::move(path), std::move(source));
        while (entries_.size() > capacity) dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
    }
    // Wakes the janitor if it was waiting on an empty cache.
    changed_.notify_all();
}

void MediaCache::drop_stale() {
    Entries dropped;
    std::lock_guard lock(mutex_);
    last_request_ = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto now = ffmpeg::regular_file_identity(it->first);
        // next is taken before the splice, because the spliced node then belongs to dropped.
        auto next = std::next(it);
        if (!now || *now != it->second->identity()) dropped.splice(dropped.end(), entries_, it);
        it = next;
    }
}

void MediaCache::clear() {
    Entries dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
}

size_t MediaCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void MediaCache::empty_when_idle(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (entries_.empty()) {
            changed_.wait(lock, stop, [this] { return !entries_.empty(); });
            continue;
        }
        // Example: idle 10 s and a last request at 100 s make the cache due at 110 s; a request at
        // 105 s moves that to 115 s.
        const auto due = last_request_ + idle_;
        if (std::chrono::steady_clock::now() < due) {
            // Requests only move the time on: looked at again once this one is due.
            changed_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        Entries dropped;
        dropped.swap(entries_);
        // Closed without the lock: closing a file may take a moment.
        lock.unlock();
        dropped.clear();
        lock.lock();
    }
}

}  // namespace vx
