#include "monitor/watcher.hpp"

#include "holdkit/logging/event.hpp"
#include "holdkit/path_text.hpp"
#include "monitor/debouncer.hpp"
#include "monitor/inbox.hpp"
#include "monitor/loss_tally.hpp"
#include "monitor/shared_inotify.hpp"
#include "monitor/watch_tree.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace mediahold::monitor {

namespace {

constexpr const char* kTarget = "mediahold::monitor::watcher";
// The kernel queues both halves of a rename within one call; the grace only covers a reader that
// looked between the two.
constexpr std::chrono::milliseconds kMoveGrace{250};
// What the events of one look may keep of their buffer for the next.
constexpr std::size_t kKeptEvents = 4096;
// A burst of overflows gets one walk: once no loss came for a second, or 20 seconds after the first
// loss while a storm goes on (every show walks its whole tree, and a few thousand files take tens of
// milliseconds). What changes meanwhile comes as events or is found by the walk.
constexpr std::chrono::seconds kWalkQuiet{1};
constexpr std::chrono::seconds kWalkLatest{20};

// The watch: its tree on the shared instance, fed through its inbox, and its own thread, which
// works the tree (walks included), pairs and expires renames, debounces, and hands batches over to
// the monitor.
class InotifyWatcher final : public FileWatcher {
public:
    using Clock = Inbox::Clock;

    InotifyWatcher(WatchTree tree, std::shared_ptr<Inbox> inbox, SharedInotify::Attachment attachment,
                   actor::WeakRecipient<WatcherEvents> monitor, WatchTiming timing)
        : tree_(std::move(tree)),
          inbox_(std::move(inbox)),
          attachment_(std::move(attachment)),
          monitor_(std::move(monitor)),
          timing_(timing),
          debouncer_(timing.debounce) {
        tree_->stop_walks_on(closing_);
        thread_ = std::thread([this] { run(); });
    }

    ~InotifyWatcher() override {
        closing_.store(true, std::memory_order_relaxed);
        inbox_->close();
        thread_.join();
        tree_.reset();  // its watches go before the attachment, which may be the instance's last
    }

    std::size_t pending_paths() const override {
        std::lock_guard lock(debounce_lock_);
        return debouncer_.pending_paths();
    }

private:
    void run() {
        Inbox::Taken taken;
        Clock::time_point next_tick = Clock::now() + timing_.tick;
        while (inbox_->take(taken, wake_at(next_tick), asked_)) {
            const Clock::time_point now = Clock::now();
            for_each_event(taken.events, [&](const ::inotify_event& event) {
                tree_->handle(InotifyEvent::of(event), changes_, now);
            });
            taken.release_large();
            if (taken.lost) lost(*taken.lost, now);
            if (taken.stopped) stopped(*taken.stopped);
            settle_moves(taken.drained, now);
            if (walk_ && now >= walk_->due()) walk_again();
            if (loss_line_due_ && now >= *loss_line_due_) {
                loss_line_due_.reset();
                if (auto line = LossTally::program().flush(now)) say(*line);
            }
            if (tree_->ended()) ended("the folder was removed or moved away");
            debounce(now);
            if (now >= next_tick) {
                deliver_due();
                next_tick = now + timing_.tick;
            }
        }
    }

    // The next tick while changes wait, or sooner the deadline of a move out that has not yet been
    // asked about, a walk or a line about lost events; with none, the thread sleeps until something
    // comes.
    std::optional<Clock::time_point> wake_at(Clock::time_point next_tick) const {
        std::optional<Clock::time_point> at;
        const auto by = [&](std::optional<Clock::time_point> time) {
            if (time) at = at ? std::min(*at, *time) : *time;
        };
        if (debouncer_.waiting()) by(next_tick);  // only this thread changes the debouncer
        if (!asked_) by(tree_->next_deadline());
        if (walk_) by(walk_->due());
        by(loss_line_due_);
        return at;
    }

    // Events were lost: said (for every show together, a few times a minute at most), and the tree
    // walked once the burst of losses is over.
    void lost(Lost cause, Clock::time_point now) {
        LossTally& tally = LossTally::program();
        if (auto line = tally.lost(tree_->root(), cause, now)) {
            say(*line);
        } else {
            loss_line_due_ = tally.due();
        }
        if (!walk_) walk_ = PendingWalk{.first = now};
        walk_->last = now;
    }

    void say(const LossTally::Line& line) {
        HOLD_WARN(kTarget, "Change events of the media folder were lost; walking it again.",
                  holdkit::log::display("path", holdkit::path_display(line.path)),
                  holdkit::log::display("cause", line.cause == Lost::KernelQueue
                                                     ? "the kernel's event queue overflowed"
                                                     : "the watch fell behind and its own event queue overflowed"),
                  holdkit::log::value("shows", line.shows), holdkit::log::value("overflows", line.overflows));
    }

    void walk_again() {
        walk_.reset();
        tree_->walk_again(changes_);
    }

    // Said once: the watch is not set up again.
    void ended(const char* cause) {
        if (std::exchange(ended_, true)) return;
        HOLD_WARN(kTarget, "The media folder is no longer watched.",
                  holdkit::log::display("path", holdkit::path_display(tree_->root())),
                  holdkit::log::display("cause", cause));
    }

    void stopped(const Inbox::Stopped& stop) {
        reading_ = false;
        asked_.reset();  // nobody is left to answer
        if (stop.while_waiting) {
            changes_.errors.push_back(NotifyError::from_io(stop.error));
        } else {
            changes_.errors.push_back(NotifyError::from_io(stop.error, {tree_->root()}));
        }
        ended("reading the kernel's events failed");
    }

    // The first half of a rename stands alone only if its second half is not queued even after its
    // deadline: both are queued within the one call that renames. So once a deadline passes, the
    // reader is asked for one more drain of the kernel's queue; the inbox gives the start of that
    // drain together with everything handed over before it.
    void settle_moves(Clock::time_point drained, Clock::time_point now) {
        if (asked_ && drained >= *asked_) asked_.reset();
        const std::optional<Clock::time_point> deadline = tree_->next_deadline();
        if (!deadline) return;
        if (!reading_) {
            if (*deadline <= now) tree_->expire_moves(changes_, now);  // nothing more will come
        } else if (*deadline <= drained) {
            tree_->expire_moves(changes_, drained);
        } else if (*deadline <= now && !asked_) {
            asked_ = *deadline;
            attachment_.ask_drained();
        }
    }

    void debounce(Clock::time_point now) {
        if (changes_.events.empty() && changes_.errors.empty()) return;
        {
            std::lock_guard lock(debounce_lock_);
            for (WatchEvent& event : changes_.events) debouncer_.add(std::move(event), now);
            for (NotifyError& error : changes_.errors) debouncer_.add_error(std::move(error));
        }
        changes_.events.clear();
        changes_.errors.clear();
        if (changes_.events.capacity() > kKeptEvents) decltype(changes_.events)().swap(changes_.events);
    }

    void deliver_due() {
        Debouncer::Due due;
        {
            std::lock_guard lock(debounce_lock_);
            due = debouncer_.take_due(Clock::now());
        }
        // What each path is as it is handed on: a walk after lost events reports what changes after.
        const std::filesystem::path* recorded = nullptr;
        for (const WatchEvent& event : due.events) {
            for (const std::filesystem::path& path : event.paths) {
                if (!recorded || *recorded != path) tree_->record(path);
                recorded = &path;
            }
        }
        if (!due.events.empty()) deliver(WatcherEvents{std::move(due.events)});
        if (!due.errors.empty()) deliver(WatcherEvents{std::move(due.errors)});
    }

    void deliver(WatcherEvents batch) {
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

    std::optional<WatchTree> tree_;  // the thread's own while it runs
    std::shared_ptr<Inbox> inbox_;
    SharedInotify::Attachment attachment_;  // the last one to go closes the shared instance
    actor::WeakRecipient<WatcherEvents> monitor_;
    WatchTiming timing_;
    std::atomic<bool> closing_{false};

    // The thread's own.
    struct PendingWalk {
        Clock::time_point first;  // the first loss of the burst
        Clock::time_point last;   // and the latest
        Clock::time_point due() const { return std::min(last + kWalkQuiet, first + kWalkLatest); }
    };
    TreeChanges changes_;
    std::optional<PendingWalk> walk_;                  // events were lost and the tree is not yet walked
    std::optional<Clock::time_point> loss_line_due_;  // a loss of this show waits for its line
    bool reading_ = true;                      // until the reader stopped for good
    std::optional<Clock::time_point> asked_;  // the deadline a drain was asked for, until answered
    bool ended_ = false;                       // the watch ended, and said so

    mutable std::mutex debounce_lock_;  // pending_paths() looks from other threads
    Debouncer debouncer_;
    std::thread thread_;
};

}  // namespace

holdkit::Result<std::unique_ptr<FileWatcher>, WatcherError> FileWatcher::create(
    const std::filesystem::path& folder, actor::WeakRecipient<WatcherEvents> monitor, WatchTiming timing) {
    if (auto refused = WatchTree::refusal(folder)) return holdkit::Err{WatcherError(std::move(*refused))};
    // Attached before the walk, so that what changes during it waits in the inbox.
    auto inbox = std::make_shared<Inbox>();
    auto attachment = SharedInotify::attach(folder, inbox);
    if (!attachment) return holdkit::Err{WatcherError(std::move(attachment).error())};
    auto tree = WatchTree::open(folder, kMoveGrace, attachment->inotify(), attachment->holder());
    if (!tree) return holdkit::Err{WatcherError(std::move(tree).error())};
    return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(
        std::move(*tree), std::move(inbox), std::move(*attachment), std::move(monitor), timing));
}

}  // namespace mediahold::monitor
