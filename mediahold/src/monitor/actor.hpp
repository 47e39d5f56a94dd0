#pragma once
// MonitorActor: watches a workspace's "Assets" tree and tells its Workspace which paths changed.
// The FileWatcher (watcher.hpp) hands debounced batches over from its own thread; the actor keeps
// the paths of creations, modifications and unspecified changes and posts each distinct path of a
// batch once as MediaPathChanged.

#include "actor/actor.hpp"
#include "holdkit/result.hpp"
#include "monitor/error.hpp"
#include "monitor/watcher.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace mediahold::monitor {

// One changed path, posted to the Workspace; no reply.
struct MediaPathChanged {
    std::filesystem::path path;
};

class MonitorActor {
public:
    using Address = actor::Addr<MonitorActor>;

    // Watches `folder` recursively; each batch's paths go to `workspace` (held weakly).
    static holdkit::Result<Address, WatcherError> start(asio::io_context& io, const std::filesystem::path& folder,
                                                        actor::WeakRecipient<MediaPathChanged> workspace,
                                                        WatchTiming timing = {});

    void handle(WatcherEvents batch, actor::Context<MonitorActor>& ctx);

    MonitorActor(MonitorActor&&) noexcept = default;
    MonitorActor& operator=(MonitorActor&&) noexcept = default;
    ~MonitorActor();

private:
    MonitorActor(std::unique_ptr<FileWatcher> watcher, actor::WeakRecipient<MediaPathChanged> workspace);
    std::unique_ptr<FileWatcher> watcher_;
    actor::WeakRecipient<MediaPathChanged> workspace_;
};

}  // namespace mediahold::monitor
