#pragma once
// The non-template core of a main-thread actor: its mailbox, its turn on the event loop, its
// background tasks and its life cycle. Typed parts live in actor.hpp; the loop code in runtime.cpp.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

namespace asio {
class io_context;
}

namespace mediahold::actor {

// Stable identity of one actor (one mailbox), never reused within a process.
using ActorId = std::uint64_t;

// Messages counted in a mailbox before the sending address is marked over its bound.
inline constexpr std::size_t kDefaultMailboxBound = 16;

namespace detail {

class CellBase;

// One queued message together with the way back to its asker.
class Envelope {
public:
    virtual ~Envelope() = default;
    // False once an asker stopped waiting: the message is then dropped unhandled.
    virtual bool wanted() const noexcept = 0;
    // Runs the handler. A handler that awaits hands back the rest of its work, which the actor
    // finishes before it takes another message.
    virtual std::optional<asio::awaitable<void>> run(CellBase& cell) = 0;

    bool counted = true;  // false for a task's result, which does not pass the mailbox
};

class CellBase : public std::enable_shared_from_this<CellBase> {
public:
    CellBase(asio::io_context& io, bool supervised, std::size_t bound);
    CellBase(const CellBase&) = delete;
    CellBase& operator=(const CellBase&) = delete;
    virtual ~CellBase();

    asio::io_context& io() const noexcept { return *io_; }
    ActorId id() const noexcept { return id_; }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    std::size_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }
    std::size_t bound() const noexcept { return bound_; }

    // Any thread. Counts and queues one message; false (and the message dropped) once the mailbox
    // has closed. `over_bound` is set when the mailbox already held its bound.
    bool send(std::unique_ptr<Envelope> envelope, bool& over_bound);

    // Loop thread. A background task's result, taken like a message but not counted.
    void deliver(std::unique_ptr<Envelope> envelope, std::uint64_t run);
    // Loop thread. Runs `task` beside the actor's messages; it is cancelled when the actor stops.
    void start_task(asio::awaitable<void> task);
    // Loop thread. Ends the actor after the current message (a supervised actor restarts).
    void request_stop() noexcept;
    std::uint64_t run_number() const noexcept { return run_; }

    // Strong addresses keep the actor alive; any thread.
    void add_strong() noexcept { strong_.fetch_add(1, std::memory_order_relaxed); }
    bool try_add_strong() noexcept;
    void release_strong() noexcept;

    // Starts the actor's first turn (construction, started hook, then messages).
    void launch();
    // Ends an actor that was never launched: queued asks fail with the mailbox error.
    void discard();

protected:
    // Typed hooks, run on the loop thread.
    virtual bool construct() = 0;  // false: the actor could not be built
    virtual void on_started() = 0;
    virtual bool on_restarting() = 0;
    virtual void on_stopped() = 0;
    virtual void drop_actor() noexcept = 0;
    virtual const char* type_name() const noexcept = 0;

private:
    enum class State { Created, Starting, Running, Stopped };
    struct Tasks;

    void push(std::unique_ptr<Envelope> envelope);
    void schedule();
    void turn();
    void atomic_done(std::exception_ptr error);
    void task_done(std::exception_ptr error, bool cancelled);
    void settle();
    void halt(bool requested);
    void fail(std::exception_ptr error);
    void close();

    asio::io_context* io_;
    ActorId id_;
    std::size_t bound_;
    bool supervised_;
    State state_ = State::Created;
    bool scheduled_ = false;
    bool busy_ = false;
    bool stop_requested_ = false;
    std::uint64_t run_ = 0;
    std::deque<std::unique_ptr<Envelope>> queue_;
    std::unique_ptr<Tasks> tasks_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> strong_{0};
    std::atomic<bool> closed_{false};
};

// A counted strong reference to a cell; each copy starts with its own over-bound mark.
class StrongRef {
public:
    StrongRef() = default;
    // Adopts a strong count already taken.
    static StrongRef adopt(std::shared_ptr<CellBase> cell) noexcept {
        StrongRef ref;
        ref.cell_ = std::move(cell);
        return ref;
    }
    StrongRef(const StrongRef& other) noexcept : cell_(other.cell_) {
        if (cell_) cell_->add_strong();
    }
    StrongRef(StrongRef&& other) noexcept : cell_(std::move(other.cell_)), over_bound_(other.over_bound_) {}
    StrongRef& operator=(StrongRef other) noexcept {
        std::swap(cell_, other.cell_);
        std::swap(over_bound_, other.over_bound_);
        return *this;
    }
    ~StrongRef() {
        if (cell_) cell_->release_strong();
    }

    CellBase* get() const noexcept { return cell_.get(); }
    const std::shared_ptr<CellBase>& shared() const noexcept { return cell_; }
    bool send(std::unique_ptr<Envelope> envelope) const {
        if (!cell_) return false;
        return cell_->send(std::move(envelope), over_bound_);
    }
    bool over_bound() const noexcept { return over_bound_; }

private:
    std::shared_ptr<CellBase> cell_;
    mutable bool over_bound_ = false;
};

// Upgrades a weak cell reference, when the actor is still there.
inline std::optional<StrongRef> upgrade(const std::weak_ptr<CellBase>& weak) noexcept {
    auto cell = weak.lock();
    if (!cell || !cell->try_add_strong()) return std::nullopt;
    return StrongRef::adopt(std::move(cell));
}

}  // namespace detail
}  // namespace mediahold::actor
