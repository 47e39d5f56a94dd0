/*
 * Opens a workspace database on the caller's thread and hands the opened DbActor to a synchronous
 * actor thread through a one-shot slot. Each handle passes one message's fields to the matching
 * DbService operation and returns that operation's result as the reply.
 */
#include "db/actor.hpp"

#include "holdkit/logging/event.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace mediahold::db {
namespace {

constexpr std::string_view kTarget = "mediahold::db::actor";

// Holds the opened actor until its thread takes it: filled once, taken once.
struct ActorSlot {
    std::mutex lock;
    std::optional<DbActor> actor;
};

// Runs on the actor's thread. It takes the actor out of the slot under the lock and leaves the
// slot empty, so a second call finds nothing and throws. The indexes are prepared there before any
// message is handled.
DbActor db_actor_factory(ActorSlot& slot) {
    std::lock_guard guard(slot.lock);
    if (!slot.actor) throw std::logic_error("It's a single threaded actor, so we should be fine");
    DbActor taken = std::move(*slot.actor);
    slot.actor.reset();
    taken.prepare();
    return taken;
}

}  // namespace

holdkit::Result<DbActor::Address, DbError> DbActor::start(asio::io_context& io, const std::filesystem::path& path) {
    HOLD_DEBUG(kTarget, "Starting database actor for DB at path.", holdkit::log::display("path", path.string()));
    auto gateway = DbGateway::open_database(path);
    if (!gateway) return holdkit::Err{std::move(gateway).error()};

    // The slot is shared with the factory lambda: the gateway is moved in here and moved out again
    // on the actor's thread.
    auto slot = std::make_shared<ActorSlot>();
    slot->actor.emplace(std::move(*gateway));
    return actor::start_sync_with<DbActor>(io, [slot] { return db_actor_factory(*slot); });
}

FetchAll::Reply DbActor::handle(FetchAll) { return service_.handle_fetch_all(); }

AssetsByUrl::Reply DbActor::handle(AssetsByUrl m) { return service_.handle_assets_by_url(m.url); }

ResetAssetSnapshots::Reply DbActor::handle(ResetAssetSnapshots m) {
    return service_.handle_reset_asset_snapshots(m.asset);
}

StoreGenerated::Reply DbActor::handle(StoreGenerated m) {
    // The message belongs to this call, so its asset is moved on to the service instead of copied.
    return service_.handle_store_generated(std::move(m.asset), m.url, m.transformation);
}

AddReference::Reply DbActor::handle(AddReference m) { return service_.add_reference(m.key, m.url); }

DuplicateReference::Reply DbActor::handle(DuplicateReference m) {
    return service_.duplicate_reference(m.source, m.dest);
}

RemoveReferences::Reply DbActor::handle(RemoveReferences m) { return service_.remove_references(m.keys, m.purge); }

ApplyReferenceTransformation::Reply DbActor::handle(ApplyReferenceTransformation m) {
    return service_.apply_transformation(m.reference, m.transformation);
}

SurveySnapshots::Reply DbActor::handle(SurveySnapshots) { return service_.survey_snapshots(); }

CountReferences::Reply DbActor::handle(CountReferences) { return service_.count_references(); }

}  // namespace mediahold::db
