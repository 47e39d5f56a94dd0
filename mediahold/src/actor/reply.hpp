#pragma once
// The one-shot reply of an ask. The asker waits on the event loop; the handling side answers once,
// directly on the loop (ReplyPort) or from a thread of its own (ThreadReplyPort, which posts the
// answer to the loop so that the asker's side is never touched off the loop). An answer that never
// comes (the port is dropped) arrives as "Mailbox has closed".

#include "actor/mailbox_error.hpp"
#include "holdkit/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace asio {
class io_context;
}

namespace mediahold::actor {

template <class R>
using Answer = holdkit::Result<R, MailboxError>;

namespace detail {

class ReplyWake;
class PendingReplies;

class ReplySlotBase {
public:
    explicit ReplySlotBase(asio::io_context& io);
    ReplySlotBase(const ReplySlotBase&) = delete;
    ReplySlotBase& operator=(const ReplySlotBase&) = delete;
    ~ReplySlotBase();

    asio::io_context& io() const noexcept { return *io_; }
    bool ready() const noexcept { return ready_; }
    // Set once the asker no longer waits; read by the handling side, on any thread.
    bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
    void abandon() noexcept { abandoned_.store(true, std::memory_order_release); }

protected:
    void mark_ready() noexcept;

private:
    friend asio::awaitable<void> wait_for_reply(ReplySlotBase& slot);
    friend class PendingReplies;
    // The waiting asker's continuation is listed with its loop while it waits, so that a loop
    // destroyed before the answer comes drops it (and what it holds) like its own handlers.
    void set_wake(std::unique_ptr<ReplyWake> wake);
    std::unique_ptr<ReplyWake> take_wake() noexcept;

    asio::io_context* io_;
    std::unique_ptr<ReplyWake> wake_;
    PendingReplies* listed_in_ = nullptr;
    ReplySlotBase* prev_ = nullptr;
    ReplySlotBase* next_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> abandoned_{false};
};

// Suspends the asker until the slot is filled. When the asker is cancelled first, the slot is
// marked abandoned and the wait ends with asio::error::operation_aborted.
asio::awaitable<void> wait_for_reply(ReplySlotBase& slot);

template <class R>
class ReplySlot final : public ReplySlotBase {
public:
    using ReplySlotBase::ReplySlotBase;
    // Loop thread only; the first answer wins.
    void fill(Answer<R> answer) {
        if (ready()) return;
        answer_.emplace(std::move(answer));
        mark_ready();
    }
    Answer<R> take() { return std::move(*answer_); }

private:
    std::optional<Answer<R>> answer_;
};

// Answering side on the loop thread.
template <class R>
class ReplyPort {
public:
    ReplyPort() = default;
    explicit ReplyPort(std::shared_ptr<ReplySlot<R>> slot) noexcept : slot_(std::move(slot)) {}
    ReplyPort(ReplyPort&& other) noexcept : slot_(std::move(other.slot_)) {}
    ReplyPort& operator=(ReplyPort&& other) noexcept {
        close();
        slot_ = std::move(other.slot_);
        return *this;
    }
    ~ReplyPort() { close(); }

    bool expects_reply() const noexcept { return slot_ != nullptr; }
    bool wanted() const noexcept { return !slot_ || !slot_->abandoned(); }

    template <class... V>
    void reply(V&&... value) {
        if (auto slot = std::exchange(slot_, nullptr)) slot->fill(Answer<R>(std::forward<V>(value)...));
    }

private:
    void close() noexcept {
        if (auto slot = std::exchange(slot_, nullptr)) slot->fill(holdkit::Err{MailboxError::closed()});
    }
    std::shared_ptr<ReplySlot<R>> slot_;
};

// Work handed to the loop from another thread; destroyed on the loop (or with it) whether it ran or not.
class LoopTask {
public:
    virtual ~LoopTask() = default;
    virtual void run() = 0;
};
void post_to_loop(asio::io_context& io, std::unique_ptr<LoopTask> task);

template <class R>
class FillSlot final : public LoopTask {
public:
    FillSlot(std::shared_ptr<ReplySlot<R>> slot, Answer<R> answer)
        : slot_(std::move(slot)), answer_(std::move(answer)) {}
    void run() override { slot_->fill(std::move(answer_)); }

private:
    std::shared_ptr<ReplySlot<R>> slot_;
    Answer<R> answer_;
};

// Answering side on a foreign thread: every path, the answer and the drop alike, goes through the loop.
template <class R>
class ThreadReplyPort {
public:
    ThreadReplyPort() = default;
    explicit ThreadReplyPort(std::shared_ptr<ReplySlot<R>> slot) noexcept : slot_(std::move(slot)) {}
    ThreadReplyPort(ThreadReplyPort&& other) noexcept : slot_(std::move(other.slot_)) {}
    ThreadReplyPort& operator=(ThreadReplyPort&&) = delete;
    ~ThreadReplyPort() { send(holdkit::Err{MailboxError::closed()}); }

    bool expects_reply() const noexcept { return slot_ != nullptr; }
    bool wanted() const noexcept { return !slot_ || !slot_->abandoned(); }

    template <class... V>
    void reply(V&&... value) {
        send(Answer<R>(std::forward<V>(value)...));
    }

private:
    void send(Answer<R> answer) noexcept {
        if (!slot_) return;
        asio::io_context& io = slot_->io();
        post_to_loop(io, std::make_unique<FillSlot<R>>(std::move(slot_), std::move(answer)));
    }
    std::shared_ptr<ReplySlot<R>> slot_;
};

// Owned by the asker's wait; marks the slot abandoned when the asker goes away unanswered.
template <class R>
class AskGuard {
public:
    explicit AskGuard(std::shared_ptr<ReplySlot<R>> slot) noexcept : slot_(std::move(slot)) {}
    AskGuard(AskGuard&& other) noexcept : slot_(std::move(other.slot_)) {}
    AskGuard& operator=(AskGuard&&) = delete;
    ~AskGuard() {
        if (slot_ && !slot_->ready()) slot_->abandon();
    }
    ReplySlot<R>& slot() const noexcept { return *slot_; }

private:
    std::shared_ptr<ReplySlot<R>> slot_;
};

template <class R>
asio::awaitable<Answer<R>> await_reply(AskGuard<R> guard) {
    co_await wait_for_reply(guard.slot());
    co_return guard.slot().take();
}

}  // namespace detail
}  // namespace mediahold::actor
