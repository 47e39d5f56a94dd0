/*
 * Runs one show's workspace as an actor. Workspace::create canonicalizes the show path, creates
 * its Media folder and a meta folder under the roaming data directory, then starts the database
 * actor there and a monitor actor on Media/Assets. Once started, the workspace surveys the
 * database, schedules snapshots still waiting, and lists stray files, which come back as a
 * StraySnapshotFiles message to remove. Each request is answered through the database and may
 * delete snapshot files, and any statuses it produces go to every subscriber. Snapshot rendering
 * goes through GenerateSnapshot messages to the generator, and its results arrive as
 * SnapshotGenerated to be stored and announced.
 */
#include "workspace/workspace.hpp"

#include "actor/registry.hpp"
#include "blocking/pool.hpp"
#include "db/models/convert.hpp"
#include "db/models/model.hpp"
#include "generator/file_name.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/path_text.hpp"
#include "holdkit/platform/folders.hpp"
#include "workspace/meta_folder.hpp"
#include "workspace/show_path.hpp"
#include "workspace/snapshot_files.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <unordered_map>

namespace mediahold::workspace {

namespace fs = std::filesystem;
using helper::workspace::ReferenceStatus;
using Statuses = std::vector<ReferenceStatus>;

namespace {

// Log target, the same string snapshot_files.cpp logs under.
constexpr std::string_view kTarget = "mediahold::workspace::workspace";

// The database's answer with a gone actor as Communication and a refusal as Database.
template <class T>
holdkit::Result<T, WorkspaceError> from_db(actor::Answer<holdkit::Result<T, db::DbError>> answer) {
    // The answer has two layers: the outer one says whether the database actor replied at all, the
    // inner one whether the database did what was asked.
    if (!answer) return holdkit::Err{WorkspaceError(workspace_error::Communication{answer.error()})};
    if (!*answer) return holdkit::Err{WorkspaceError(workspace_error::Database{std::move(*answer).error()})};
    // A void reply has no value to move out, so success is just an empty Result.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*std::move(*answer));
    }
}

// The reply type follows from the message type through actor::reply_t, and its value_type is the
// database's success value, so each message kind gets its own result type.
template <class M>
asio::awaitable<holdkit::Result<typename actor::reply_t<M>::value_type, WorkspaceError>> ask_db(
    db::DbActor::Address database, M message) {
    co_return from_db(co_await database.ask(std::move(message)));
}

// Runs the tasks side by side and returns once all of them have ended.
asio::awaitable<void> run_all(std::vector<asio::awaitable<void>> tasks) {
    // With nothing to spawn, returning here skips building the timer.
    if (tasks.empty()) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The timer is set to the maximum time point, so it never fires on its own and serves only as
    // a wakeup. left counts tasks still running, and the shared pointer keeps both alive for every
    // completion handler.
    struct Gate {
        explicit Gate(asio::any_io_executor ex, std::size_t n) : timer(ex, asio::steady_timer::time_point::max()), left(n) {}
        asio::steady_timer timer;
        std::size_t left;
    };
    auto gate = std::make_shared<Gate>(executor, tasks.size());
    for (auto& task : tasks) {
        // Each handler ignores its exception_ptr: a task that throws still counts as ended, and
        // its exception is not rethrown here.
        asio::co_spawn(executor, std::move(task), [gate](std::exception_ptr) {
            // The last task to end cancels the timer, which wakes the waiting loop below.
            if (--gate->left == 0) gate->timer.cancel();
        });
    }
    while (gate->left > 0) co_await gate->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// A status carrying only the reference's uuid text and the Removed state, with no snapshot data.
ReferenceStatus removed_status(const holdkit::Uuid& reference) {
    ReferenceStatus status;
    status.uuid = reference.to_string();
    status.state = helper::workspace::ReferenceRemoved{};
    return status;
}

// One status per reference, in the set's sorted order; a set holds no duplicates.
Statuses removed_statuses(const std::set<holdkit::Uuid>& references) {
    Statuses statuses;
    statuses.reserve(references.size());
    for (const holdkit::Uuid& reference : references) statuses.push_back(removed_status(reference));
    return statuses;
}

// Without a transformation the nil uuid stands in the transformation's place, which gives the
// "<asset>-<nil>.jpg" form the name rule expects.
fs::path snapshot_path(const fs::path& thumbnails, const db::models::Asset& asset,
                       const std::optional<db::models::Transformation>& transformation) {
    return db::models::snapshot_file_path(thumbnails, asset.key,
                                          transformation ? transformation->key : holdkit::Uuid::nil());
}

// Queues the work as a message to this same workspace, whose GenerateSnapshot handler picks the
// output path and asks the generator.
void send_generate_snapshot(const Workspace::Address& self, db::models::Asset asset,
                            std::optional<db::models::Transformation> transformation) {
    // A workspace that is gone has nobody left to announce the snapshot to.
    (void)self.tell(GenerateSnapshot{std::move(asset), std::move(transformation)});
}

using RequestOutcome = holdkit::Result<std::optional<Statuses>, WorkspaceError>;

// Adds a reference. A newly created snapshot is announced only once its generation result is
// stored; a snapshot that already existed is announced now.
asio::awaitable<RequestOutcome> run_add(fs::path thumbnails, db::DbActor::Address database, Workspace::Address self,
                                        WorkspaceRequest::Add request) {
    // The generator writes into this folder and creates none, so without it nothing is stored.
    auto folder = co_await create_folder(thumbnails);
    // The database is not asked when the folder cannot be made, so no reference is added.
    if (!folder) co_return holdkit::Err{WorkspaceError(workspace_error::MetaFolder{std::move(folder).error()})};
    db::AddReference message{request.reference, std::move(request.url)};
    auto added = co_await ask_db(database, std::move(message));
    if (!added) co_return holdkit::Err{std::move(added).error()};
    // A new snapshot has no rendered file yet, so this request announces nothing and the status
    // follows from the SnapshotGenerated handler.
    if (added->snapshot_created) {
        send_generate_snapshot(self, added->asset, std::nullopt);
        co_return std::optional<Statuses>{};
    }
    co_return std::optional<Statuses>(
        Statuses{db::models::convert::snapshot_to_proto(added->reference.key, added->snapshot, added->asset)});
}

// Removes references. The database goes first, so a refused removal leaves every file in place.
// The snapshots it reports as dropped then have their files deleted side by side, with failures
// only logged.
asio::awaitable<RequestOutcome> run_remove(fs::path thumbnails, db::DbActor::Address database,
                                           WorkspaceRequest::Remove request) {
    db::RemoveReferences message{std::move(request.references), request.purge};
    auto removed = co_await ask_db(database, std::move(message));
    if (!removed) co_return holdkit::Err{std::move(removed).error()};
    std::vector<asio::awaitable<void>> deletions;
    for (const db::models::SnapshotKey& key : removed->snapshots) {
        deletions.push_back(
            delete_snapshot_file(db::models::snapshot_file_path(thumbnails, key.asset_uuid, key.transformation_uuid)));
    }
    co_await run_all(std::move(deletions));
    // An empty optional means nothing to broadcast. Otherwise each removed reference is announced
    // as Removed.
    if (removed->references.empty()) co_return std::optional<Statuses>{};
    co_return std::optional<Statuses>(removed_statuses(removed->references));
}

// A duplicated reference is not announced here; only failure reaches the caller.
asio::awaitable<RequestOutcome> run_duplicate(db::DbActor::Address database, WorkspaceRequest::Duplicate request) {
    db::DuplicateReference message{request.source, request.dest};
    auto duplicated = co_await ask_db(database, std::move(message));
    if (!duplicated) co_return holdkit::Err{std::move(duplicated).error()};
    co_return std::optional<Statuses>{};
}

// Applies a transformation. Generation of the new snapshot is queued before the old file is
// deleted. A failed deletion is logged, and the request still succeeds.
asio::awaitable<RequestOutcome> run_apply(fs::path thumbnails, db::DbActor::Address database, Workspace::Address self,
                                          WorkspaceRequest::Apply request) {
    db::ApplyReferenceTransformation message{request.reference, std::move(request.transformation)};
    auto applied = co_await ask_db(database, std::move(message));
    if (!applied) co_return holdkit::Err{std::move(applied).error()};
    HOLD_DEBUG(kTarget, "Sending snapshot generation request");
    send_generate_snapshot(self, applied->asset, applied->transformation);
    // Present only when the database reports that the apply dropped a snapshot.
    if (const auto& old = applied->removed_snapshot) {
        const std::string asset_id = old->asset_uuid.to_string();
        const std::string transformation_id = old->transformation_uuid.to_string();
        HOLD_DEBUG(kTarget, "Deleting old snapshot", holdkit::log::display("asset_id", asset_id),
                   holdkit::log::display("transformation_id", transformation_id));
        fs::path old_file = db::models::snapshot_file_path(thumbnails, old->asset_uuid, old->transformation_uuid);
        auto removed = co_await remove_file(std::move(old_file));
        if (!removed) {
            HOLD_ERROR(kTarget, "Can't delete snapshot after transformation application due to error.",
                       holdkit::log::display("err", removed.error()));
        }
    }
    co_return std::optional<Statuses>{};
}

// Sends the request to its runner by variant alternative. Only Add, Apply and Remove need the
// thumbnails folder, and only Add and Apply need the address to queue generation.
asio::awaitable<RequestOutcome> run_workspace_request(fs::path thumbnails, db::DbActor::Address database,
                                                      Workspace::Address self, WorkspaceRequest request) {
    if (auto* add = std::get_if<WorkspaceRequest::Add>(&request.request)) {
        co_return co_await run_add(std::move(thumbnails), std::move(database), std::move(self), std::move(*add));
    }
    if (auto* remove = std::get_if<WorkspaceRequest::Remove>(&request.request)) {
        co_return co_await run_remove(std::move(thumbnails), std::move(database), std::move(*remove));
    }
    if (auto* duplicate = std::get_if<WorkspaceRequest::Duplicate>(&request.request)) {
        co_return co_await run_duplicate(std::move(database), std::move(*duplicate));
    }
    // Apply is taken as the remaining alternative; std::get throws if the variant holds any other.
    auto& apply = std::get<WorkspaceRequest::Apply>(request.request);
    co_return co_await run_apply(std::move(thumbnails), std::move(database), std::move(self), std::move(apply));
}

// The status of every reference in the database's contents.
Statuses statuses_of(db::DbContents contents) {
    // Assets are moved out of the contents into a map keyed by asset key. With insert_or_assign, a
    // duplicate key keeps the later entry.
    std::unordered_map<holdkit::Uuid, db::models::Asset> assets;
    assets.reserve(contents.assets.size());
    for (db::models::Asset& asset : contents.assets) {
        const holdkit::Uuid key = asset.key;
        assets.insert_or_assign(key, std::move(asset));
    }
    // Held as optionals so that each lookup hands its snapshot over without a copy.
    std::unordered_map<db::models::SnapshotKey, std::optional<db::models::Snapshot>> snapshots;
    snapshots.reserve(contents.snapshots.size());
    for (db::models::Snapshot& snapshot : contents.snapshots) {
        // Each snapshot is keyed by its (asset, transformation) pair, the same pair a reference
        // carries, so each reference can find its snapshot below.
        const db::models::SnapshotKey key = snapshot.key();
        snapshots.insert_or_assign(key, std::move(snapshot));
    }
    // A reference without a stored snapshot is given this empty optional, so the conversion sees
    // "no snapshot" rather than a failed lookup.
    const std::optional<db::models::Snapshot> missing;
    Statuses statuses;
    statuses.reserve(contents.references.size());
    for (const db::models::Reference& reference : contents.references) {
        auto found = snapshots.find(db::models::SnapshotKey{reference.asset_uuid, reference.transformation_uuid});
        const std::optional<db::models::Snapshot>& snapshot = found != snapshots.end() ? found->second : missing;
        statuses.push_back(db::models::convert::snapshot_to_proto_from_maps(reference.key, snapshot, assets,
                                                                            reference.asset_uuid));
    }
    // Statuses come out in the order of contents.references.
    return statuses;
}

// Reads the whole database and converts it into one status per reference, doing the conversion on
// the blocking pool.
asio::awaitable<FetchReferences::Reply> fetch_db_summary(db::DbActor::Address database) {
    db::FetchAll message;
    // If the database refuses, the error is returned as it is, before anything reaches the pool.
    auto contents = co_await ask_db(database, message);
    if (!contents) co_return holdkit::Err{std::move(contents).error()};
    // A show of many references takes the better part of a second to convert: on the blocking
    // pool, so that the loop goes on serving every other client meanwhile.
    struct Conversion {
        // Moved in once; the conversion moves out of it, so after a run it may be partly emptied.
        db::DbContents contents;
        std::exception_ptr failure;  // set on the pool, read here once the pool's run is over
    };
    // Shared between this coroutine and the pool's call, so the contents and any failure stay
    // reachable here whatever the pool did with the call.
    auto held = std::make_shared<Conversion>(Conversion{std::move(*contents), nullptr});
    // The call's job is only to run statuses_of on the held contents.
    std::function<Statuses()> convert = [held] {
        try {
            return statuses_of(std::move(held->contents));
        } catch (...) {
            // Records the exception for this coroutine, then rethrows so the pool sees the failure
            // too.
            held->failure = std::current_exception();
            throw;
        }
    };
    // A failed run means either the call threw, with failure set, or the pool never ran it, with
    // the contents untouched. The two branches below tell these apart.
    auto converted = co_await blocking::run(std::move(convert));
    if (converted) co_return std::move(*converted);
    // Half the contents may be gone: fail as the conversion would have failed on the loop.
    if (held->failure) std::rethrow_exception(held->failure);
    // The pool is gone, the contents untouched: the program stops.
    co_return statuses_of(std::move(held->contents));
}

// Asks the generator to render the asset's file at asset.url into output and packs the answer into
// a SnapshotGenerated that carries the asset and transformation along.
asio::awaitable<SnapshotGenerated> request_snapshot_generation(generator::GeneratorActor::Address generator,
                                                               db::models::Asset asset,
                                                               std::optional<db::models::Transformation> transformation,
                                                               fs::path output) {
    generator::GenerateThumbnail request{fs::path(asset.url), std::move(output),
                                         db::models::convert::transformation_to_snapshot_proto(transformation)};
    auto answer = co_await generator.ask(std::move(request));
    // The initial outcome is overwritten on both branches below.
    SnapshotGenerated generated{std::move(asset), std::move(transformation),
                                holdkit::Err{generator::GeneratorError(generator::GeneratorError::Mailbox{
                                    actor::MailboxError::closed()})}};
    if (answer) {
        // The generator's own result, success or its GeneratorError.
        generated.outcome = std::move(*answer);
    } else {
        // No answer from the generator becomes a Mailbox error.
        generated.outcome = holdkit::Err{generator::GeneratorError(generator::GeneratorError::Mailbox{answer.error()})};
    }
    co_return generated;
}

// True only for a Database error whose DbError is SnapshotNotFound; every other failure, including
// Communication, is false.
bool snapshot_was_removed(const WorkspaceError& error) {
    const auto* refused = error.get_if<workspace_error::Database>();
    return refused && refused->error.get_if<db::db_error::SnapshotNotFound>();
}

// Stores one attempt's outcome; the statuses to announce, or nothing when storing failed.
asio::awaitable<std::optional<Statuses>> record_generation_result(fs::path thumbnails, db::DbActor::Address database,
                                                                  Workspace::Address self, SnapshotGenerated result) {
    // On failure the asset goes to the database unchanged and url stays empty. On success the
    // media info is applied and url is the display text of the written path.
    db::models::Asset asset = std::move(result.asset);
    std::optional<fs::path> written;
    std::optional<std::string> url;
    if (!result.outcome) {
        HOLD_ERROR(kTarget, "Generator failed with an error.", holdkit::log::display("err", result.outcome.error()));
    } else {
        asset = db::models::convert::apply_media_info(std::move(asset), std::move(*result.outcome));
        // written is set only on success, and that is what allows the file to be deleted below.
        written = snapshot_path(thumbnails, asset, result.transformation);
        url = holdkit::path_display(*written);
    }
    std::optional<holdkit::Uuid> transformation_key;
    // No transformation is sent as an empty key.
    if (result.transformation) transformation_key = result.transformation->key;
    db::StoreGenerated message{std::move(asset), std::move(url), transformation_key};
    auto stored = co_await ask_db(database, std::move(message));
    if (!stored) {
        // Every storing failure is logged, but only a removed snapshot leads to deleting the file
        // just written.
        HOLD_ERROR(kTarget, "Database error.", holdkit::log::display("err", stored.error()));
        // Removed while it rendered: its removal found no file to delete, and nothing names this one.
        if (written && snapshot_was_removed(stored.error())) co_await delete_snapshot_file(std::move(*written));
        co_return std::nullopt;
    }
    Statuses statuses;
    statuses.reserve(stored->references.size());
    // Each reference sharing the stored snapshot gets its own status, all with the same snapshot
    // and asset.
    for (const db::models::Reference& reference : stored->references) {
        statuses.push_back(db::models::convert::snapshot_to_proto(reference.key, stored->snapshot, stored->asset));
    }
    // A failed attempt with attempts left is followed by another at once.
    if (stored->snapshot.generation_due()) {
        // The retry is queued as a new message, so its result returns through this same handler.
        send_generate_snapshot(self, stored->asset, std::move(result.transformation));
    }
    co_return statuses;
}

// Reacts to a changed media path. A path that is not a regular file, or cannot be inspected (ec
// absorbs the error), is ignored.
asio::awaitable<void> check_media_path(db::DbActor::Address database, Workspace::Address self, fs::path path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) co_return;
    // Assets are looked up by the exact native path text, so a path spelled differently matches no
    // asset.
    db::AssetsByUrl lookup{path.native()};
    auto found = co_await ask_db(database, std::move(lookup));
    if (!found) {
        HOLD_ERROR(kTarget, "Database error.", holdkit::log::display("err", found.error()));
        co_return;
    }
    // No asset is stored for this path, so there is nothing to refresh.
    if (!*found) co_return;
    db::models::Asset asset = std::move(**found);
    db::ResetAssetSnapshots reset_message{asset};
    auto reset = co_await ask_db(database, std::move(reset_message));
    if (!reset) {
        HOLD_ERROR(kTarget, "Database error.", holdkit::log::display("err", reset.error()));
        co_return;
    }
    // Every snapshot the database reset is queued for generation again, each with its own
    // transformation.
    for (db::ResetSnapshot& entry : *reset) send_generate_snapshot(self, asset, std::move(entry.transformation));
}

using SurveyAnswer = actor::Answer<db::SurveySnapshots::Reply>;

// What an unclean end left behind. Snapshots still waiting for their generation are rendered; the
// survey was sent before the workspace took any message, so a snapshot that a request creates is
// never rendered twice. Then the snapshot files that no snapshot named at the survey are listed,
// with the generator's temporary files, for the workspace to remove.
asio::awaitable<StraySnapshotFiles> pick_up_after_start(fs::path thumbnails, asio::awaitable<SurveyAnswer> survey_sent,
                                                        Workspace::Address self) {
    // If the survey fails, no snapshot is queued and no file is reported as stray, so nothing gets
    // removed.
    auto survey = from_db(co_await std::move(survey_sent));
    if (!survey) {
        HOLD_ERROR(kTarget, "Database error.", holdkit::log::display("err", survey.error()));
        co_return StraySnapshotFiles{};
    }
    for (db::ScheduledSnapshot& waiting : survey->scheduled) {
        send_generate_snapshot(self, std::move(waiting.asset), std::move(waiting.transformation));
    }
    ThumbnailFiles found = co_await list_thumbnail_files(std::move(thumbnails));
    // A file is stray only if its key was not among the snapshots stored at the survey; files
    // whose names match no rule were never listed.
    std::erase_if(found.snapshots, [&](const SnapshotFile& file) { return survey->stored.contains(file.key); });
    co_return StraySnapshotFiles{std::move(found.snapshots), std::move(found.temporaries)};
}

// A file already gone was removed with its snapshot meanwhile.
asio::awaitable<void> remove_stray_file(fs::path file, std::shared_ptr<std::uint64_t> removed) {
    // removed is shared by every concurrent deletion of one sweep and counts only the files this
    // sweep actually removed.
    auto gone = co_await remove_file(std::move(file));
    if (gone) {
        ++*removed;
    } else if (gone.error().kind() != holdkit::IoErrorKind::NotFound) {
        HOLD_ERROR(kTarget, "Can't delete snapshot due to error.", holdkit::log::display("err", gone.error()));
    }
}

// Only a generator that has ended left its file for good. This program's own generator renders into
// the folder while the sweep runs, and a killed program's generator finishes its last render before it
// sees its input close: a file whose writer still runs as the generator is still to be renamed into
// place. A file whose writer's id another process took meanwhile is removed.
asio::awaitable<void> remove_stray_temporary(GeneratorTemporary file, std::shared_ptr<std::uint64_t> removed) {
    // The writer is checked at sweep time, after the listing, so a writer that ended meanwhile
    // still lets its file be removed.
    if (generator::runs_as_generator(file.writer)) co_return;
    co_await remove_stray_file(std::move(file.path), std::move(removed));
}

// Runs as an atomic response: the database is read again and no request can store a snapshot before
// the deletions end, so a file written since the listing for a snapshot stored since is kept.
asio::awaitable<void> remove_stray_files(db::DbActor::Address database, StraySnapshotFiles strays) {
    // Temporaries are queued without asking the database, and the database is asked only when
    // snapshot files were listed.
    auto removed = std::make_shared<std::uint64_t>(0);
    std::vector<asio::awaitable<void>> deletions;
    for (GeneratorTemporary& file : strays.temporaries) {
        deletions.push_back(remove_stray_temporary(std::move(file), removed));
    }
    if (!strays.files.empty()) {
        db::SurveySnapshots message;
        auto survey = co_await ask_db(database, message);
        if (!survey) HOLD_ERROR(kTarget, "Database error.", holdkit::log::display("err", survey.error()));
        for (SnapshotFile& file : strays.files) {
            // A failed survey keeps every snapshot file, while temporaries are still removed. A
            // key stored since the listing is kept too.
            if (!survey || survey->stored.contains(file.key)) continue;
            deletions.push_back(remove_stray_file(std::move(file.path), removed));
        }
    }
    co_await run_all(std::move(deletions));
    // The count includes removed temporaries, and files already gone are not counted.
    HOLD_INFO(kTarget, "Removed stray snapshot files.", holdkit::log::value("count", *removed));
}

// Each status is sent separately to every subscriber, in list order.
void broadcast_notifications(registry::Subscription& subscription, const Statuses& statuses) {
    for (const ReferenceStatus& status : statuses) subscription.notify_subscribers(status);
}

}  // namespace

// Builds the workspace's folders and actors in order; the first failure is returned and the later
// steps do not run.
holdkit::Result<Workspace, WorkspaceError> Workspace::create(asio::io_context& io, const fs::path& show,
                                                             const WorkspaceFolders& folders,
                                                             actor::WeakRecipient<monitor::MediaPathChanged> self) {
    auto canonical_show = canonical_show_path(show);
    if (!canonical_show) return holdkit::Err{std::move(canonical_show).error()};
    const fs::path canonical = std::move(*canonical_show);
    std::error_code ec;
    const fs::path media = canonical / "Media";
    // create_directories also makes a missing show-level parent; an existing Media folder is not
    // an error.
    fs::create_directories(media, ec);
    if (ec) return holdkit::Err{WorkspaceError(workspace_error::MediaFolder{holdkit::IoError::from_error_code(ec)})};
    // The name is computed with the default Posix form, and a root path has no last component, so
    // it gets no name.
    std::optional<std::string> meta_name = meta_folder_name(canonical.native());
    if (!meta_name) return holdkit::Err{WorkspaceError(workspace_error::InvalidPath{canonical})};
    // A roaming folder given in folders takes precedence over the platform's.
    std::optional<fs::path> roaming = folders.roaming ? folders.roaming : holdkit::platform::roaming_data_dir();
    if (!roaming) return holdkit::Err{WorkspaceError(workspace_error::ConfigDir{})};
    const fs::path meta = *roaming / "Halcyforge/Quorvane" / "Workspaces" / *meta_name;
    fs::create_directories(meta, ec);
    if (ec) return holdkit::Err{WorkspaceError(workspace_error::MetaFolder{holdkit::IoError::from_error_code(ec)})};

    Workspace workspace;
    workspace.show_ = canonical;
    // Only the path is set here; run_add creates this folder before its first use.
    workspace.thumbnails_ = meta / "Thumbnails";
    auto database = db::DbActor::start(io, meta / "Database");
    if (!database) return holdkit::Err{WorkspaceError(workspace_error::Database{std::move(database).error()})};
    workspace.database_ = std::move(*database);
    // The monitor watches Media/Assets and reports changes to the workspace through the weak
    // recipient it was given.
    auto monitor = monitor::MonitorActor::start(io, media / "Assets", std::move(self), folders.watch_timing);
    if (!monitor) return holdkit::Err{WorkspaceError(workspace_error::Watcher{std::move(monitor).error()})};
    workspace.monitor_ = std::move(*monitor);
    return workspace;
}

holdkit::Result<Workspace::Address, WorkspaceError> Workspace::start(asio::io_context& io, const fs::path& show,
                                                                     const WorkspaceFolders& folders) {
    // Prepared before the workspace exists, so create can give the monitor a weak recipient for
    // this actor before it runs; at most 16 messages wait in its mailbox.
    actor::Prepared<Workspace> prepared(io, actor::SpawnOptions{.mailbox_bound = 16});
    auto workspace = create(io, show, folders, prepared.weak_recipient<monitor::MediaPathChanged>());
    if (!workspace) return holdkit::Err{std::move(workspace).error()};
    return std::move(prepared).start(std::move(*workspace));
}

// Asks for the survey and hands it to a spawned pick-up task, which sends its stray files back as
// a StraySnapshotFiles message.
void Workspace::started(actor::Context<Workspace>& ctx) {
    // Sent here, ahead of every request's database message.
    auto survey_sent = database_.ask(db::SurveySnapshots{});
    ctx.spawn(pick_up_after_start(thumbnails_, std::move(survey_sent), ctx.address()));
}

asio::awaitable<void> Workspace::handle(StraySnapshotFiles strays, actor::Context<Workspace>&) {
    co_await remove_stray_files(database_, std::move(strays));
}

// Any kind other than Subscribe removes the recipient.
void Workspace::handle(registry::SubscriptionChange change, actor::Context<Workspace>&) {
    if (change.kind == registry::SubscriptionChange::Kind::Subscribe) {
        subscription_.subscribe(change.recipient);
    } else {
        subscription_.remove_subscriber(change.recipient);
    }
}

// Runs one request. A failure goes back to the caller and nothing is broadcast; on success any
// statuses go to subscribers and the reply carries no value.
asio::awaitable<WorkspaceRequest::Reply> Workspace::handle(WorkspaceRequest request, actor::Context<Workspace>& ctx) {
    Workspace::Address self = ctx.address();
    auto outcome = co_await run_workspace_request(thumbnails_, database_, std::move(self), std::move(request));
    if (!outcome) co_return holdkit::Err{std::move(outcome).error()};
    if (*outcome) broadcast_notifications(subscription_, **outcome);
    co_return holdkit::Result<void, WorkspaceError>{};
}

asio::awaitable<FetchReferences::Reply> Workspace::handle(FetchReferences, actor::Context<Workspace>&) {
    co_return co_await fetch_db_summary(database_);
}

// The database's count and errors pass straight through ask_db.
asio::awaitable<CountReferences::Reply> Workspace::handle(CountReferences, actor::Context<Workspace>&) {
    db::CountReferences message;
    co_return co_await ask_db(database_, message);
}

// Fixes the output path from the request before spawning. The generator's address is looked up in
// the registry on every request.
void Workspace::handle(GenerateSnapshot request, actor::Context<Workspace>& ctx) {
    fs::path output = snapshot_path(thumbnails_, request.asset, request.transformation);
    generator::GeneratorActor::Address generator = ctx.registry().get<generator::GeneratorActor>();
    ctx.spawn(request_snapshot_generation(std::move(generator), std::move(request.asset),
                                          std::move(request.transformation), std::move(output)));
}

// An empty result means storing failed and was already logged, so nothing is broadcast.
asio::awaitable<void> Workspace::handle(SnapshotGenerated result, actor::Context<Workspace>& ctx) {
    Workspace::Address self = ctx.address();
    auto statuses = co_await record_generation_result(thumbnails_, database_, std::move(self), std::move(result));
    if (statuses) broadcast_notifications(subscription_, *statuses);
}

// The media path check queues generation through this workspace's own address.
asio::awaitable<void> Workspace::handle(monitor::MediaPathChanged change, actor::Context<Workspace>& ctx) {
    Workspace::Address self = ctx.address();
    co_await check_media_path(database_, std::move(self), std::move(change.path));
}

}  // namespace mediahold::workspace
