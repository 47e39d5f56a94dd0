#include "monitor/shared_inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>

namespace mediahold::monitor {

namespace {

// At a million events a second, a millisecond gathers a thousand, a sixteenth of the kernel's queue.
constexpr std::chrono::milliseconds kGather{1};
constexpr std::size_t kGatherBytes = 32 * 1024;
// An event with the longest name there is.
constexpr std::size_t kLargestEvent = sizeof(::inotify_event) + NAME_MAX + 1;

}  // namespace

holdkit::Result<void, holdkit::IoError> InotifyRouter::attach(Inotify::HolderId holder, std::shared_ptr<Inbox> inbox) {
    std::lock_guard lock(lock_);
    if (stopped_) return holdkit::Err{*stopped_};
    inboxes_[holder] = std::move(inbox);
    return holdkit::Ok;
}

void InotifyRouter::detach(Inotify::HolderId holder) {
    std::lock_guard lock(lock_);
    inboxes_.erase(holder);
}

void InotifyRouter::ask_drained(Inotify::HolderId holder) {
    std::lock_guard lock(lock_);
    asked_.push_back(holder);
}

void InotifyRouter::stage(Inbox& inbox, const ::inotify_event& event) {
    if (!inbox.staged()) staged_.push_back(&inbox);
    inbox.stage(event);
}

Inotify::ReadState InotifyRouter::read(std::size_t& got) {
    int error = 0;
    const Inotify::ReadState state = inotify_->read(buffer_, got, error);
    if (state == Inotify::ReadState::Failed) stop(holdkit::IoError::from_os(error), false);
    if (state != Inotify::ReadState::Read) return state;
    // Under the lock, so that nothing reaches an inbox once it is detached; each inbox that gets
    // anything from this buffer is woken at most once.
    std::lock_guard lock(lock_);
    inotify_->with_holders(std::span<const char>(buffer_.data(), got),
                           [&](const ::inotify_event& event, const std::vector<Inotify::HolderId>& holders) {
                               if (event.mask & IN_Q_OVERFLOW) {
                                   // What was lost may have been anyone's.
                                   losses_.overflowed();
                                   for (const auto& [holder, inbox] : inboxes_) stage(*inbox, event);
                                   return;
                               }
                               for (Inotify::HolderId holder : holders) {
                                   if (auto it = inboxes_.find(holder); it != inboxes_.end()) stage(*it->second, event);
                               }
                           });
    for (Inbox* inbox : staged_) {
        if (inbox->publish()) losses_.overflowed();
    }
    staged_.clear();
    return state;
}

InotifyRouter::Drained InotifyRouter::drain() {
    {
        std::lock_guard lock(lock_);
        answering_.swap(asked_);
    }
    // Whatever the kernel had queued by now is read before the asks are answered; the asks came
    // before it. A read that leaves room for another event found the queue empty.
    const Clock::time_point start = Clock::now();
    Drained drained{Inotify::ReadState::Read, 0};
    std::size_t got = buffer_.size();
    while (drained.state == Inotify::ReadState::Read && got + kLargestEvent > buffer_.size()) {
        got = 0;
        drained.state = read(got);
        drained.bytes += got;
    }
    if (drained.state != Inotify::ReadState::Failed && !answering_.empty()) {
        std::lock_guard lock(lock_);
        for (Inotify::HolderId holder : answering_) {
            if (auto it = inboxes_.find(holder); it != inboxes_.end()) it->second->drained(start);
        }
    }
    answering_.clear();
    return drained;
}

void InotifyRouter::serve(int wake_fd, const std::atomic<bool>& closing) {
    pollfd fds[2] = {{.fd = inotify_->fd(), .events = POLLIN, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            // Waiting itself failed: reported once, and nothing is read any more; the watches'
            // threads still hand out what they took so far.
            stop(holdkit::IoError::from_os(code), true);
            return;
        }
        if (fds[1].revents != 0) {
            std::uint64_t wakes = 0;
            [[maybe_unused]] ssize_t ignored = ::read(wake_fd, &wakes, sizeof wakes);
            if (closing.load()) return;
        }
        // Also when only woken: a watch that asked needs the queue looked at, even an empty one.
        const Drained drained = drain();
        if (drained.state == Inotify::ReadState::Failed) return;
        // Events come in bursts: after a few, the rest of the burst gathers for a moment, far
        // shorter than it takes to fill the kernel's queue, and is then read and handed over in
        // one go. A backlog is read at once.
        if (drained.bytes > 0 && drained.bytes < kGatherBytes) std::this_thread::sleep_for(kGather);
    }
}

void InotifyRouter::stop(const holdkit::IoError& error, bool while_waiting) {
    std::lock_guard lock(lock_);
    stopped_ = error;
    for (const auto& [holder, inbox] : inboxes_) {
        inbox->stop(Inbox::Stopped{.error = error, .while_waiting = while_waiting});
    }
}

SharedInotify::Attachment::~Attachment() {
    if (shared_) shared_->router_.detach(holder_);
}

void SharedInotify::Attachment::ask_drained() const {
    shared_->router_.ask_drained(holder_);
    shared_->wake();
}

holdkit::Result<std::shared_ptr<SharedInotify>, NotifyError> SharedInotify::make(const std::filesystem::path& folder) {
    holdkit::platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return holdkit::Err{NotifyError::from_io(holdkit::IoError::last_os_error(), {folder})};
    auto inotify = Inotify::open();
    if (!inotify) return holdkit::Err{NotifyError::init_failed(inotify.error(), folder)};
    return std::make_shared<SharedInotify>(std::move(*inotify), std::move(wake));
}

holdkit::Result<SharedInotify::Attachment, NotifyError> SharedInotify::attach(const std::filesystem::path& folder,
                                                                              std::shared_ptr<Inbox> inbox) {
    static std::mutex lock;
    static std::weak_ptr<SharedInotify> current;

    auto attach_to = [&](std::shared_ptr<SharedInotify> shared) -> holdkit::Result<Attachment, holdkit::IoError> {
        const Inotify::HolderId holder = shared->router_.inotify()->new_holder();
        auto attached = shared->router_.attach(holder, inbox);
        if (!attached) return holdkit::Err{std::move(attached).error()};
        return Attachment(std::move(shared), holder);
    };

    std::lock_guard guard(lock);
    if (std::shared_ptr<SharedInotify> shared = current.lock()) {
        if (auto attachment = attach_to(std::move(shared))) return std::move(*attachment);
    }
    // None yet, or reading the one there stopped for good: a new one for this watch and later ones.
    auto made = make(folder);
    if (!made) return holdkit::Err{std::move(made).error()};
    current = *made;
    auto attachment = attach_to(std::move(*made));
    if (!attachment) return holdkit::Err{NotifyError::from_io(std::move(attachment).error(), {folder})};
    return std::move(*attachment);
}

SharedInotify::SharedInotify(std::shared_ptr<Inotify> inotify, holdkit::platform::UniqueFd wake)
    : router_(std::move(inotify)), wake_(std::move(wake)) {
    reader_ = std::thread([this] { router_.serve(wake_.get(), closing_); });
}

SharedInotify::~SharedInotify() {
    closing_.store(true);
    wake();
    reader_.join();
}

void SharedInotify::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace mediahold::monitor
