#include "monitor/shared_inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mediahold::monitor {

void InotifyRouter::attach(Inotify::HolderId holder, std::shared_ptr<InotifyClient> client) {
    std::lock_guard lock(lock_);
    clients_[holder] = std::move(client);
}

void InotifyRouter::detach(Inotify::HolderId holder) {
    std::lock_guard lock(lock_);
    clients_.erase(holder);
}

void InotifyRouter::for_every_client(const std::function<void(InotifyClient&)>& f) {
    std::vector<std::shared_ptr<InotifyClient>> all;
    {
        std::lock_guard lock(lock_);
        for (const auto& [holder, client] : clients_) all.push_back(client);
    }
    for (const auto& client : all) f(*client);
}

void InotifyRouter::route(const ::inotify_event& event, Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
        for_every_client([&](InotifyClient& client) { client.take(event, now); });
        return;
    }
    inotify_->holders_of(event.wd, holders_);
    targets_.clear();
    {
        std::lock_guard lock(lock_);
        for (Inotify::HolderId holder : holders_) {
            if (auto it = clients_.find(holder); it != clients_.end()) targets_.push_back(it->second);
        }
    }
    // Outside the lock: a client may add watches, or be detached meanwhile (its copy here keeps
    // it alive until it returns).
    for (const auto& client : targets_) {
        client->take(event, now);
        if ((event.mask & IN_MOVED_FROM) && std::find(waiting_.begin(), waiting_.end(), client) == waiting_.end()) {
            waiting_.push_back(client);
        }
    }
    targets_.clear();
}

Inotify::ReadState InotifyRouter::read(Clock::time_point now) {
    int error = 0;
    const Inotify::ReadState state = inotify_->read([&](const ::inotify_event& event) { route(event, now); }, error);
    if (state == Inotify::ReadState::Failed) {
        const holdkit::IoError failure = holdkit::IoError::from_os(error);
        for_every_client([&](InotifyClient& client) { client.stopped(failure, false); });
    }
    return state;
}

Inotify::ReadState InotifyRouter::drain() {
    Inotify::ReadState state = Inotify::ReadState::Read;
    while (state == Inotify::ReadState::Read) state = read(Clock::now());
    return state;
}

void InotifyRouter::stop_waiting(const holdkit::IoError& error) {
    for_every_client([&](InotifyClient& client) { client.stopped(error, true); });
}

std::optional<InotifyRouter::Clock::time_point> InotifyRouter::next_deadline() {
    std::optional<Clock::time_point> first;
    std::erase_if(waiting_, [&](const std::shared_ptr<InotifyClient>& client) {
        const std::optional<Clock::time_point> deadline = client->next_deadline();
        if (deadline && (!first || *deadline < *first)) first = deadline;
        return !deadline;
    });
    return first;
}

void InotifyRouter::expire_moves(Clock::time_point now) {
    for (const auto& client : waiting_) client->expire_moves(now);
}

SharedInotify::Attachment::~Attachment() {
    if (shared_) shared_->router_.detach(holder_);
}

holdkit::Result<SharedInotify::Attachment, NotifyError> SharedInotify::attach(const std::filesystem::path& folder,
                                                                              std::shared_ptr<InotifyClient> client) {
    static std::mutex lock;
    static std::weak_ptr<SharedInotify> current;

    std::shared_ptr<SharedInotify> shared;
    {
        std::lock_guard guard(lock);
        shared = current.lock();
        if (!shared) {
            holdkit::platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake) return holdkit::Err{NotifyError::from_io(holdkit::IoError::last_os_error(), {folder})};
            auto inotify = Inotify::open();
            if (!inotify) return holdkit::Err{NotifyError::init_failed(inotify.error(), folder)};
            shared = std::make_shared<SharedInotify>(std::move(*inotify), std::move(wake));
            current = shared;
        }
    }
    const Inotify::HolderId holder = shared->router_.inotify()->new_holder();
    shared->router_.attach(holder, std::move(client));
    return Attachment(std::move(shared), holder);
}

SharedInotify::SharedInotify(std::shared_ptr<Inotify> inotify, holdkit::platform::UniqueFd wake)
    : router_(std::move(inotify)), wake_(std::move(wake)) {
    reader_ = std::thread([this] { read_loop(); });
}

SharedInotify::~SharedInotify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
}

void SharedInotify::read_loop() {
    const int fd = router_.inotify()->fd();
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    bool reading = true;
    while (true) {
        int timeout = -1;
        if (auto deadline = router_.next_deadline()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - InotifyRouter::Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        fds[0].fd = reading ? fd : -1;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            // Waiting itself failed: reported once, and nothing is read any more; the watches'
            // debounce threads still hand out what was taken so far.
            router_.stop_waiting(holdkit::IoError::last_os_error());
            return;
        }
        if (fds[1].revents != 0) return;
        if (reading && fds[0].revents != 0) {
            const Inotify::ReadState state = router_.drain();
            if (state == Inotify::ReadState::Failed) reading = false;
            if (state != Inotify::ReadState::Drained) continue;
        }
        // The first half of a rename stands alone only if its second half is not queued even now:
        // both are queued within the one call that renames.
        const auto now = InotifyRouter::Clock::now();
        if (auto deadline = router_.next_deadline(); deadline && *deadline <= now) {
            if (reading && router_.drain() == Inotify::ReadState::Failed) reading = false;
            router_.expire_moves(now);
        }
    }
}

}  // namespace mediahold::monitor
