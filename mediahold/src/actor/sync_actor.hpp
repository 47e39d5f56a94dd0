#pragma once
// Synchronous actors: the actor lives on a std::thread of its own and its handlers may block.
// Messages are handled one at a time in the order they were sent; replies are posted back to the
// event loop, so the asker's side is never run or destroyed on the actor's thread.
//
//     struct Store { int handle(Get g); void handle(Put p); };   // no Context, may block
//     SyncAddr<Store> store = start_sync(io, Store{...});
//     Answer<int> v = co_await store.ask(Get{});                 // from the loop thread
//
// A message whose asker stopped waiting is dropped unhandled. When the last address is dropped the
// queue closes, the thread handles what is still queued, drops the actor and is joined. An
// exception escaping a handler (or the factory) is fatal for that actor: it is logged, the actor
// is dropped as the thread ends, the message in hand and every later one fail with "Mailbox has
// closed". The loop must outlive the actor's thread: drop the addresses before the io_context.
//
// An actor with `void settle()` and `static constexpr std::chrono::milliseconds kSettleAfter` has
// settle() called on its thread once no message has come for kSettleAfter after the last one it
// handled: the place to give back what a burst of work left behind.

#include "actor/actor.hpp"

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace mediahold::actor {

template <class A, class M>
concept SyncHandles = requires(A& actor, M&& msg) { actor.handle(std::move(msg)); };

template <class A>
concept SyncSettles = requires(A& actor) {
    actor.settle();
    { A::kSettleAfter } -> std::convertible_to<std::chrono::milliseconds>;
};

namespace detail {

class SyncEnvelope {
public:
    virtual ~SyncEnvelope() = default;
    virtual bool wanted() const noexcept = 0;
    virtual void run(void* actor) = 0;
};

// The queue shared by the addresses and the actor's thread.
class SyncQueue {
public:
    // False (and the message dropped: its asker hears the mailbox error) once closed or dead.
    bool push(std::unique_ptr<SyncEnvelope> envelope);
    // Blocks for the next message; null once the queue is closed and empty.
    std::unique_ptr<SyncEnvelope> pop();
    // Waits up to `quiet` for a message or the close, after the same look again as pop(); false if
    // neither came.
    bool await_for(std::chrono::milliseconds quiet);
    // No further messages; the queued ones are still handled.
    void close();
    // The actor is gone: queued and later messages fail.
    void kill();
    bool accepting() const;

private:
    // With nothing to take yet, spins for up to kLookAgain (without the lock) before the caller sleeps.
    void look_again(std::unique_lock<std::mutex>& lock);
    bool has_work_or_ended() const;  // under the lock

    static constexpr std::chrono::microseconds kLookAgain{50};
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<SyncEnvelope>> queue_;
    std::atomic<bool> signalled_{false};  // something to take: lets pop() look without the lock
    bool closed_ = false;
    bool dead_ = false;
};

// The actor object on its thread: built there, dropped there.
class SyncHost {
public:
    virtual ~SyncHost() = default;
    virtual void build() = 0;
    virtual void* actor() noexcept = 0;
    virtual void drop() noexcept = 0;
    virtual const char* type_name() const noexcept = 0;
    // How long the queue stays empty before settle(); absent for an actor that does not settle.
    virtual std::optional<std::chrono::milliseconds> settle_after() const noexcept = 0;
    virtual void settle() = 0;
};

template <class A, class F>
class SyncHostOf final : public SyncHost {
public:
    explicit SyncHostOf(F factory) : factory_(std::move(factory)) {}
    void build() override { actor_.emplace(factory_()); }
    void* actor() noexcept override { return &*actor_; }
    void drop() noexcept override { actor_.reset(); }
    const char* type_name() const noexcept override { return typeid(A).name(); }
    std::optional<std::chrono::milliseconds> settle_after() const noexcept override {
        if constexpr (SyncSettles<A>) return std::chrono::milliseconds(A::kSettleAfter);
        return std::nullopt;
    }
    void settle() override {
        if constexpr (SyncSettles<A>) actor_->settle();
    }

private:
    F factory_;
    std::optional<A> actor_;
};

void run_sync_thread(SyncQueue& queue, SyncHost& host);

// Owns the thread: closing the queue and joining it when the last address goes.
class SyncOwner {
public:
    SyncOwner(std::shared_ptr<SyncQueue> queue, std::unique_ptr<SyncHost> host);
    SyncOwner(const SyncOwner&) = delete;
    SyncOwner& operator=(const SyncOwner&) = delete;
    ~SyncOwner();
    SyncQueue& queue() const noexcept { return *queue_; }

private:
    std::shared_ptr<SyncQueue> queue_;
    std::thread thread_;
};

template <class A, class M>
class SyncMessage final : public SyncEnvelope {
public:
    using R = reply_t<M>;
    SyncMessage(M msg, ThreadReplyPort<R> port) : msg_(std::move(msg)), port_(std::move(port)) {}
    bool wanted() const noexcept override { return port_.wanted(); }
    void run(void* actor_ptr) override {
        A& actor = *static_cast<A*>(actor_ptr);
        using H = decltype(actor.handle(std::move(msg_)));
        if constexpr (std::is_void_v<H>) {
            static_assert(std::is_void_v<R>, "a handler without a value answers a message whose Reply is void");
            actor.handle(std::move(msg_));
            port_.reply();
        } else if constexpr (std::is_void_v<R>) {
            (void)actor.handle(std::move(msg_));
            port_.reply();
        } else {
            port_.reply(actor.handle(std::move(msg_)));
        }
    }

private:
    M msg_;
    ThreadReplyPort<R> port_;
};

}  // namespace detail

template <class A>
class SyncAddr {
public:
    SyncAddr() = default;

    // Queues `msg` without waiting; false once the actor is gone.
    template <class M>
        requires SyncHandles<A, M>
    bool tell(M msg) const {
        if (!owner_) return false;
        return owner_->queue().push(
            std::make_unique<detail::SyncMessage<A, M>>(std::move(msg), detail::ThreadReplyPort<reply_t<M>>{}));
    }

    // From the loop thread. Queues `msg` now; the awaitable yields the reply or the mailbox error.
    template <class M>
        requires SyncHandles<A, M>
    asio::awaitable<Answer<reply_t<M>>> ask(M msg) const {
        using R = reply_t<M>;
        if (!owner_) return detail::closed_answer<R>();
        auto slot = std::make_shared<detail::ReplySlot<R>>(*io_);
        owner_->queue().push(
            std::make_unique<detail::SyncMessage<A, M>>(std::move(msg), detail::ThreadReplyPort<R>(slot)));
        return detail::await_reply<R>(detail::AskGuard<R>(std::move(slot)));
    }

    // False once the actor is gone (a fatal fault) or for an empty address.
    bool connected() const { return owner_ && owner_->queue().accepting(); }

private:
    template <class T, class F>
    friend SyncAddr<T> start_sync_with(asio::io_context& io, F factory);
    SyncAddr(asio::io_context& io, std::shared_ptr<detail::SyncOwner> owner) noexcept
        : io_(&io), owner_(std::move(owner)) {}
    asio::io_context* io_ = nullptr;
    std::shared_ptr<detail::SyncOwner> owner_;
};

// Starts A on a new thread, built there by `factory()` (which returns an A). A factory that
// throws ends the thread at once; every message then fails with the mailbox error.
template <class A, class F>
SyncAddr<A> start_sync_with(asio::io_context& io, F factory) {
    auto queue = std::make_shared<detail::SyncQueue>();
    auto host = std::make_unique<detail::SyncHostOf<A, F>>(std::move(factory));
    return SyncAddr<A>(io, std::make_shared<detail::SyncOwner>(std::move(queue), std::move(host)));
}

template <class A>
SyncAddr<A> start_sync(asio::io_context& io, A actor) {
    return start_sync_with<A>(io, [a = std::move(actor)]() mutable { return std::move(a); });
}

}  // namespace mediahold::actor
