// The event-loop side of the actors: turns, atomic responses, tasks, reply waits. The coroutine
// machinery of Asio is kept in this file.
#include "actor/actor.hpp"
#include "actor/registry.hpp"

#include "actor/failure_text.hpp"
#include "holdkit/logging/event.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

namespace mediahold::actor {

namespace {

constexpr std::string_view kTarget = "mediahold::actor";
// Messages one actor takes in one turn before the others get the loop.
constexpr int kTurnBudget = 64;

// Shared by every cell in the process; relaxed order is enough because only each fetched value
// matters, and starting at 1 leaves 0 unused as an id.
std::atomic<ActorId> next_actor_id{1};

using detail::exception_text;
using detail::readable_type;

}  // namespace

namespace detail {

// ---- replies ------------------------------------------------------------------------------------

// The asker's suspended continuation, kept until the answer (or the asker's cancellation) comes.
// It holds work on the loop, so the loop does not run dry while an answer is on its way from
// another thread. It always resumes the asker through a post, never inside the answering handler.
class ReplyWake {
public:
    virtual ~ReplyWake() = default;
    // `cancelled` is true only when called from the cancellation handler set up in wait_for_reply;
    // mark_ready passes false.
    virtual void resume(bool cancelled) = 0;
};

namespace {

template <class Handler>
class ReplyWakeOf final : public ReplyWake {
public:
    // The work guard keeps the loop counted as busy from suspension until this wake is destroyed.
    ReplyWakeOf(Handler handler, asio::io_context& io) : handler_(std::move(handler)), work_(io.get_executor()) {}

    void resume(bool cancelled) override {
        auto cancellation = asio::get_associated_cancellation_slot(handler_);
        // On the cancellation path we run inside the slot's own handler and leave it in place.
        if (!cancelled && cancellation.is_connected()) cancellation.clear();
        auto executor = asio::get_associated_executor(handler_, work_.get_executor());
        // The handler is moved out, so a wake resumes at most once; it runs on the handler's own
        // executor, or the loop's when it has none.
        asio::post(executor, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace

// The waits of one loop that have no answer yet.
class PendingReplies final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PendingReplies(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Pushes the slot at the head of an intrusive doubly linked list in constant time; once
    // shutdown has begun nothing is listed, so later waits stay untracked.
    void add(ReplySlotBase& slot) noexcept {
        if (shut_down_) return;
        slot.listed_in_ = this;
        slot.prev_ = nullptr;
        slot.next_ = first_;
        if (first_) first_->prev_ = &slot;
        first_ = &slot;
    }
    // Constant-time unlink; callers reach it only through listed_in_, so the slot is known to be
    // in this list.
    void remove(ReplySlotBase& slot) noexcept {
        if (slot.prev_)
            slot.prev_->next_ = slot.next_;
        else
            first_ = slot.next_;
        if (slot.next_) slot.next_->prev_ = slot.prev_;
        slot.listed_in_ = nullptr;
        slot.prev_ = slot.next_ = nullptr;
    }

private:
    // The loop is going: its queued handlers are dropped unrun, and so are the askers still
    // waiting for an answer. Dropping one may drop others (their frames hold each other).
    void shutdown() override {
        // Set first so that no wake set while the list drains is listed again; each pass unlinks
        // the head, so the loop ends even when dropping one wake destroys other slots.
        shut_down_ = true;
        while (ReplySlotBase* slot = first_) slot->take_wake().reset();
    }

    ReplySlotBase* first_ = nullptr;
    bool shut_down_ = false;
};

asio::execution_context::id PendingReplies::id;

ReplySlotBase::ReplySlotBase(asio::io_context& io) : io_(&io) {}
// A slot destroyed while still listed unlinks itself and drops its wake, so the list never points
// at a freed slot.
ReplySlotBase::~ReplySlotBase() { (void)take_wake(); }

void ReplySlotBase::set_wake(std::unique_ptr<ReplyWake> wake) {
    wake_ = std::move(wake);
    // A slot is listed once, in its own loop's service, which is created on first use.
    if (!listed_in_) asio::use_service<PendingReplies>(*io_).add(*this);
}

std::unique_ptr<ReplyWake> ReplySlotBase::take_wake() noexcept {
    // Unlinking before handing out the wake means shutdown can never reach a wake taken here.
    if (listed_in_) listed_in_->remove(*this);
    return std::move(wake_);
}

void ReplySlotBase::mark_ready() noexcept {
    // Set before resuming, so the resumed asker finds the answer; when nobody waits yet,
    // wait_for_reply sees ready and returns without suspending.
    ready_ = true;
    if (auto wake = take_wake()) wake->resume(false);
}

asio::awaitable<void> wait_for_reply(ReplySlotBase& slot) {
    if (slot.ready_) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&slot](auto handler) {
            // A slot is connected only when the awaiting coroutine carries cancellation; without
            // one the wait ends only with an answer or when the loop shuts down.
            auto cancellation = asio::get_associated_cancellation_slot(handler);
            if (cancellation.is_connected()) {
                cancellation.assign([&slot](asio::cancellation_type) {
                    // Taking the wake first means an answer arriving afterwards finds no wake and
                    // cannot resume the asker a second time.
                    if (auto wake = slot.take_wake()) wake->resume(true);
                });
            }
            slot.set_wake(std::make_unique<ReplyWakeOf<decltype(handler)>>(std::move(handler), *slot.io_));
        },
        asio::use_awaitable);
    // Both paths resume here; ready tells an answer apart from a cancellation.
    if (slot.ready_) co_return;
    slot.abandon();
    throw asio::system_error(asio::error::operation_aborted);
}

void post_to_loop(asio::io_context& io, std::unique_ptr<LoopTask> task) {
    // The posted handler owns the task, so it is destroyed after running, or unrun together with
    // the handler when the loop is dropped.
    asio::post(io, [task = std::move(task)]() mutable { task->run(); });
}

// ---- cells --------------------------------------------------------------------------------------

struct CellBase::Tasks {
    struct Entry {
        // cancel_all gathers these pointers before emitting, so the list is not walked while
        // cancellation handlers run, and each signal stays alive through its emit.
        std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
        bool done = false;
        // Set only by cancel_all; task_done uses it to keep the failure of a cancelled task out of
        // the log.
        bool cancelled = false;
    };
    // A list, so the iterator each completion handler keeps stays valid while other entries are
    // removed.
    std::list<Entry> entries;
    // Counts entries not yet done, so entries.size() minus running is the number of finished ones.
    std::size_t running = 0;

    void cancel_all() {
        std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
        for (Entry& entry : entries) {
            if (entry.done || entry.cancelled) continue;
            entry.cancelled = true;
            signals.push_back(entry.signal);
        }
        for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
    }
    // Walks the list only once finished tasks make up more than half of it, so a turn stays cheap
    // however many tasks an actor keeps waiting (a workspace with thousands of pending snapshots).
    void prune() {
        // Example: 10 entries with 4 running leaves 6 done, more than 4, so the list is walked;
        // with 5 running, 5 done is not more, so it is left.
        if (entries.size() - running <= running) return;
        entries.remove_if([](const Entry& entry) { return entry.done; });
    }
};

CellBase::CellBase(asio::io_context& io, bool supervised, std::size_t bound)
    : io_(&io),
      id_(next_actor_id.fetch_add(1, std::memory_order_relaxed)),
      bound_(bound),
      supervised_(supervised),
      tasks_(std::make_unique<Tasks>()) {}

CellBase::~CellBase() = default;

// Counting happens before any post, so queued() already covers messages still in flight; with a
// bound of 16 the 17th send sees 16 and sets over_bound, yet the message is queued all the same.
bool CellBase::send(std::unique_ptr<Envelope> envelope, bool& over_bound) {
    if (closed()) return false;
    if (queued_.fetch_add(1, std::memory_order_relaxed) >= bound_) over_bound = true;
    if (io_->get_executor().running_in_this_thread()) {
        push(std::move(envelope));
    } else {
        // The posted handler holds the cell through shared_from_this until push runs.
        asio::post(*io_, [self = shared_from_this(), envelope = std::move(envelope)]() mutable {
            self->push(std::move(envelope));
        });
    }
    return true;
}

void CellBase::push(std::unique_ptr<Envelope> envelope) {
    if (state_ == State::Stopped) {
        // Undoes the count taken in send; the envelope is destroyed on return.
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return;  // the envelope's asker hears that the mailbox has closed
    }
    queue_.push_back(std::move(envelope));
    // While an awaited rest is running (busy_) nothing is scheduled; atomic_done carries the turn
    // on.
    if (!busy_) schedule();
}

void CellBase::deliver(std::unique_ptr<Envelope> envelope, std::uint64_t run) {
    // halt and fail bump run_, so a result from a task started before a restart or a stop is
    // dropped here; such envelopes are not counted, so queued_ is left as it is.
    if (state_ != State::Running || run != run_) return;  // a result of an earlier run
    queue_.push_back(std::move(envelope));
    if (!busy_) schedule();
}

void CellBase::start_task(asio::awaitable<void> task) {
    // A task started after the actor stopped is destroyed unstarted.
    if (state_ == State::Stopped) return;
    // The entry goes in before spawning so the handler's iterator is valid, and its signal's slot
    // is bound so cancel_all can end the task.
    auto entry = tasks_->entries.emplace(tasks_->entries.end());
    ++tasks_->running;
    asio::co_spawn(*io_, std::move(task),
                   asio::bind_cancellation_slot(entry->signal->slot(),
                                                [self = shared_from_this(), entry](std::exception_ptr error) {
                                                    // Marking done first lets a later prune remove the
                                                    // entry.
                                                    entry->done = true;
                                                    self->task_done(error, entry->cancelled);
                                                }));
}

void CellBase::task_done(std::exception_ptr error, bool cancelled) {
    --tasks_->running;
    if (error && !cancelled) {
        HOLD_ERROR(kTarget, "Actor task failed.", holdkit::log::value("actor", readable_type(type_name())),
                   holdkit::log::display("err", exception_text(error)));
    }
    // With this task gone the actor may now have nothing left to do.
    settle();
}

void CellBase::request_stop() noexcept {
    if (state_ == State::Stopped) return;
    stop_requested_ = true;
    // The turn loop stops taking messages once this is set, and settle then halts.
    if (!busy_) schedule();
}

bool CellBase::try_add_strong() noexcept {
    // Refusing once closed keeps upgrade from handing out an address to a stopped actor.
    if (closed()) return false;
    strong_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CellBase::release_strong() noexcept {
    // Only the release that takes the count from 1 to 0 goes on; posting failures are swallowed
    // because this is noexcept.
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The actor may have nothing left to do; look on the loop, never inside the caller.
    try {
        asio::post(*io_, [self = shared_from_this()] { self->settle(); });
    } catch (...) {
    }
}

void CellBase::launch() {
    // Leaving Created is what lets schedule post; construction runs in the first turn.
    state_ = State::Starting;
    schedule();
}

void CellBase::discard() {
    // Only a never-launched cell closes here, dropping its queued envelopes.
    if (state_ == State::Created) close();
}

void CellBase::schedule() {
    // At most one turn is pending per cell; Created and Stopped cells are never scheduled.
    if (scheduled_ || state_ == State::Created || state_ == State::Stopped) return;
    scheduled_ = true;
    asio::post(*io_, [self = shared_from_this()] {
        self->scheduled_ = false;
        self->tasks_->prune();
        self->turn();
    });
}

void CellBase::turn() {
    if (state_ == State::Starting) {
        try {
            // A false result closes without a log line; a throw goes through fail, which logs it.
            if (!construct()) {
                close();
                return;
            }
            state_ = State::Running;
            on_started();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
    }
    // A turn reached while a rest is busy does nothing; atomic_done calls turn again.
    if (state_ != State::Running || busy_) return;
    // At most 64 messages per turn: after the 64th the budget reads 0 with work still queued, so
    // the cell reschedules and yields the loop.
    for (int budget = kTurnBudget; !queue_.empty() && !stop_requested_; --budget) {
        if (budget == 0) {
            schedule();
            return;
        }
        std::unique_ptr<Envelope> envelope = std::move(queue_.front());
        queue_.pop_front();
        // Task results were never counted, so they leave queued_ alone.
        if (envelope->counted) queued_.fetch_sub(1, std::memory_order_relaxed);
        if (!envelope->wanted()) continue;
        std::optional<asio::awaitable<void>> rest;
        try {
            rest = envelope->run(*this);
        } catch (...) {
            // Released before fail, so it is not held while the stop hooks run.
            envelope.reset();
            fail(std::current_exception());
            return;
        }
        envelope.reset();
        if (rest) {
            // busy_ holds off every other message until the spawned rest completes, so a handler
            // and its awaited rest count as one step.
            busy_ = true;
            asio::co_spawn(*io_, std::move(*rest),
                           [self = shared_from_this()](std::exception_ptr error) { self->atomic_done(error); });
            return;
        }
    }
    // Reached when the queue is empty or a stop was requested.
    settle();
}

void CellBase::atomic_done(std::exception_ptr error) {
    busy_ = false;
    // A rest that ends after the actor stopped, or after a restart ran, has its error ignored.
    if (state_ != State::Running) return;
    if (error) {
        fail(error);
        return;
    }
    // Carries on with the queue under a fresh budget.
    turn();
}

void CellBase::settle() {
    // Does nothing while a turn is pending or a rest is busy; those paths call back into settle
    // when they end.
    if (state_ != State::Running || busy_ || scheduled_) return;
    if (stop_requested_) {
        stop_requested_ = false;
        halt(true);
    } else if (strong_.load(std::memory_order_acquire) == 0 && queue_.empty() && queued() == 0 &&
               tasks_->running == 0) {
        // queued() also counts messages still on their way from another thread.
        halt(false);
    }
}

void CellBase::halt(bool requested) {
    // Bumping run_ makes deliver refuse results of tasks started before this point.
    ++run_;
    tasks_->cancel_all();
    // Restarts only when the stop was requested, the actor is supervised and a strong address
    // still exists; on_restarting returning true keeps the state Running and the queue intact.
    if (requested && supervised_ && strong_.load(std::memory_order_acquire) > 0) {
        bool restarted = false;
        try {
            restarted = on_restarting();
        } catch (...) {
            HOLD_ERROR(kTarget, "Actor failed to restart.", holdkit::log::value("actor", readable_type(type_name())),
                       holdkit::log::display("err", exception_text(std::current_exception())));
        }
        if (restarted) {
            if (!queue_.empty()) schedule();
            return;
        }
    }
    // Also reached when on_restarting returns false or throws.
    close();
}

void CellBase::fail(std::exception_ptr error) {
    HOLD_ERROR(kTarget, "Actor failed and stops.", holdkit::log::value("actor", readable_type(type_name())),
               holdkit::log::display("err", exception_text(error)));
    // A failure never restarts, even for a supervised actor.
    ++run_;
    close();
}

void CellBase::close() {
    state_ = State::Stopped;
    // Both are set before any hook runs, so send refuses new messages and push drops those still
    // in flight.
    closed_.store(true, std::memory_order_release);
    tasks_->cancel_all();
    {
        // The envelopes are moved out and die when the block ends, so anything their destruction
        // reaches finds queue_ already empty; counted ones give back their count.
        auto doomed = std::move(queue_);
        queue_.clear();
        for (const auto& envelope : doomed) {
            if (envelope->counted) queued_.fetch_sub(1, std::memory_order_relaxed);
        }
    }  // every queued asker hears that the mailbox has closed
    try {
        on_stopped();
    } catch (...) {
        HOLD_ERROR(kTarget, "Actor failed while stopping.", holdkit::log::value("actor", readable_type(type_name())),
                   holdkit::log::display("err", exception_text(std::current_exception())));
    }
    // Runs even when on_stopped threw, since that exception is caught above.
    drop_actor();
}

}  // namespace detail

// ---- registry -----------------------------------------------------------------------------------

namespace {

// Gives each io_context one registry, reached through Asio's service lookup.
class RegistryService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit RegistryService(asio::execution_context& context)
        : asio::execution_context::service(context), registry(static_cast<asio::io_context&>(context)) {}
    // Runs as the loop shuts down, releasing the registered addresses before the services are
    // destroyed.
    void shutdown() override { registry.clear(); }
    Registry registry;
};

asio::execution_context::id RegistryService::id;

}  // namespace

void Registry::clear() noexcept {
    // The map is already empty when the moved-out entries are destroyed at return.
    auto released = std::move(entries_);
    entries_.clear();
}

Registry& registry(asio::io_context& io) {
    // The first call creates the service for this loop; later calls return the same registry.
    return asio::use_service<RegistryService>(io).registry;
}

}  // namespace mediahold::actor
