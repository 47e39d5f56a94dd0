#include "monitor/watcher.hpp"

#include "holdkit/logging/event.hpp"
#include "monitor/debouncer.hpp"
#include "monitor/watch_tree.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mediahold::monitor {

namespace {

constexpr const char* kTarget = "mediahold::monitor::watcher";
// The kernel queues both halves of a rename within one call; the grace only covers a reader that
// looked between the two.
constexpr std::chrono::milliseconds kMoveGrace{250};

// The watch runs on two threads: the reader takes the kernel's events and queues them in the
// debouncer; the debouncer thread looks every tick for what fell due and hands it to the monitor.
class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(WatchTree tree, holdkit::platform::UniqueFd wake, actor::WeakRecipient<WatcherEvents> monitor,
                   WatchTiming timing)
        : tree_(std::move(tree)), wake_(std::move(wake)), monitor_(std::move(monitor)), timing_(timing),
          debouncer_(timing.debounce) {
        reader_ = std::thread([this] { read_loop(); });
        ticker_ = std::thread([this] { tick_loop(); });
    }

    ~InotifyWatcher() override {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        ticked_.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
        reader_.join();
        ticker_.join();
    }

    std::size_t pending_paths() const override {
        std::lock_guard lock(lock_);
        return debouncer_.pending_paths();
    }

private:
    bool stopping() const {
        std::lock_guard lock(lock_);
        return stopping_;
    }

    void queue(TreeChanges& changes, Debouncer::Clock::time_point now) {
        if (changes.events.empty() && changes.errors.empty()) return;
        std::lock_guard lock(lock_);
        for (WatchEvent& event : changes.events) debouncer_.add(std::move(event), now);
        for (NotifyError& error : changes.errors) debouncer_.add_error(std::move(error));
        changes.events.clear();
        changes.errors.clear();
    }

    // Reads until the kernel's queue is empty (or the watcher is being dropped).
    WatchTree::ReadState drain(TreeChanges& changes) {
        WatchTree::ReadState state = WatchTree::ReadState::Read;
        while (state == WatchTree::ReadState::Read && !stopping()) {
            state = tree_.read_events(changes, WatchTree::Clock::now());
            queue(changes, WatchTree::Clock::now());
        }
        return state;
    }

    void read_loop() {
        pollfd fds[2] = {{.fd = tree_.fd(), .events = POLLIN, .revents = 0},
                         {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
        TreeChanges changes;
        bool reading = true;
        while (true) {
            int timeout = -1;
            if (auto deadline = tree_.next_deadline()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - WatchTree::Clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            }
            fds[0].fd = reading ? tree_.fd() : -1;
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                // Waiting itself failed: report it once and read no more; the debouncer thread
                // still hands out what was taken so far.
                changes.errors.push_back(NotifyError::from_io(holdkit::IoError::last_os_error()));
                queue(changes, WatchTree::Clock::now());
                return;
            }
            if (fds[1].revents != 0) return;
            if (reading && fds[0].revents != 0) {
                const WatchTree::ReadState state = drain(changes);
                if (state == WatchTree::ReadState::Failed) reading = false;
                if (state != WatchTree::ReadState::Drained) continue;
            }
            // The first half of a rename stands alone only if its second half is not queued even
            // now: both are queued within the one call that renames.
            const auto now = WatchTree::Clock::now();
            if (auto deadline = tree_.next_deadline(); deadline && *deadline <= now) {
                if (reading && drain(changes) == WatchTree::ReadState::Failed) reading = false;
                tree_.expire_moves(changes, now);
                queue(changes, WatchTree::Clock::now());
            }
        }
    }

    void tick_loop() {
        std::unique_lock lock(lock_);
        while (!stopping_) {
            ticked_.wait_for(lock, timing_.tick, [this] { return stopping_; });
            if (stopping_) return;
            Debouncer::Due due = debouncer_.take_due(Debouncer::Clock::now());
            lock.unlock();
            if (!due.events.empty()) handle_event(WatcherEvents{std::move(due.events)});
            if (!due.errors.empty()) handle_event(WatcherEvents{std::move(due.errors)});
            lock.lock();
        }
    }

    // On the debouncer thread, once per batch.
    void handle_event(WatcherEvents batch) {
        std::optional<actor::Recipient<WatcherEvents>> monitor = monitor_.upgrade();
        if (!monitor) {
            HOLD_ERROR(kTarget, "Recipient has been dropped");
            return;
        }
        if (!monitor->tell(std::move(batch))) {
            HOLD_ERROR(kTarget, "Error sending event to recipient.",
                       holdkit::log::display("err", "send failed because receiver is gone"));
        }
    }

    WatchTree tree_;  // the reader thread's alone once the threads run
    holdkit::platform::UniqueFd wake_;
    actor::WeakRecipient<WatcherEvents> monitor_;
    WatchTiming timing_;

    mutable std::mutex lock_;
    std::condition_variable ticked_;
    bool stopping_ = false;
    Debouncer debouncer_;

    std::thread reader_;
    std::thread ticker_;
};

}  // namespace

holdkit::Result<std::unique_ptr<FileWatcher>, WatcherError> FileWatcher::create(
    const std::filesystem::path& folder, actor::WeakRecipient<WatcherEvents> monitor, WatchTiming timing) {
    holdkit::platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return holdkit::Err{WatcherError(NotifyError::from_io(holdkit::IoError::last_os_error(), {folder}))};
    auto tree = WatchTree::open(folder, kMoveGrace);
    if (!tree) return holdkit::Err{WatcherError(std::move(tree).error())};
    return std::unique_ptr<FileWatcher>(
        std::make_unique<InotifyWatcher>(std::move(*tree), std::move(wake), std::move(monitor), timing));
}

}  // namespace mediahold::monitor
