#include "monitor/shared_inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace mediahold::monitor {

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

void InotifyRouter::route(const ::inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        // What was lost may have been anyone's.
        std::lock_guard lock(lock_);
        for (const auto& [holder, inbox] : inboxes_) inbox->push(event);
        return;
    }
    inotify_->holders_of(event.wd, holders_);
    if (holders_.empty()) return;
    // Under the lock, so that nothing reaches an inbox once it is detached; a push is short.
    std::lock_guard lock(lock_);
    for (Inotify::HolderId holder : holders_) {
        if (auto it = inboxes_.find(holder); it != inboxes_.end()) it->second->push(event);
    }
}

Inotify::ReadState InotifyRouter::read() {
    int error = 0;
    const Inotify::ReadState state = inotify_->read([&](const ::inotify_event& event) { route(event); }, error);
    if (state == Inotify::ReadState::Failed) stop(holdkit::IoError::from_os(error), false);
    return state;
}

Inotify::ReadState InotifyRouter::drain() {
    {
        std::lock_guard lock(lock_);
        answering_.swap(asked_);
    }
    // Whatever the kernel had queued by now is read before the queue is found empty; the asks
    // came before it.
    const Clock::time_point start = Clock::now();
    Inotify::ReadState state = Inotify::ReadState::Read;
    while (state == Inotify::ReadState::Read) state = read();
    if (state == Inotify::ReadState::Drained && !answering_.empty()) {
        std::lock_guard lock(lock_);
        for (Inotify::HolderId holder : answering_) {
            if (auto it = inboxes_.find(holder); it != inboxes_.end()) it->second->drained(start);
        }
    }
    answering_.clear();
    return state;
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
    reader_ = std::thread([this] { read_loop(); });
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

void SharedInotify::read_loop() {
    pollfd fds[2] = {{.fd = router_.inotify()->fd(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            // Waiting itself failed: reported once, and nothing is read any more; the watches'
            // threads still hand out what they took so far.
            router_.stop(holdkit::IoError::from_os(code), true);
            return;
        }
        if (fds[1].revents != 0) {
            std::uint64_t wakes = 0;
            [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &wakes, sizeof wakes);
            if (closing_.load()) return;
        }
        // Also when only woken: a watch that asked needs the queue looked at, even an empty one.
        if (router_.drain() == Inotify::ReadState::Failed) return;
    }
}

}  // namespace mediahold::monitor
