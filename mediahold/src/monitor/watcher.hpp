#pragma once
// FileWatcher: a debounced, recursive watch of one folder on inotify. The changes of a path are
// held until the latest of them is `debounce` old, looked for every `tick` while any wait (a watch
// with nothing held sleeps until an event comes), and handed over in batches from a thread of the
// watcher's own to the MonitorActor. Folders that appear are watched as they come; a rename inside
// the tree is one modify event with the old and the new path, a move out a removal, a move in a
// creation; metadata changes count as modifications and the close of a file written to as an
// access. The kernel's events come from the program's one inotify instance (shared_inotify.hpp),
// whose reader only hands them over: the watcher's thread does the rest, the walks of folders that
// appear included. Where events were lost (a queue overflowed), the thread says so at WARN (a few
// lines a minute for all watches together, loss_tally.hpp) and, once the burst of losses is over,
// walks the tree again, reporting the files that changed meanwhile. The watch ends when the folder itself
// goes (said once at WARN); it is not set up again. Dropping the watcher ends the watch and joins
// its thread, also with changes still held back or a walk under way (both are dropped).

#include "actor/actor.hpp"
#include "holdkit/result.hpp"
#include "monitor/error.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

namespace mediahold::monitor {

struct WatchTiming {
    std::chrono::milliseconds debounce{2000};
    std::chrono::milliseconds tick{500};  // a quarter of the debounce time
};

enum class EventKind { Any, Access, Create, Modify, Remove, Other };

struct WatchEvent {
    EventKind kind = EventKind::Any;
    // A rename inside the tree carries the old and the new path.
    std::vector<std::filesystem::path> paths;
};

// One batch from the watcher's thread: the debounced events, or the watcher's errors.
struct WatcherEvents {
    std::variant<std::vector<WatchEvent>, std::vector<NotifyError>> batch;
};

class FileWatcher {
public:
    // Sets up the watch of `folder` and everything below it (a walk of the whole tree, on the
    // calling thread) and starts the watcher's thread.
    static holdkit::Result<std::unique_ptr<FileWatcher>, WatcherError> create(
        const std::filesystem::path& folder, actor::WeakRecipient<WatcherEvents> monitor, WatchTiming timing = {});

    virtual ~FileWatcher() = default;

    // How many paths have changes held back, not yet handed over (for tests and benchmarks).
    virtual std::size_t pending_paths() const = 0;

protected:
    FileWatcher() = default;
};

}  // namespace mediahold::monitor
