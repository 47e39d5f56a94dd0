#pragma once
// Media files kept open after they were closed, so that another snapshot of the same unchanged
// file does not open and probe it again.

#include "media_source.hpp"

#include <list>
#include <memory>
#include <string>
#include <utility>

namespace vx {

class MediaCache {
public:
    static constexpr size_t capacity = 3;

    // The kept source of `path` if the file there is still the same one, taken out of the cache.
    std::unique_ptr<ffmpeg::MediaSource> take(const std::string& path, const ffmpeg::FileIdentity& identity);
    // Keeps `source`, dropping the one unused the longest when full.
    void keep(std::string path, std::unique_ptr<ffmpeg::MediaSource> source);
    void clear() { entries_.clear(); }

private:
    std::list<std::pair<std::string, std::unique_ptr<ffmpeg::MediaSource>>> entries_;  // most recent first
};

}  // namespace vx
