#pragma once
// System services: one actor per type and event loop (so one per process), found by its type.
//
//     registry(io).set(generator_addr);                 // register a running actor
//     Addr<Factory> f = registry(io).get<Factory>();    // find, or build one lazily
//
// get<A>() on a type with nothing registered spawns A through `static std::optional<A>
// A::create_service()`, or `create_service(asio::io_context&)` for a service that needs the loop.
// The construction is queued on the loop and runs in the actor's first turn, once the caller next
// waits; messages sent meanwhile wait in the mailbox. nullopt: the service
// does not come up and every ask to it fails with the mailbox error. A service that has a
// restarting hook is supervised. Registered addresses are released when the loop is destroyed.

#include "actor/actor.hpp"

#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>

namespace mediahold::actor {

template <class A>
concept SystemService = requires(asio::io_context& io) {
    { A::create_service() } -> std::same_as<std::optional<A>>;
} || requires(asio::io_context& io) {
    { A::create_service(io) } -> std::same_as<std::optional<A>>;
};

class Registry {
public:
    explicit Registry(asio::io_context& io) noexcept : io_(&io) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Registers `addr` as the one A; an earlier one is replaced.
    template <class A>
    void set(Addr<A> addr) {
        entries_[std::type_index(typeid(A))] = std::make_unique<Entry<A>>(std::move(addr));
    }

    template <class A>
    std::optional<Addr<A>> find() const {
        auto it = entries_.find(std::type_index(typeid(A)));
        if (it == entries_.end()) return std::nullopt;
        return static_cast<const Entry<A>&>(*it->second).addr;
    }

    template <class A>
        requires SystemService<A>
    Addr<A> get() {
        if (auto found = find<A>()) return *found;
        constexpr bool supervised = requires(A& a, Context<A>& c) { a.restarting(c); };
        auto build = [io = io_]() -> std::optional<A> {
            if constexpr (requires { A::create_service(*io); }) {
                return A::create_service(*io);
            } else {
                return A::create_service();
            }
        };
        Addr<A> addr = spawn_deferred<A>(*io_, std::move(build), SpawnOptions{.supervised = supervised});
        set(addr);
        return addr;
    }

    // Releases every registered address.
    void clear() noexcept;

private:
    struct EntryBase {
        virtual ~EntryBase() = default;
    };
    template <class A>
    struct Entry final : EntryBase {
        explicit Entry(Addr<A> a) : addr(std::move(a)) {}
        Addr<A> addr;
    };

    asio::io_context* io_;
    std::unordered_map<std::type_index, std::unique_ptr<EntryBase>> entries_;
};

}  // namespace mediahold::actor
