#include "media_cache.hpp"

namespace vx {

std::unique_ptr<ffmpeg::MediaSource> MediaCache::take(const std::string& path, const ffmpeg::FileIdentity& identity) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first != path) continue;
        std::unique_ptr<ffmpeg::MediaSource> source = std::move(it->second);
        entries_.erase(it);
        if (source->identity() == identity) return source;
        return nullptr;  // the file changed: the stale source is dropped
    }
    return nullptr;
}

void MediaCache::keep(std::string path, std::unique_ptr<ffmpeg::MediaSource> source) {
    entries_.emplace_front(std::move(path), std::move(source));
    while (entries_.size() > capacity) entries_.pop_back();
}

}  // namespace vx
