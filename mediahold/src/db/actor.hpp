#pragma once
// DbActor: owns a workspace's open database and runs every database operation on a thread of its
// own, so the event loop never waits for RocksDB. Messages are handled one at a time, in the order
// they were sent; each reply is the operation's result or its DbError.

#include "actor/sync_actor.hpp"
#include "db/error.hpp"
#include "db/service.hpp"
#include "holdkit/result.hpp"
#include "holdkit/uuid.hpp"
#include "proto/helper_snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace mediahold::db {

struct FetchAll {
    using Reply = holdkit::Result<DbContents, DbError>;
};
struct AssetsByUrl {
    using Reply = holdkit::Result<std::optional<models::Asset>, DbError>;
    std::string url;
};
struct ResetAssetSnapshots {
    using Reply = holdkit::Result<std::vector<ResetSnapshot>, DbError>;
    models::Asset asset;
};
struct StoreGenerated {
    using Reply = holdkit::Result<StoredSnapshot, DbError>;
    models::Asset asset;
    std::optional<std::string> url;  // the written snapshot file; absent when generation failed
    std::optional<holdkit::Uuid> transformation;
};
struct AddReference {
    using Reply = holdkit::Result<AddedReference, DbError>;
    holdkit::Uuid key;
    std::string url;
};
struct DuplicateReference {
    using Reply = holdkit::Result<void, DbError>;
    holdkit::Uuid source;
    holdkit::Uuid dest;
};
struct RemoveReferences {
    using Reply = holdkit::Result<RemovedReferences, DbError>;
    std::vector<holdkit::Uuid> keys;
    bool purge = false;
};
struct ApplyReferenceTransformation {
    using Reply = holdkit::Result<AppliedTransformation, DbError>;
    holdkit::Uuid reference;
    helper::snapshot::Transformation transformation;
};

// Read-only: nothing is touched.
struct CountReferences {
    using Reply = holdkit::Result<std::size_t, DbError>;
};
// Read-only: nothing is touched.
struct SurveySnapshots {
    using Reply = holdkit::Result<SnapshotSurvey, DbError>;
};

class DbActor {
public:
    using Address = actor::SyncAddr<DbActor>;

    // Opens the database in the given "Database" folder on the calling thread, then starts the
    // actor's thread. An open failure is returned and no thread is started.
    static holdkit::Result<Address, DbError> start(asio::io_context& io, const std::filesystem::path& path);

    explicit DbActor(DbGateway gateway) : service_(std::move(gateway)) {}

    // Runs on the database thread before the first message: the asset-path and reference indexes
    // are built there rather than inside the first messages that need them.
    void prepare() { service_.prepare_indexes(); }

    FetchAll::Reply handle(FetchAll);
    AssetsByUrl::Reply handle(AssetsByUrl m);
    ResetAssetSnapshots::Reply handle(ResetAssetSnapshots m);
    StoreGenerated::Reply handle(StoreGenerated m);
    AddReference::Reply handle(AddReference m);
    DuplicateReference::Reply handle(DuplicateReference m);
    RemoveReferences::Reply handle(RemoveReferences m);
    ApplyReferenceTransformation::Reply handle(ApplyReferenceTransformation m);
    SurveySnapshots::Reply handle(SurveySnapshots);
    CountReferences::Reply handle(CountReferences);

    // A second without messages after work: long enough that a burst of requests is over.
    static constexpr std::chrono::milliseconds kSettleAfter{1000};
    void settle() { service_.gateway().settle(); }

private:
    DbService service_;
};

}  // namespace mediahold::db
