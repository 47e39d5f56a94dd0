#include "monitor/watcher.hpp"

#include "holdkit/logging/event.hpp"
#include "monitor/debouncer.hpp"
#include "monitor/shared_inotify.hpp"
#include "monitor/watch_tree.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace mediahold::monitor {

namespace {

constexpr const char* kTarget = "mediahold::monitor::watcher";
// The kernel queues both halves of a rename within one call; the grace only covers a reader that
// looked between the two.
constexpr std::chrono::milliseconds kMoveGrace{250};

// What the shared reader reaches of a watch: its tree, and the debouncer its changes go to. The
// reader may still be handing it an event for a moment after the watcher has gone.
class WatchState final : public InotifyClient {
public:
    explicit WatchState(WatchTiming timing) : timing_(timing), debouncer_(timing.debounce) {}

    // On the creating thread; events that come meanwhile wait until the tree is set up.
    std::optional<NotifyError> open(const std::filesystem::path& folder, const SharedInotify::Attachment& attachment) {
        std::lock_guard lock(tree_lock_);
        auto tree = WatchTree::open(folder, kMoveGrace, attachment.inotify(), attachment.holder());
        if (!tree) return std::move(tree).error();
        tree_.emplace(std::move(*tree));
        return std::nullopt;
    }

    // Lets the tree's watches go and ends the debounce thread's loop.
    void close() {
        {
            std::lock_guard lock(tree_lock_);
            tree_.reset();
        }
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        ticked_.notify_all();
    }

    void take(const ::inotify_event& event, Clock::time_point now) override {
        std::lock_guard lock(tree_lock_);
        if (!tree_) return;
        tree_->handle(event, changes_, now);
        queue(now);
    }

    void stopped(const holdkit::IoError& error, bool while_waiting) override {
        std::lock_guard lock(tree_lock_);
        if (!tree_) return;
        if (while_waiting) {
            changes_.errors.push_back(NotifyError::from_io(error));
        } else {
            changes_.errors.push_back(NotifyError::from_io(error, {tree_->root()}));
        }
        queue(Clock::now());
    }

    std::optional<Clock::time_point> next_deadline() override {
        std::lock_guard lock(tree_lock_);
        return tree_ ? tree_->next_deadline() : std::nullopt;
    }

    void expire_moves(Clock::time_point now) override {
        std::lock_guard lock(tree_lock_);
        if (!tree_) return;
        tree_->expire_moves(changes_, now);
        queue(now);
    }

    std::size_t pending_paths() const {
        std::lock_guard lock(lock_);
        return debouncer_.pending_paths();
    }

    // The debounce thread: every tick, hands what fell due to `deliver`, outside the lock.
    void tick_loop(const std::function<void(WatcherEvents)>& deliver) {
        std::unique_lock lock(lock_);
        while (!stopping_) {
            ticked_.wait_for(lock, timing_.tick, [this] { return stopping_; });
            if (stopping_) return;
            Debouncer::Due due = debouncer_.take_due(Debouncer::Clock::now());
            lock.unlock();
            if (!due.events.empty()) deliver(WatcherEvents{std::move(due.events)});
            if (!due.errors.empty()) deliver(WatcherEvents{std::move(due.errors)});
            lock.lock();
        }
    }

private:
    // Under tree_lock_.
    void queue(Debouncer::Clock::time_point now) {
        if (changes_.events.empty() && changes_.errors.empty()) return;
        std::lock_guard lock(lock_);
        for (WatchEvent& event : changes_.events) debouncer_.add(std::move(event), now);
        for (NotifyError& error : changes_.errors) debouncer_.add_error(std::move(error));
        changes_.events.clear();
        changes_.errors.clear();
    }

    WatchTiming timing_;

    // Taken before lock_ when both are: the tree is set up, read and dropped on different threads.
    std::mutex tree_lock_;
    std::optional<WatchTree> tree_;
    TreeChanges changes_;

    mutable std::mutex lock_;
    std::condition_variable ticked_;
    bool stopping_ = false;
    Debouncer debouncer_;
};

// The watch: its state on the shared instance, and its debounce thread that hands batches over to
// the monitor.
class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(std::shared_ptr<WatchState> state, SharedInotify::Attachment attachment,
                   actor::WeakRecipient<WatcherEvents> monitor)
        : state_(std::move(state)), attachment_(std::move(attachment)), monitor_(std::move(monitor)) {
        ticker_ = std::thread([this] { state_->tick_loop([this](WatcherEvents batch) { handle_event(std::move(batch)); }); });
    }

    ~InotifyWatcher() override {
        state_->close();
        ticker_.join();
    }

    std::size_t pending_paths() const override { return state_->pending_paths(); }

private:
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

    std::shared_ptr<WatchState> state_;
    SharedInotify::Attachment attachment_;  // the last one to go closes the shared instance
    actor::WeakRecipient<WatcherEvents> monitor_;
    std::thread ticker_;
};

}  // namespace

holdkit::Result<std::unique_ptr<FileWatcher>, WatcherError> FileWatcher::create(
    const std::filesystem::path& folder, actor::WeakRecipient<WatcherEvents> monitor, WatchTiming timing) {
    if (auto refused = WatchTree::refusal(folder)) return holdkit::Err{WatcherError(std::move(*refused))};
    auto state = std::make_shared<WatchState>(timing);
    auto attachment = SharedInotify::attach(folder, state);
    if (!attachment) return holdkit::Err{WatcherError(std::move(attachment).error())};
    if (auto error = state->open(folder, *attachment)) return holdkit::Err{WatcherError(std::move(*error))};
    return std::unique_ptr<FileWatcher>(
        std::make_unique<InotifyWatcher>(std::move(state), std::move(*attachment), std::move(monitor)));
}

}  // namespace mediahold::monitor
