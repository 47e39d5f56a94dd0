#pragma once
// The program's one inotify instance, shared by every folder watch: the user may open only a few
// instances (128 by default, for all of the user's programs), and a program with one watch per
// workspace would run out of them. One reader thread takes the kernel's events and hands a copy of
// each to the inbox of every watch that holds its watch descriptor, and does nothing else: each
// watch keeps its own tree and debouncing, worked on by its own thread (inbox.hpp). The reader
// keeps up with busy shows by working in large batches: once woken, it lets a burst gather for a
// moment, reads what came in one call, and hands each inbox its share with one lock.

#include "holdkit/io_error.hpp"
#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"
#include "monitor/error.hpp"
#include "monitor/inbox.hpp"
#include "monitor/inotify.hpp"
#include "monitor/loss_tally.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mediahold::monitor {

// Reads an instance's queue and hands each event to the inboxes of the watches that hold it.
// Inboxes come and go from any thread; reading belongs to one thread.
class InotifyRouter {
public:
    using Clock = Inbox::Clock;

    // Every overflow, of the kernel's queue or of an inbox, is counted in `losses`.
    explicit InotifyRouter(std::shared_ptr<Inotify> inotify, LossTally& losses = LossTally::program())
        : inotify_(std::move(inotify)), losses_(losses), buffer_(kReadBuffer) {}

    const std::shared_ptr<Inotify>& inotify() const noexcept { return inotify_; }

    // `inbox` gets the events of the watches held as `holder`. Refused, with what ended it, once
    // reading has stopped for good: nothing would ever come.
    holdkit::Result<void, holdkit::IoError> attach(Inotify::HolderId holder, std::shared_ptr<Inbox> inbox);
    // From now on, `holder`'s inbox gets nothing.
    void detach(Inotify::HolderId holder);
    // `holder`'s inbox is told, after the next drain, up to when the kernel's queue was handed over.
    void ask_drained(Inotify::HolderId holder);

    // The reading thread's. Waits for events, or for `wake_fd` (an eventfd) to be written to, and
    // drains the queue, until woken with `closing` set or reading fails for good.
    void serve(int wake_fd, const std::atomic<bool>& closing);
    // Reads the kernel's queue until it finds it empty, hands what it read out, and answers those
    // who asked; a failure stops the router (see stop).
    struct Drained {
        Inotify::ReadState state;
        std::size_t bytes;  // read
    };
    Drained drain();
    // Reading stopped for good: every inbox is told, and later attaches are refused.
    void stop(const holdkit::IoError& error, bool while_waiting);

private:
    // A quarter of what the kernel queues by default at most: a full queue takes a few calls.
    static constexpr std::size_t kReadBuffer = 128 * 1024;

    // Reads one buffer of the queue (`got` bytes) and hands its events out.
    Inotify::ReadState read(std::size_t& got);
    void stage(Inbox& inbox, const ::inotify_event& event);

    std::shared_ptr<Inotify> inotify_;
    LossTally& losses_;
    std::mutex lock_;
    std::unordered_map<Inotify::HolderId, std::shared_ptr<Inbox>> inboxes_;
    std::vector<Inotify::HolderId> asked_;
    std::optional<holdkit::IoError> stopped_;
    // The reading thread's own.
    std::vector<char> buffer_;
    std::vector<Inbox*> staged_;  // inboxes with events staged from the buffer, valid under lock_
    std::vector<Inotify::HolderId> answering_;
};

// The process-wide instance and its reader thread: made when the first watch attaches, and gone
// (its thread joined, its descriptor closed) when the last one detaches.
class SharedInotify {
public:
    // A watch's place on the shared instance; detaches when dropped.
    class Attachment {
    public:
        Attachment(std::shared_ptr<SharedInotify> shared, Inotify::HolderId holder)
            : shared_(std::move(shared)), holder_(holder) {}
        Attachment(Attachment&&) noexcept = default;
        Attachment& operator=(Attachment&&) = delete;
        ~Attachment();

        const std::shared_ptr<Inotify>& inotify() const noexcept { return shared_->router_.inotify(); }
        Inotify::HolderId holder() const noexcept { return holder_; }
        // Has the reader drain the kernel's queue and tell the inbox when that drain started.
        void ask_drained() const;

    private:
        std::shared_ptr<SharedInotify> shared_;  // none once moved from
        Inotify::HolderId holder_;
    };

    // Attaches `inbox` to the shared instance, making it first if there is none, or if reading the
    // one there is stopped for good (it stays for the watches it has told). The failure names
    // `folder`, the folder about to be watched.
    static holdkit::Result<Attachment, NotifyError> attach(const std::filesystem::path& folder,
                                                           std::shared_ptr<Inbox> inbox);

    SharedInotify(std::shared_ptr<Inotify> inotify, holdkit::platform::UniqueFd wake);
    SharedInotify(const SharedInotify&) = delete;
    SharedInotify& operator=(const SharedInotify&) = delete;
    ~SharedInotify();

private:
    static holdkit::Result<std::shared_ptr<SharedInotify>, NotifyError> make(const std::filesystem::path& folder);
    void wake();

    InotifyRouter router_;
    holdkit::platform::UniqueFd wake_;
    std::atomic<bool> closing_{false};
    std::thread reader_;
};

}  // namespace mediahold::monitor
