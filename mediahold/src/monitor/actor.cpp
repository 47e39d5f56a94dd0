#include "monitor/actor.hpp"

#include "holdkit/logging/event.hpp"
#include "holdkit/path_rules.hpp"
#include "holdkit/path_text.hpp"
#include "memory/idle_trim.hpp"

#include <asio/io_context.hpp>

#include <string_view>
#include <unordered_set>

namespace mediahold::monitor {

namespace {

constexpr const char* kTarget = "mediahold::monitor::actor";
constexpr std::size_t kMailboxBound = 16;

// The distinct paths of a batch that may be media worth a new snapshot, printed as a set.
struct PathSet {
    std::vector<std::filesystem::path*> paths;  // into the batch
};

void debug_write(std::string& out, const PathSet& set) {
    out += '{';
    for (std::size_t i = 0; i < set.paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += holdkit::path_debug(*set.paths[i]);
    }
    out += '}';
}

bool keeps(EventKind kind) { return kind != EventKind::Access && kind != EventKind::Remove; }

// In the order the paths first appear in the batch.
PathSet summarize(std::vector<WatchEvent>& events) {
    PathSet set;
    std::unordered_set<std::string_view> seen;
    for (WatchEvent& event : events) {
        if (!keeps(event.kind)) continue;
        for (std::filesystem::path& path : event.paths) {
            if (seen.insert(path.native()).second) set.paths.push_back(&path);
        }
    }
    return set;
}

}  // namespace

holdkit::Result<MonitorActor::Address, WatcherError> MonitorActor::start(
    asio::io_context& io, const std::filesystem::path& folder, actor::WeakRecipient<MediaPathChanged> workspace,
    WatchTiming timing) {
    actor::Prepared<MonitorActor> prepared(io, actor::SpawnOptions{.mailbox_bound = kMailboxBound});
    actor::WeakRecipient<WatcherEvents> events = prepared.weak_recipient<WatcherEvents>();
    HOLD_DEBUG(kTarget, "Starting monitor actor for FileWatcher at path.",
               holdkit::log::display("path", holdkit::path_display(folder)));
    auto watcher = FileWatcher::create(folder, std::move(events), timing);
    if (!watcher) return holdkit::Err{std::move(watcher).error()};
    return std::move(prepared).start(MonitorActor(std::move(*watcher), std::move(workspace)));
}

MonitorActor::MonitorActor(std::unique_ptr<FileWatcher> watcher, actor::WeakRecipient<MediaPathChanged> workspace)
    : watcher_(std::move(watcher)), workspace_(std::move(workspace)) {}

MonitorActor::~MonitorActor() = default;

void MonitorActor::handle(WatcherEvents batch, actor::Context<MonitorActor>& ctx) {
    // A batch stands for work of the watcher's thread (walks, the debouncing) that freed memory, and
    // the batch itself goes once handled.
    memory::note_work_ended(ctx.io().get_executor());
    std::optional<actor::Recipient<MediaPathChanged>> workspace = workspace_.upgrade();
    if (!workspace) {
        HOLD_ERROR(kTarget, "Recipient on monitor has been dropped");
        return;
    }
    if (const auto* errors = std::get_if<std::vector<NotifyError>>(&batch.batch)) {
        HOLD_ERROR(kTarget, "Received errors event from watcher.", holdkit::log::debug("err", *errors));
        return;
    }
    auto& events = std::get<std::vector<WatchEvent>>(batch.batch);
    const PathSet set = summarize(events);
    HOLD_DEBUG(kTarget, "Summarized event paths from watcher.", holdkit::log::debug("summarized_paths", set));
    for (std::filesystem::path* path : set.paths) {
        std::string simplified = holdkit::path_rules::remove_verbatim_prefix(path->native());
        // The batch is ours: a path that keeps its text moves into the message instead of being
        // built again. A closed mailbox means the workspace is going; the path goes with it.
        if (simplified == path->native()) {
            workspace->tell(MediaPathChanged{std::move(*path)});
        } else {
            workspace->tell(MediaPathChanged{std::filesystem::path(std::move(simplified))});
        }
    }
}

}  // namespace mediahold::monitor
