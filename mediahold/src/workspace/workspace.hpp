#pragma once
// Workspace: the actor that serves one show directory. It owns the workspace's database actor, its
// subscribers and its media-folder monitor, carries out client requests against the database,
// schedules snapshot generation and announces the outcomes to its subscribers.

#include "actor/actor.hpp"
#include "db/actor.hpp"
#include "db/models/asset.hpp"
#include "db/models/transformation.hpp"
#include "generator/actor.hpp"
#include "holdkit/result.hpp"
#include "holdkit/uuid.hpp"
#include "monitor/actor.hpp"
#include "proto/helper_snapshot.hpp"
#include "proto/helper_workspace.hpp"
#include "registry/subscription.hpp"
#include "workspace/error.hpp"
#include "workspace/snapshot_files.hpp"

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mediahold::workspace {

struct WorkspaceRequest {
    using Reply = holdkit::Result<void, WorkspaceError>;
    struct Add {
        std::string url;
        holdkit::Uuid reference;
    };
    struct Remove {
        std::vector<holdkit::Uuid> references;
        bool purge = false;
    };
    struct Duplicate {
        holdkit::Uuid source;
        holdkit::Uuid dest;
    };
    struct Apply {
        holdkit::Uuid reference;
        helper::snapshot::Transformation transformation;
    };
    std::variant<Add, Remove, Duplicate, Apply> request;
};

struct FetchReferences {
    using Reply = holdkit::Result<std::vector<helper::workspace::ReferenceStatus>, WorkspaceError>;
};

// How many references the show has, without listing them.
struct CountReferences {
    using Reply = holdkit::Result<std::size_t, WorkspaceError>;
};

struct GenerateSnapshot {
    db::models::Asset asset;
    std::optional<db::models::Transformation> transformation;  // none: the default snapshot
};

struct SnapshotGenerated {
    db::models::Asset asset;
    std::optional<db::models::Transformation> transformation;
    holdkit::Result<helper::snapshot::MediaInfo, generator::GeneratorError> outcome;
};

// Snapshot files found at start that no stored snapshot named, and the temporary files that a
// generator killed before its rename left.
struct StraySnapshotFiles {
    std::vector<SnapshotFile> files;
    std::vector<GeneratorTemporary> temporaries;
};

// Where a workspace keeps its folders; tests point these at temporary folders.
struct WorkspaceFolders {
    // The roaming data folder; none: the platform's (holdkit::platform::roaming_data_dir).
    std::optional<std::filesystem::path> roaming;
    monitor::WatchTiming watch_timing{};
};

class Workspace {
public:
    using Address = actor::Addr<Workspace>;

    // Creates the folders, opens the database and starts the monitor, then starts the actor.
    static holdkit::Result<Address, WorkspaceError> start(asio::io_context& io, const std::filesystem::path& show,
                                                          const WorkspaceFolders& folders = {});

    // Picks up, in the background, what an unclean end left: snapshots still waiting for their
    // generation, snapshot files that no stored snapshot names and the generator's temporary files.
    void started(actor::Context<Workspace>& ctx);
    asio::awaitable<void> handle(StraySnapshotFiles strays, actor::Context<Workspace>& ctx);

    void handle(registry::SubscriptionChange change, actor::Context<Workspace>& ctx);
    asio::awaitable<WorkspaceRequest::Reply> handle(WorkspaceRequest request, actor::Context<Workspace>& ctx);
    asio::awaitable<FetchReferences::Reply> handle(FetchReferences request, actor::Context<Workspace>& ctx);
    asio::awaitable<CountReferences::Reply> handle(CountReferences request, actor::Context<Workspace>& ctx);
    void handle(GenerateSnapshot request, actor::Context<Workspace>& ctx);
    asio::awaitable<void> handle(SnapshotGenerated result, actor::Context<Workspace>& ctx);
    asio::awaitable<void> handle(monitor::MediaPathChanged change, actor::Context<Workspace>& ctx);

    const std::filesystem::path& show_directory() const { return show_; }
    const std::filesystem::path& thumbnails_folder() const { return thumbnails_; }

private:
    Workspace() = default;
    // The folders, the database and the monitor of a new workspace, in that order.
    static holdkit::Result<Workspace, WorkspaceError> create(asio::io_context& io, const std::filesystem::path& show,
                                                             const WorkspaceFolders& folders,
                                                             actor::WeakRecipient<monitor::MediaPathChanged> self);
    std::filesystem::path show_;
    std::filesystem::path thumbnails_;
    db::DbActor::Address database_;
    registry::Subscription subscription_;
    monitor::MonitorActor::Address monitor_;
};

// FetchReferences or CountReferences through a Workspace address; Communication when it cannot be
// reached.
template <class Request>
    requires std::same_as<Request, FetchReferences> || std::same_as<Request, CountReferences>
asio::awaitable<typename Request::Reply> ask_workspace(const Workspace::Address& workspace, Request request) {
    auto answer = co_await workspace.ask(std::move(request));
    if (!answer) co_return holdkit::Err{WorkspaceError(workspace_error::Communication{answer.error()})};
    co_return std::move(*answer);
}

}  // namespace mediahold::workspace
