#pragma once
// Actors on the one event loop (asio::io_context) of the media manager.
//
// An actor is a class with one `handle` overload per message it takes. A message names its reply
// type as `Reply` (no `Reply`: the reply is void). A handler is one of
//     Reply handle(Msg m, Context<A>& ctx);                     // answered at once
//     asio::awaitable<Reply> handle(Msg m, Context<A>& ctx);    // atomic: the actor takes no other
//                                                               // message until it completes
//     Detached<Reply> handle(Msg m, Context<A>& ctx);           // answered later by a task of the
//                                                               // actor; messages go on meanwhile
// Optional hooks: started(ctx), stopped(ctx), and for supervised actors bool restarting(ctx)
// (false: the actor cannot come up again and stops for good).
//
//     struct Ping { using Reply = int; int n; };
//     struct Counter {
//         int total = 0;
//         int handle(Ping p, Context<Counter>&) { return total += p.n; }
//     };
//     Addr<Counter> counter = spawn(io, Counter{});
//     Answer<int> r = co_await counter.ask(Ping{2});   // Result<int, MailboxError>
//     counter.tell(Ping{3});                           // no waiting; false once the mailbox closed
//
// The mailbox is FIFO and never refuses: its bound (16) is only counted, and an address that sent
// into a full mailbox is marked over_bound(). Strong addresses (Addr, Recipient) keep the actor
// alive; it stops once none is left and it has no queued message, running handler or task, or when
// it calls ctx.stop() (a supervised actor then restarts with the same mailbox and queued messages).
// Weak addresses (WeakAddr, WeakRecipient) do not keep it alive and compare by actor identity.
// ctx.spawn(task) runs a task beside the messages; its non-void result comes back to the actor as
// a message (not counted against the bound); tasks are cancelled when the actor stops.
// An exception escaping a handler or hook ends that actor only: it is logged, the mailbox closes,
// every pending ask fails with "Mailbox has closed". An exception escaping a task ends that task.
// Asks run on the loop thread. tell() and weak upgrades may also be used from other threads;
// a message sent from another thread is queued when the loop next runs.
//
// g++ 12 destroys a braced aggregate temporary twice when it sits inside a co_await expression:
// `co_await addr.ask(Msg{text})` with a non-trivial member is a double free. Build the message
// first (`Msg m{text}; co_await addr.ask(std::move(m));`) or give it a constructor.
// System services: actor::registry(io).get<A>() (see registry.hpp). Actors on a thread of their
// own, whose handlers may block: sync_actor.hpp.

#include "actor/cell.hpp"
#include "actor/mailbox_error.hpp"
#include "actor/reply.hpp"

#include <asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace mediahold::actor {

template <class A>
class Addr;
template <class A>
class WeakAddr;
template <class A>
class Context;
template <class M>
class Recipient;
template <class M>
class WeakRecipient;
class Registry;

// The process's registry of system services on this loop.
Registry& registry(asio::io_context& io);

template <class M>
struct reply_of {
    using type = void;
};
template <class M>
    requires requires { typename M::Reply; }
struct reply_of<M> {
    using type = typename M::Reply;
};
// The reply type of message M.
template <class M>
using reply_t = typename reply_of<M>::type;

// A handler's answer that a task of the actor produces later; the actor goes on taking messages.
template <class R>
struct Detached {
    asio::awaitable<R> task;
};
template <class R>
Detached<R> detached(asio::awaitable<R> task) {
    return Detached<R>{std::move(task)};
}

template <class A, class M>
concept Handles = requires(A& actor, M&& msg, Context<A>& ctx) { actor.handle(std::move(msg), ctx); };

struct SpawnOptions {
    bool supervised = false;
    std::size_t mailbox_bound = kDefaultMailboxBound;
};

namespace detail {

template <class T>
struct awaitable_value {
    static constexpr bool value = false;
};
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
    static constexpr bool value = true;
    using type = T;
};
template <class T>
struct detached_value {
    static constexpr bool value = false;
};
template <class T>
struct detached_value<Detached<T>> {
    static constexpr bool value = true;
    using type = T;
};

// Hands a handler's value to the asker (a void reply drops the value).
template <class R, class V>
void reply_with(ReplyPort<R>& port, V&& value) {
    if constexpr (std::is_void_v<R>) {
        port.reply();
    } else {
        port.reply(std::forward<V>(value));
    }
}

template <class V, class R>
asio::awaitable<void> finish_reply(asio::awaitable<V> work, ReplyPort<R> port) {
    if constexpr (std::is_void_v<V>) {
        static_assert(std::is_void_v<R>, "a handler without a value answers a message whose Reply is void");
        co_await std::move(work);
        port.reply();
    } else {
        reply_with(port, co_await std::move(work));
    }
}

template <class A>
class Cell;

template <class A, class M>
class MessageEnvelope final : public Envelope {
public:
    using R = reply_t<M>;
    MessageEnvelope(M msg, ReplyPort<R> port) : msg_(std::move(msg)), port_(std::move(port)) {}

    bool wanted() const noexcept override { return port_.wanted(); }
    std::optional<asio::awaitable<void>> run(CellBase& base) override;

private:
    M msg_;
    ReplyPort<R> port_;
};

template <class A, class M>
std::unique_ptr<Envelope> make_envelope(M&& msg, ReplyPort<reply_t<M>> port) {
    return std::make_unique<MessageEnvelope<A, M>>(std::move(msg), std::move(port));
}

template <class M>
using EnvelopeMaker = std::unique_ptr<Envelope> (*)(M&&, ReplyPort<reply_t<M>>);

template <class R>
asio::awaitable<Answer<R>> closed_answer() {
    co_return holdkit::Err{MailboxError::closed()};
}

template <class M>
asio::awaitable<Answer<reply_t<M>>> ask_via(const StrongRef& ref, EnvelopeMaker<M> make, M&& msg) {
    using R = reply_t<M>;
    if (!ref.get()) return closed_answer<R>();
    auto slot = std::make_shared<ReplySlot<R>>(ref.get()->io());
    ref.send(make(std::move(msg), ReplyPort<R>(slot)));
    return await_reply<R>(AskGuard<R>(std::move(slot)));
}

template <class A>
class Cell final : public CellBase {
public:
    using Factory = std::function<std::optional<A>()>;

    Cell(asio::io_context& io, const SpawnOptions& options)
        : CellBase(io, options.supervised, options.mailbox_bound), ctx_(*this) {}

    void set_actor(A actor) { actor_.emplace(std::move(actor)); }
    void set_factory(Factory factory) { factory_ = std::move(factory); }
    A& actor() noexcept { return *actor_; }
    Context<A>& context() noexcept { return ctx_; }

protected:
    bool construct() override {
        if (!actor_ && factory_) {
            Factory factory = std::move(factory_);
            factory_ = nullptr;
            if (std::optional<A> built = factory()) actor_.emplace(std::move(*built));
        }
        return actor_.has_value();
    }
    void on_started() override {
        if constexpr (requires(A& a, Context<A>& c) { a.started(c); }) actor_->started(ctx_);
    }
    bool on_restarting() override {
        if constexpr (requires(A& a, Context<A>& c) { a.restarting(c); }) {
            return actor_->restarting(ctx_);
        } else {
            return true;
        }
    }
    void on_stopped() override {
        if constexpr (requires(A& a, Context<A>& c) { a.stopped(c); }) {
            if (actor_) actor_->stopped(ctx_);
        }
    }
    void drop_actor() noexcept override {
        actor_.reset();
        factory_ = nullptr;
    }
    const char* type_name() const noexcept override { return typeid(A).name(); }

private:
    std::optional<A> actor_;
    Factory factory_;
    Context<A> ctx_;
};

template <class A, class T>
asio::awaitable<void> return_to_actor(asio::awaitable<T> task, Cell<A>* cell, std::uint64_t run) {
    auto envelope = std::make_unique<MessageEnvelope<A, T>>(co_await std::move(task), ReplyPort<reply_t<T>>{});
    envelope->counted = false;
    cell->deliver(std::move(envelope), run);
}

}  // namespace detail

// A strong address of actor A.
template <class A>
class Addr {
public:
    Addr() = default;

    // Queues `msg` without waiting; false when the mailbox has closed.
    template <class M>
        requires Handles<A, M>
    bool tell(M msg) const {
        return ref_.send(detail::make_envelope<A, M>(std::move(msg), {}));
    }
    // Queues `msg` now; the awaitable yields the handler's reply or the mailbox error.
    template <class M>
        requires Handles<A, M>
    asio::awaitable<Answer<reply_t<M>>> ask(M msg) const {
        return detail::ask_via<M>(ref_, &detail::make_envelope<A, M>, std::move(msg));
    }

    template <class M>
        requires Handles<A, M>
    Recipient<M> recipient() const {
        return Recipient<M>(ref_, &detail::make_envelope<A, M>);
    }
    WeakAddr<A> downgrade() const { return WeakAddr<A>(ref_.shared()); }

    // False once the actor has stopped (or for an empty address).
    bool connected() const noexcept { return ref_.get() && !ref_.get()->closed(); }
    // Whether a send through this copy found the mailbox at or over its bound.
    bool over_bound() const noexcept { return ref_.over_bound(); }
    std::size_t queued() const noexcept { return ref_.get() ? ref_.get()->queued() : 0; }
    ActorId id() const noexcept { return ref_.get() ? ref_.get()->id() : 0; }

private:
    template <class>
    friend class Context;
    template <class>
    friend class WeakAddr;
    template <class>
    friend class Prepared;
    explicit Addr(detail::StrongRef ref) noexcept : ref_(std::move(ref)) {}
    detail::StrongRef ref_;
};

// A weak address: does not keep the actor alive.
template <class A>
class WeakAddr {
public:
    WeakAddr() = default;
    std::optional<Addr<A>> upgrade() const {
        auto ref = detail::upgrade(cell_);
        if (!ref) return std::nullopt;
        return Addr<A>(std::move(*ref));
    }
    bool alive() const noexcept {
        auto cell = cell_.lock();
        return cell && !cell->closed();
    }
    ActorId id() const noexcept { return id_; }

private:
    template <class>
    friend class Addr;
    template <class>
    friend class Context;
    template <class>
    friend class Prepared;
    explicit WeakAddr(const std::shared_ptr<detail::CellBase>& cell) noexcept
        : cell_(cell), id_(cell ? cell->id() : 0) {}
    std::weak_ptr<detail::CellBase> cell_;
    ActorId id_ = 0;
};

// A strong address of any actor that takes message M.
template <class M>
class Recipient {
public:
    Recipient() = default;
    bool tell(M msg) const { return make_ && ref_.send(make_(std::move(msg), {})); }
    asio::awaitable<Answer<reply_t<M>>> ask(M msg) const {
        if (!make_) return detail::closed_answer<reply_t<M>>();
        return detail::ask_via<M>(ref_, make_, std::move(msg));
    }
    WeakRecipient<M> downgrade() const { return WeakRecipient<M>(ref_.shared(), make_); }
    bool connected() const noexcept { return ref_.get() && !ref_.get()->closed(); }
    bool over_bound() const noexcept { return ref_.over_bound(); }
    ActorId id() const noexcept { return ref_.get() ? ref_.get()->id() : 0; }

private:
    template <class>
    friend class Addr;
    template <class>
    friend class WeakRecipient;
    Recipient(detail::StrongRef ref, detail::EnvelopeMaker<M> make) noexcept : ref_(std::move(ref)), make_(make) {}
    detail::StrongRef ref_;
    detail::EnvelopeMaker<M> make_ = nullptr;
};

// A weak recipient of M. Two weak recipients are equal only while both actors are alive and they
// are the same actor; one whose actor is gone equals nothing, not even itself.
template <class M>
class WeakRecipient {
public:
    WeakRecipient() = default;
    std::optional<Recipient<M>> upgrade() const {
        auto ref = detail::upgrade(cell_);
        if (!ref) return std::nullopt;
        return Recipient<M>(std::move(*ref), make_);
    }
    bool alive() const noexcept {
        auto cell = cell_.lock();
        return cell && !cell->closed();
    }
    ActorId id() const noexcept { return id_; }
    friend bool operator==(const WeakRecipient& a, const WeakRecipient& b) noexcept {
        return a.id_ == b.id_ && a.alive() && b.alive();
    }

private:
    template <class>
    friend class Recipient;
    template <class>
    friend class Context;
    template <class>
    friend class Prepared;
    WeakRecipient(const std::shared_ptr<detail::CellBase>& cell, detail::EnvelopeMaker<M> make) noexcept
        : cell_(cell), make_(make), id_(cell ? cell->id() : 0) {}
    std::weak_ptr<detail::CellBase> cell_;
    detail::EnvelopeMaker<M> make_ = nullptr;
    ActorId id_ = 0;
};

// What a handler sees of its own actor.
template <class A>
class Context {
public:
    explicit Context(detail::Cell<A>& cell) noexcept : cell_(&cell) {}

    Addr<A> address() const {
        cell_->add_strong();
        return Addr<A>(detail::StrongRef::adopt(cell_->shared_from_this()));
    }
    WeakAddr<A> weak_address() const { return WeakAddr<A>(cell_->shared_from_this()); }
    template <class M>
        requires Handles<A, M>
    Recipient<M> recipient() const {
        return address().template recipient<M>();
    }
    template <class M>
        requires Handles<A, M>
    WeakRecipient<M> weak_recipient() const {
        return WeakRecipient<M>(cell_->shared_from_this(), &detail::make_envelope<A, M>);
    }

    // Ends the actor once the current handler is done (a supervised actor restarts instead).
    void stop() noexcept { cell_->request_stop(); }

    // Runs `task` beside the actor's messages. A non-void result comes back to this actor as a
    // message handled like any other (an atomic one included), unless the actor stopped or
    // restarted meanwhile. Tasks are cancelled when the actor stops or restarts.
    template <class T>
    void spawn(asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            cell_->start_task(std::move(task));
        } else {
            static_assert(Handles<A, T>, "the actor needs a handler for the task's result");
            cell_->start_task(detail::return_to_actor<A, T>(std::move(task), cell_, cell_->run_number()));
        }
    }

    asio::io_context& io() const noexcept { return cell_->io(); }
    Registry& registry() const { return actor::registry(cell_->io()); }
    ActorId id() const noexcept { return cell_->id(); }

private:
    detail::Cell<A>* cell_;
};

// A mailbox whose actor is not running yet: its addresses can be handed out (for instance to the
// parts the actor is built from) before start(). Dropped without start(), its queued asks fail.
template <class A>
class Prepared {
public:
    explicit Prepared(asio::io_context& io, SpawnOptions options = {})
        : cell_(std::make_shared<detail::Cell<A>>(io, options)) {}
    Prepared(Prepared&&) noexcept = default;
    Prepared& operator=(Prepared&&) = delete;
    ~Prepared() {
        if (cell_) cell_->discard();
    }

    Addr<A> address() const {
        cell_->add_strong();
        return Addr<A>(detail::StrongRef::adopt(cell_));
    }
    WeakAddr<A> weak_address() const { return WeakAddr<A>(cell_); }
    template <class M>
        requires Handles<A, M>
    WeakRecipient<M> weak_recipient() const {
        return WeakRecipient<M>(cell_, &detail::make_envelope<A, M>);
    }

    // Starts the actor on the loop; its started hook and messages run from the next turn.
    Addr<A> start(A actor) && {
        cell_->set_actor(std::move(actor));
        return launch();
    }
    // Builds the actor on the loop in its first turn; nullopt: it does not come up and its mailbox
    // closes.
    Addr<A> start_with(std::function<std::optional<A>()> factory) && {
        cell_->set_factory(std::move(factory));
        return launch();
    }

private:
    Addr<A> launch() {
        Addr<A> addr = address();
        std::shared_ptr<detail::Cell<A>> cell = std::move(cell_);
        cell->launch();
        return addr;
    }
    std::shared_ptr<detail::Cell<A>> cell_;
};

template <class A>
Addr<A> spawn(asio::io_context& io, A actor, SpawnOptions options = {}) {
    return Prepared<A>(io, options).start(std::move(actor));
}

// Spawned under a supervisor: when it stops itself while addresses of it remain, it is restarted
// (its restarting hook runs) with the same mailbox and the messages queued in it.
template <class A>
Addr<A> spawn_supervised(asio::io_context& io, A actor) {
    return spawn(io, std::move(actor), SpawnOptions{.supervised = true});
}

template <class A, class F>
Addr<A> spawn_deferred(asio::io_context& io, F factory, SpawnOptions options = {}) {
    return Prepared<A>(io, options).start_with(std::move(factory));
}

template <class A, class M>
std::optional<asio::awaitable<void>> detail::MessageEnvelope<A, M>::run(CellBase& base) {
    auto& cell = static_cast<Cell<A>&>(base);
    A& actor = cell.actor();
    Context<A>& ctx = cell.context();
    using H = decltype(actor.handle(std::move(msg_), ctx));
    if constexpr (awaitable_value<H>::value) {
        return finish_reply<typename awaitable_value<H>::type, R>(actor.handle(std::move(msg_), ctx),
                                                                 std::move(port_));
    } else if constexpr (detached_value<H>::value) {
        cell.start_task(finish_reply<typename detached_value<H>::type, R>(actor.handle(std::move(msg_), ctx).task,
                                                                         std::move(port_)));
        return std::nullopt;
    } else if constexpr (std::is_void_v<H>) {
        static_assert(std::is_void_v<R>, "a handler without a value answers a message whose Reply is void");
        actor.handle(std::move(msg_), ctx);
        port_.reply();
        return std::nullopt;
    } else {
        reply_with(port_, actor.handle(std::move(msg_), ctx));
        return std::nullopt;
    }
}

}  // namespace mediahold::actor
