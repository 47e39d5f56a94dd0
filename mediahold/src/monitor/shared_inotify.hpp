#pragma once
// The program's one inotify instance, shared by every folder watch: the user may open only a few
// instances (128 by default, for all of the user's programs), and a program with one watch per
// workspace would run out of them. One reader thread takes the kernel's events and hands each to
// the watches that hold its watch descriptor; each watch keeps its own tree and debouncing.

#include "holdkit/io_error.hpp"
#include "holdkit/platform/unique_fd.hpp"
#include "holdkit/result.hpp"
#include "monitor/error.hpp"
#include "monitor/inotify.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mediahold::monitor {

// A watch's side of the shared instance; called on the reader's thread.
class InotifyClient {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~InotifyClient() = default;
    // An event of a watch the client holds, or the overflow of the queue (which concerns every
    // client).
    virtual void take(const ::inotify_event& event, Clock::time_point now) = 0;
    // Reading stopped for good, because reading the queue failed, or (`while_waiting`) waiting for
    // it did.
    virtual void stopped(const holdkit::IoError& error, bool while_waiting) = 0;
    // When the client's oldest unpaired move out falls due, if it has one.
    virtual std::optional<Clock::time_point> next_deadline() = 0;
    // Moves out whose second half never came count as removals now.
    virtual void expire_moves(Clock::time_point now) = 0;
};

// Reads an instance's queue and hands each event to the clients that hold its watch. Clients come
// and go from any thread; reading and the moves awaiting their second half belong to one thread.
class InotifyRouter {
public:
    using Clock = InotifyClient::Clock;

    explicit InotifyRouter(std::shared_ptr<Inotify> inotify) : inotify_(std::move(inotify)) {}

    const std::shared_ptr<Inotify>& inotify() const noexcept { return inotify_; }

    // `client` gets the events of the watches held as `holder`.
    void attach(Inotify::HolderId holder, std::shared_ptr<InotifyClient> client);
    // From now on, `holder`'s client gets nothing (a call under way may still finish).
    void detach(Inotify::HolderId holder);

    // Reads one buffer of the queue and hands its events out; a failure is handed to every client.
    Inotify::ReadState read(Clock::time_point now);
    // Reads until the queue is empty.
    Inotify::ReadState drain();
    // Waiting for the queue failed: every client is told.
    void stop_waiting(const holdkit::IoError& error);

    std::optional<Clock::time_point> next_deadline();
    void expire_moves(Clock::time_point now);

private:
    void route(const ::inotify_event& event, Clock::time_point now);
    void for_every_client(const std::function<void(InotifyClient&)>& f);

    std::shared_ptr<Inotify> inotify_;
    std::mutex lock_;
    std::unordered_map<Inotify::HolderId, std::shared_ptr<InotifyClient>> clients_;
    // The reading thread's own.
    std::vector<std::shared_ptr<InotifyClient>> waiting_;  // with moves awaiting their second half
    std::vector<Inotify::HolderId> holders_;
    std::vector<std::shared_ptr<InotifyClient>> targets_;
};

// The process-wide instance and its reader thread: made when the first watch attaches, and gone
// (its thread joined, its descriptor closed) when the last one detaches.
class SharedInotify {
public:
    // A client's place on the shared instance; detaches when dropped.
    class Attachment {
    public:
        Attachment(std::shared_ptr<SharedInotify> shared, Inotify::HolderId holder)
            : shared_(std::move(shared)), holder_(holder) {}
        Attachment(Attachment&&) noexcept = default;
        Attachment& operator=(Attachment&&) = delete;
        ~Attachment();

        const std::shared_ptr<Inotify>& inotify() const noexcept { return shared_->router_.inotify(); }
        Inotify::HolderId holder() const noexcept { return holder_; }

    private:
        std::shared_ptr<SharedInotify> shared_;  // none once moved from
        Inotify::HolderId holder_;
    };

    // Attaches `client` to the shared instance, making it first if there is none. The failure
    // names `folder`, the folder about to be watched.
    static holdkit::Result<Attachment, NotifyError> attach(const std::filesystem::path& folder,
                                                           std::shared_ptr<InotifyClient> client);

    SharedInotify(std::shared_ptr<Inotify> inotify, holdkit::platform::UniqueFd wake);
    SharedInotify(const SharedInotify&) = delete;
    SharedInotify& operator=(const SharedInotify&) = delete;
    ~SharedInotify();

private:
    void read_loop();

    InotifyRouter router_;
    holdkit::platform::UniqueFd wake_;
    std::thread reader_;
};

}  // namespace mediahold::monitor
