#pragma once
// Media files kept open after they were closed, so that another snapshot of the same unchanged
// file does not open and probe it again. A kept file holds its disk space: files deleted or replaced
// since are closed at the next request, and the whole cache is emptied once no request came for a
// while.

#include "media_source.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace vx {

class MediaCache {
public:
    static constexpr size_t capacity = 3;

    // `idle`: how long after the last request the kept files are closed.
    explicit MediaCache(std::chrono::steady_clock::duration idle = std::chrono::seconds(10));
    ~MediaCache();
    MediaCache(const MediaCache&) = delete;
    MediaCache& operator=(const MediaCache&) = delete;

    // The kept source of `path` if the file there is still the same one, taken out of the cache.
    std::unique_ptr<ffmpeg::MediaSource> take(const std::string& path, const ffmpeg::FileIdentity& identity);
    // Keeps `source`, dropping the one unused the longest when full.
    void keep(std::string path, std::unique_ptr<ffmpeg::MediaSource> source);
    // Closes the kept files whose path is gone or names another file now.
    void drop_stale();
    void clear();
    size_t size() const;

private:
    using Entries = std::list<std::pair<std::string, std::unique_ptr<ffmpeg::MediaSource>>>;  // most recent first

    void empty_when_idle(std::stop_token stop);

    const std::chrono::steady_clock::duration idle_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    Entries entries_;
    std::chrono::steady_clock::time_point last_request_ = std::chrono::steady_clock::now();
    std::jthread janitor_;  // last: started when everything it uses exists
};

}  // namespace vx
