/*
 * Tests the Workspace actor end to end with the scripted generator: creation of its folders and
 * database, the Add, Duplicate, Remove and Apply requests, generation retries and broadcasts,
 * media changes, and the stray-file sweep at start. Each test starts a workspace on the fixture's
 * show folder with the fixture's inbox subscribed, sends requests through the fixture's helpers
 * and waits for status counts. The generator's journal shows which files were rendered and in what
 * order. StoredWorkspaceTest first opens the workspace's database directly to build what an
 * interrupted run leaves, then closes it so the workspace can open it. Several tests rely on the
 * generator handling requests in order, so a later render's status shows the earlier ones were
 * handled.
 */
#include "workspace_fixture.hpp"

#include "../generator/running_generator.hpp"

#include "db/models/model.hpp"
#include "db/service.hpp"
#include "holdkit/generator_temporary.hpp"
#include "holdkit/logging/capture.hpp"
#include "workspace/meta_folder.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace mediahold::workspace::testing {
namespace {

using holdkit::log::CaptureSink;
using holdkit::log::Level;

// Fixed ids; statuses are matched against their to_string form.
const holdkit::Uuid kR1 = uuid("b1000000-0000-4000-8000-000000000001");
const holdkit::Uuid kR2 = uuid("b2000000-0000-4000-8000-000000000002");
const holdkit::Uuid kR3 = uuid("b3000000-0000-4000-8000-000000000003");

// Where the workspace keeps its meta folder: under roaming, named by meta_folder_name of the
// canonical show path. The name is dereferenced unchecked, and only a root has none.
fs::path meta_folder_of(const fs::path& roaming, const fs::path& show) {
    const fs::path canonical = fs::canonical(show);
    return roaming / "Halcyforge/Quorvane" / "Workspaces" / *meta_folder_name(canonical.native());
}

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    // Directories and symlinks are listed too; the set ignores listing order.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// How many statuses had come when the reply reached the asker; none when the request failed.
asio::awaitable<std::optional<std::size_t>> statuses_at_reply(Workspace::Address ws, WorkspaceRequest request,
                                                              std::shared_ptr<std::vector<ReferenceStatus>> statuses) {
    // The ask completes when the reply arrives. Reading the size right after it counts the
    // statuses the inbox handled first; both run on one loop.
    auto answer = co_await ws.ask(std::move(request));
    const std::size_t seen = statuses->size();
    if (!answer) {
        ADD_FAILURE() << answer.error().display();
        co_return std::nullopt;
    }
    // The outer layer is a communication failure, the inner one the workspace's own error.
    if (!*answer) {
        ADD_FAILURE() << answer->error().display();
        co_return std::nullopt;
    }
    co_return seen;
}

// ---- creation ----

TEST_F(WorkspaceTest, StartCreatesTheMediaAndMetaFoldersButNoThumbnails) {
    Workspace::Address ws = start_workspace();
    const fs::path meta = meta_folder_of(roaming(), show());
    EXPECT_TRUE(fs::is_directory(show() / "Media"));
    EXPECT_TRUE(fs::is_directory(meta));
    EXPECT_TRUE(fs::is_directory(meta / "Database"));
    // Thumbnails is made by the first Add, not at start.
    EXPECT_FALSE(fs::exists(meta / "Thumbnails"));
    auto all = fetch(ws);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_TRUE(all->empty());
}

TEST_F(WorkspaceTest, CreationFailuresNameTheirStep) {
    auto missing = Workspace::start(io, dir.path() / "nowhere", folders());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "Path (" + (dir.path() / "nowhere").string() + ") error: No such file or directory (os error 2)");
    EXPECT_TRUE(missing.error().debug().starts_with("CanonicalizePath(\"" + (dir.path() / "nowhere").string() + "\", Os {"))
        << missing.error().debug();
    // Canonicalization fails before anything is made, so not even the roaming folder exists.
    EXPECT_FALSE(fs::exists(roaming()));

    // Without Media/Assets the watch fails, after the folders and the database were made.
    const fs::path bare = dir.path() / "bare";
    fs::create_directories(bare);
    auto unwatched = Workspace::start(io, bare, folders());
    ASSERT_FALSE(unwatched);
    EXPECT_NE(unwatched.error().get_if<workspace_error::Watcher>(), nullptr) << unwatched.error().debug();
    EXPECT_TRUE(unwatched.error().display().starts_with("File System Watcher error: "));
    // The folders and database made before the watcher failed are left in place.
    EXPECT_TRUE(fs::is_directory(bare / "Media"));
    EXPECT_TRUE(fs::is_directory(meta_folder_of(roaming(), bare) / "Database"));
}

TEST_F(WorkspaceTest, ASecondStartOfARunningFolderFailsAtTheDatabaseAndLeavesTheFirstAlone) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.mp4"), kR1));
    // "." and ".." resolve to the show folder, so this start reaches the database the first
    // workspace holds open.
    auto second = Workspace::start(io, show() / "." / "Media" / "..", folders());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().get_if<workspace_error::Database>(), nullptr) << second.error().debug();
    EXPECT_TRUE(second.error().display().starts_with("Database error: "));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    // The first workspace is unaffected and still holds its reference.
    EXPECT_EQ(all->size(), 1u);
}

// ---- requests ----

TEST_F(WorkspaceTest, AddOfANewUrlBroadcastsNothingThenOneReadyStatus) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    auto seen = actor::testing::run_task(io, statuses_at_reply(ws, {WorkspaceRequest::Add{url, kR1}}, statuses));
    // 0: Add replies before the render finishes, so no status has arrived yet.
    EXPECT_EQ(seen, std::optional<std::size_t>(0));
    ASSERT_TRUE(wait_statuses(1));
    const ReferenceStatus& ready = statuses->front();
    EXPECT_EQ(ready.uuid, kR1.to_string());
    ASSERT_TRUE(is_ready(ready));
    const fs::path file = snapshot_path_of(ready);
    EXPECT_EQ(file.parent_path(), meta_folder_of(roaming(), show()) / "Thumbnails");
    EXPECT_TRUE(file.filename().string().ends_with("-00000000-0000-0000-0000-000000000000.jpg"));
    EXPECT_TRUE(fs::is_regular_file(file));
    // One render request for the url.
    EXPECT_EQ(journal_inputs(), std::vector<std::string>{url});
}

TEST_F(WorkspaceTest, ASecondAddOnAReadyAssetAnnouncesOneStatusAndRendersNothing) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1}));
    // Announced before the reply: it is there when the reply is.
    auto seen = actor::testing::run_task(io, statuses_at_reply(ws, {WorkspaceRequest::Add{url, kR2}}, statuses));
    // 2: kR1's earlier status plus kR2's, which is announced before the reply because the asset is
    // already ready.
    EXPECT_EQ(seen, std::optional<std::size_t>(2));
    ASSERT_TRUE(wait_statuses(2));
    EXPECT_EQ((*statuses)[1].uuid, kR2.to_string());
    EXPECT_TRUE(is_ready((*statuses)[1]));
    // A later render of another file passes the generator after anything the add might have sent.
    ASSERT_TRUE(add(ws, media("other.mp4"), kR3));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_EQ(statuses->size(), 3u);
    // The journal lists clip.mp4 once, so the second Add sent nothing to the generator.
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{url, media("other.mp4")}));
}

TEST_F(WorkspaceTest, AddWithAnExistingUuidFailsAndKeepsTheThumbnailsFolder) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.mp4"), kR1));
    auto again = add(ws, media("other.mp4"), kR1);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().display().starts_with("Database error: Reference with the specified ID already exists"))
        << again.error().display();
    // The folder the first Add made is kept after the failing Add.
    EXPECT_TRUE(fs::is_directory(meta_folder_of(roaming(), show()) / "Thumbnails"));
}

TEST_F(WorkspaceTest, AThumbnailsFolderThatCannotBeMadeFailsTheAddBeforeAnythingIsStored) {
    Workspace::Address ws = start_workspace();
    // A file where the folder belongs.
    std::ofstream(meta_folder_of(roaming(), show()) / "Thumbnails") << "in the way";
    auto added = add(ws, media("clip.mp4"), kR1);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().get_if<workspace_error::MetaFolder>(), nullptr) << added.error().debug();
    EXPECT_EQ(added.error().display(), "Meta folder does not exist and can't be created: Not a directory (os error 20)");
    // Nothing stored, and the workspace still serves.
    auto all = fetch(ws);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_TRUE(all->empty());
    // No reference stored and no render requested: the failure comes first.
    EXPECT_TRUE(journal_inputs().empty());
}

TEST_F(WorkspaceTest, DuplicateSharesTheSourceStateWithoutBroadcast) {
    Workspace::Address ws = start_workspace();
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, media("clip.mp4"), {kR1}));
    ASSERT_TRUE(request(ws, WorkspaceRequest{WorkspaceRequest::Duplicate{kR1, kR2}}));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    auto second = std::find_if(all->begin(), all->end(), [](const auto& s) { return s.uuid == kR2.to_string(); });
    ASSERT_NE(second, all->end());
    // kR2 gets the same state as kR1's ready status.
    EXPECT_EQ(second->state, statuses->front().state);
    // Still one status: Duplicate broadcasts nothing.
    EXPECT_EQ(statuses->size(), 1u);

    // kR3 does not exist, so the copy fails in the database.
    auto missing = request(ws, WorkspaceRequest{WorkspaceRequest::Duplicate{kR3, kR3}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().get_if<workspace_error::Database>(), nullptr);
}

TEST_F(WorkspaceTest, RemoveOfUnknownUuidsSucceedsSilently) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(remove(ws, {kR1, kR2}, false));
    ASSERT_TRUE(add(ws, media("other.mp4"), kR3));
    ASSERT_TRUE(wait_statuses(1));
    // The first status is kR3's, so removing unknown ids announced nothing.
    EXPECT_EQ(statuses->front().uuid, kR3.to_string());
}

TEST_F(WorkspaceTest, PurgeRemovesEveryReferenceOfTheAssetAndItsFileBeforeTheReply) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    // Both references share one asset, so they share one default snapshot file.
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1, kR2}));
    const fs::path file = snapshot_path_of(statuses->front());
    ASSERT_TRUE(fs::exists(file));

    auto seen = actor::testing::run_task(
        io, statuses_at_reply(ws, {WorkspaceRequest::Remove{{kR1}, true}}, statuses));
    // 4: two ready statuses plus two removed ones. Purging one id removes both of the asset's
    // references, announced before the reply.
    EXPECT_EQ(seen, std::optional<std::size_t>(4));
    // The shared file is already deleted when the reply arrives.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(wait_statuses(4));
    std::vector<std::string> removed;
    // The order of the two removed statuses is not fixed, so they are sorted before comparing.
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_TRUE(is_removed((*statuses)[i]));
        removed.push_back((*statuses)[i].uuid);
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{kR1.to_string(), kR2.to_string()}));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
}

TEST_F(WorkspaceTest, RemovingOneOfTwoSharersKeepsTheFile) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1, kR2}));
    ASSERT_TRUE(remove(ws, {kR1}, false));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_TRUE(is_removed((*statuses)[2]));
    // Without purge only kR1 goes, and kR2 still uses the file.
    EXPECT_TRUE(fs::exists(snapshot_path_of(statuses->front())));
}

TEST_F(WorkspaceTest, ASnapshotFileAlreadyMissingOnRemoveIsLoggedAndTheRemoveSucceeds) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, media("clip.mp4"), {kR1}));
    fs::remove(snapshot_path_of(statuses->front()));
    ASSERT_TRUE(remove(ws, {kR1}, false));
    // The failed delete is logged at error level, but the remove still succeeds.
    auto logged = logs.find("Can't delete snapshot due to error.", Level::Error);
    ASSERT_TRUE(logged) << logs.dump();
    EXPECT_EQ(logged->target, "mediahold::workspace::workspace");
    EXPECT_EQ(logged->field("err"), "No such file or directory (os error 2)");
    ASSERT_TRUE(wait_statuses(2));
    // The removed status is still announced.
    EXPECT_TRUE(is_removed((*statuses)[1]));
}

TEST_F(WorkspaceTest, ApplyDeletesTheOldDefaultSnapshotBeforeTheReplyAndRendersAfterIt) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1}));
    const fs::path old_file = snapshot_path_of(statuses->front());
    ASSERT_TRUE(fs::exists(old_file));

    ASSERT_TRUE(apply(ws, kR1, 90));
    // The old default snapshot's file is deleted before Apply replies.
    EXPECT_FALSE(fs::exists(old_file));
    ASSERT_TRUE(logs.find("Sending snapshot generation request", Level::Debug));
    auto deleting = logs.find("Deleting old snapshot", Level::Debug);
    ASSERT_TRUE(deleting);
    // The deleted snapshot is the default one, and the log names its transformation id.
    EXPECT_EQ(deleting->field("transformation_id"), "00000000-0000-0000-0000-000000000000");

    ASSERT_TRUE(wait_statuses(2));
    ASSERT_TRUE(is_ready((*statuses)[1]));
    const fs::path new_file = snapshot_path_of((*statuses)[1]);
    // The transformed snapshot gets its own file, without the default suffix.
    EXPECT_NE(new_file, old_file);
    EXPECT_FALSE(new_file.filename().string().ends_with("-00000000-0000-0000-0000-000000000000.jpg"));
    EXPECT_TRUE(fs::exists(new_file));
    // Two renders of the same url: the default one, then the transformed one.
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{url, url}));
}

TEST_F(WorkspaceTest, ApplyToAMissingReferenceFails) {
    Workspace::Address ws = start_workspace();
    auto applied = apply(ws, kR1, 90);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().get_if<workspace_error::Database>(), nullptr);
}

// ---- generation ----

TEST_F(WorkspaceTest, AnAlwaysFailingFileIsTriedFourTimesAndAnnouncedEachTime) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.error.mp4");
    ASSERT_TRUE(add(ws, url, kR1));
    // Each of the four attempts broadcasts an error status.
    ASSERT_TRUE(wait_statuses(4));
    for (const auto& s : *statuses) EXPECT_TRUE(is_error(s));
    EXPECT_EQ(logs.count("Generator failed with an error."), 4u);
    // A fifth attempt would have been posted before this add and reached the generator first.
    const std::string other = media("other.mp4");
    ASSERT_TRUE(add(ws, other, kR2));
    ASSERT_TRUE(wait_statuses(5));
    EXPECT_EQ(statuses->size(), 5u);
    EXPECT_EQ((*statuses)[4].uuid, kR2.to_string());
    // No fifth attempt: the other file's render follows the four directly.
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{url, url, url, url, other}));
}

TEST_F(WorkspaceTest, AFileThatFailsTwiceThenRendersIsAnnouncedThreeTimes) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.fail2.mp4"), kR1));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_TRUE(is_error((*statuses)[0]));
    EXPECT_TRUE(is_error((*statuses)[1]));
    // Two error statuses, then the ready one from the third attempt.
    EXPECT_TRUE(is_ready((*statuses)[2]));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    // The stored state is the final ready one.
    EXPECT_TRUE(is_ready(all->front()));
}

TEST_F(WorkspaceTest, ARemoveDuringASlowRenderMakesTheStoreFailAndDeletesTheWrittenFile) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    // The slow file blocks the generator until the gate file exists.
    ASSERT_TRUE(add(ws, media("clip.slow.mp4"), kR1));
    // Waits until the generator has actually received the render.
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return journal_inputs().size() == 1; }));
    // Removed while the render is still in flight.
    ASSERT_TRUE(remove(ws, {kR1}, false));
    ASSERT_TRUE(wait_statuses(1));
    EXPECT_TRUE(is_removed(statuses->front()));
    open_gate();
    // Once the gate opens the render finishes, but storing it finds the snapshot gone and logs
    // "Snapshot missing".
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return logs.find("Database error.", Level::Error).has_value(); },
                                          actor::testing::kLimit));
    auto logged = logs.find("Database error.", Level::Error);
    EXPECT_TRUE(logged->field("err")->starts_with("Database error: Snapshot missing")) << *logged->field("err");
    // Nothing further is announced, and the file the generator wrote is gone with its snapshot.
    ASSERT_TRUE(add(ws, media("other.mp4"), kR2));
    ASSERT_TRUE(wait_statuses(2));
    EXPECT_EQ((*statuses)[1].uuid, kR2.to_string());
    // Only other.mp4's file remains, so the file written for the removed snapshot was deleted.
    EXPECT_EQ(files_in(meta_folder_of(roaming(), show()) / "Thumbnails"),
              std::set<std::string>{fs::path(snapshot_path_of((*statuses)[1])).filename().string()});
}

TEST_F(WorkspaceTest, ApplyThenRemoveDuringARenderLeavesOnlyTheFilesOfReadySnapshots) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.slow.mp4"), kR1));
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return journal_inputs().size() == 1; }));
    // Both find no file to delete: the default snapshot is still rendering, the transformed one
    // is not even started.
    auto applied = ws.ask(WorkspaceRequest{WorkspaceRequest::Apply{kR1, helper::snapshot::Transformation{}}});
    auto removed = ws.ask(WorkspaceRequest{WorkspaceRequest::Remove{{kR1}, false}});
    for (auto* sent : {&applied, &removed}) {
        auto answer = actor::testing::run_task(io, std::move(*sent));
        ASSERT_TRUE(answer && *answer);
    }
    // Neither request finds a file to delete, and each logs an error instead of failing.
    ASSERT_TRUE(logs.find("Can't delete snapshot after transformation application due to error.", Level::Error));
    ASSERT_TRUE(logs.find("Can't delete snapshot due to error.", Level::Error));
    // Queued before the gate opens, so its render runs after both slow ones.
    ASSERT_TRUE(add(ws, media("other.mp4"), kR2));
    open_gate();
    // The ready status of the last render comes after both slow results were handled.
    ASSERT_TRUE(wait_statuses(2));
    EXPECT_TRUE(is_removed((*statuses)[0]));
    ASSERT_TRUE(is_ready((*statuses)[1]));
    // Three renders: the slow default, the transformed one from Apply, and other.mp4.
    EXPECT_EQ(journal_inputs().size(), 3u);
    // Both slow results find their snapshot removed, giving two database errors.
    EXPECT_EQ(logs.count("Database error."), 2u);
    // Only the ready snapshot's file is left.
    EXPECT_EQ(files_in(meta_folder_of(roaming(), show()) / "Thumbnails"),
              std::set<std::string>{fs::path(snapshot_path_of((*statuses)[1])).filename().string()});
}

TEST_F(WorkspaceTest, AChangedMediaFileRendersEachOfItsSnapshotsAgain) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1, kR2, kR3}));
    ASSERT_TRUE(apply(ws, kR2, 90));
    ASSERT_TRUE(apply(ws, kR3, 180));
    // 5 = three add statuses plus one per Apply. Three renders: one default snapshot shared by all
    // three references, plus two transformed ones.
    ASSERT_TRUE(wait_statuses(5));
    ASSERT_EQ(journal_inputs().size(), 3u);

    // Appending changes the file, and the watcher reports it after its debounce.
    std::ofstream(url, std::ios::app) << "changed";
    // Three more statuses, one per distinct snapshot, each rendered again: 3 + 3 = 6 journal
    // lines.
    ASSERT_TRUE(wait_statuses(8));
    EXPECT_EQ(journal_inputs().size(), 6u);
    std::vector<std::string> announced;
    for (std::size_t i = 5; i < 8; ++i) {
        EXPECT_TRUE(is_ready((*statuses)[i]));
        announced.push_back((*statuses)[i].uuid);
    }
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, (std::vector<std::string>{kR1.to_string(), kR2.to_string(), kR3.to_string()}));
}

TEST_F(WorkspaceTest, AChangeOfAnUnknownFileOrAFolderDoesNothing) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    // An existing but unreferenced file, the assets folder itself, and a file that does not exist.
    ASSERT_TRUE(ws.tell(monitor::MediaPathChanged{media("stranger.mp4")}));
    ASSERT_TRUE(ws.tell(monitor::MediaPathChanged{assets()}));
    ASSERT_TRUE(ws.tell(monitor::MediaPathChanged{assets() / "gone.mp4"}));
    // Handled after the three changes, because the mailbox is handled in order.
    auto all = fetch(ws);  // handled after the three changes
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(journal_inputs().empty());
    // None of the three reaches a database error.
    EXPECT_EQ(logs.count("Database error."), 0u);
}

// ---- start over what an unclean end left ----

// A workspace's database filled before the workspace starts, as one stopped mid-queue leaves it.
class StoredWorkspaceTest : public WorkspaceTest {
protected:
    // The database is opened before any workspace, so its contents are in place when the workspace
    // starts.
    void SetUp() override {
        WorkspaceTest::SetUp();
        fs::create_directories(meta_folder_of(roaming(), show()));
        auto gateway = db::DbGateway::open_database(meta_folder_of(roaming(), show()) / "Database");
        ASSERT_TRUE(gateway) << gateway.error().display();
        service.emplace(std::move(*gateway));
    }
    // Closes the database for the workspace to open.
    Workspace::Address start_stored_workspace() {
        // The workspace cannot open a database this process still holds, as the second-start test
        // shows.
        service.reset();
        return start_workspace();
    }
    db::AddedReference add_stored(const holdkit::Uuid& reference, const std::string& url) {
        auto added = service->add_reference(reference, url);
        EXPECT_TRUE(added) << added.error().display();
        // Dereferenced after a non-fatal check, so a failed add must not reach here.
        return std::move(*added);
    }
    // Marks the reference's default snapshot ready and writes its file; the file's name.
    std::string finish_stored(const db::AddedReference& added) {
        // Named after the snapshot key, so the sweep at start counts it as a stored snapshot's
        // file.
        const fs::path file = thumbnails() / (added.snapshot.key().display() + ".jpg");
        fs::create_directories(thumbnails());
        std::ofstream(file) << "jpeg";
        auto stored = service->handle_store_generated(added.asset, file.string(), std::nullopt);
        EXPECT_TRUE(stored) << stored.error().display();
        return file.filename().string();
    }
    fs::path thumbnails() const { return meta_folder_of(roaming(), show()) / "Thumbnails"; }

    std::optional<db::DbService> service;
};

TEST_F(StoredWorkspaceTest, AStartRendersEverySnapshotLeftScheduled) {
    add_stored(kR1, media("clip.mp4"));
    add_stored(kR2, media("other.mp4"));
    helper::snapshot::Transformation rotated;
    rotated.rotation = 90;
    // kR2 gains a transformed snapshot, also left scheduled.
    ASSERT_TRUE(service->apply_transformation(kR2, rotated));
    // Ready already: rendering it again would fail and be announced.
    finish_stored(add_stored(kR3, media("clip.error.mp4")));

    Workspace::Address ws = start_stored_workspace();
    // Two statuses, for kR1 and kR2; kR3 was ready and is not rendered again.
    ASSERT_TRUE(wait_statuses(2));
    std::set<std::string> announced;
    for (const auto& status : *statuses) {
        EXPECT_TRUE(is_ready(status));
        EXPECT_TRUE(fs::is_regular_file(snapshot_path_of(status)));
        announced.insert(status.uuid);
    }
    EXPECT_EQ(announced, (std::set<std::string>{kR1.to_string(), kR2.to_string()}));
    // A render of another file passes the generator after anything the start might have sent.
    const holdkit::Uuid r4 = uuid("b4000000-0000-4000-8000-000000000004");
    ASSERT_TRUE(add(ws, media("stranger.mp4"), r4));
    ASSERT_TRUE(wait_statuses(3));
    // Only r4's status follows, so the start rendered nothing else.
    EXPECT_EQ(statuses->size(), 3u);
    std::vector<std::string> rendered = journal_inputs();
    std::sort(rendered.begin(), rendered.end());
    // Sorted because the start's render order is not fixed; clip.error.mp4 is absent.
    EXPECT_EQ(rendered, (std::vector<std::string>{media("clip.mp4"), media("other.mp4"), media("stranger.mp4")}));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    // All four references end ready, kR3 from before the start.
    ASSERT_EQ(all->size(), 4u);
    for (const auto& status : *all) EXPECT_TRUE(is_ready(status)) << status.uuid;
}

TEST_F(StoredWorkspaceTest, AStartRemovesTheSnapshotFilesThatNoStoredSnapshotNames) {
    CaptureSink logs;
    // No process has this id (pid_max is far below it): a generator that has ended.
    constexpr pid_t kEnded = std::numeric_limits<pid_t>::max();
    const std::string ended = std::to_string(kEnded);
    const std::string ready = finish_stored(add_stored(kR1, media("clip.mp4")));
    const db::AddedReference waiting = add_stored(kR2, media("other.mp4"));
    const std::string asset = waiting.asset.key.to_string();
    const std::string stray_default = "c0000000-0000-4000-8000-00000000000c-00000000-0000-0000-0000-000000000000.jpg";
    const std::string stray_transformed = asset + "-d0000000-0000-4000-8000-00000000000d.jpg";
    holdkit::testing::TempDir elsewhere;
    // A live generator process, so its temporary file must be kept.
    const mediahold::testing::RunningGenerator generator(elsewhere.path());
    struct Case {
        std::string name;
        bool kept;
    };
    // Removed: the stray default and transformed names, which no stored snapshot names, and
    // temporary files whose writer has ended. Kept: the ready file, names differing in case or
    // extension or missing a part, and temporary-name variants that differ from
    // generator_temporary_name's form.
    const std::vector<Case> cases = {
        {ready, true},
        {stray_default, false},
        {stray_transformed, false},
        {"C0000000-0000-4000-8000-00000000000C-00000000-0000-0000-0000-000000000000.jpg", true},
        {"c0000000-0000-4000-8000-00000000000c-00000000-0000-0000-0000-000000000000.jpeg", true},
        {"c0000000-0000-4000-8000-00000000000c.jpg", true},
        {"notes.txt", true},
        // The temporary files of the media generator: removed once their writer has ended, also
        // where its id names another program now (this test, the first process).
        {holdkit::generator_temporary_name(kEnded, 0), false},
        {holdkit::generator_temporary_name(kEnded, std::numeric_limits<unsigned>::max()), false},
        {holdkit::generator_temporary_name(generator.pid(), 1), true},
        {holdkit::generator_temporary_name(::getpid(), 11), false},
        {holdkit::generator_temporary_name(1, 12), false},
        {"stillwright-" + ended + "-2.tmp", true},
        {".stillwright-" + ended + "-3.TMP", true},
        {".stillwright-" + ended + "-4.tmp.jpg", true},
        {".stillwright-0" + ended + "-5.tmp", true},
        {".stillwright-" + ended + "-06.tmp", true},
        {".stillwright-+" + ended + "-7.tmp", true},
        {".stillwright--" + ended + "-8.tmp", true},
        {".stillwright-" + ended + ".tmp", true},
        {".stillwright-2147483648-9.tmp", true},
        {".stillwright-" + ended + "-4294967296.tmp", true},
    };
    for (const Case& c : cases) std::ofstream(thumbnails() / c.name) << "file";
    // A link with a temporary file's name is not the generator's, nor what it leads to.
    const std::string link = holdkit::generator_temporary_name(kEnded, 10);
    // A symlink with a temporary file's name survives, and so does its target.
    fs::create_symlink("notes.txt", thumbnails() / link);
    // A folder with a snapshot's name is no snapshot file.
    const std::string folder = "e0000000-0000-4000-8000-00000000000e-00000000-0000-0000-0000-000000000000.jpg";
    fs::create_directories(thumbnails() / folder);

    Workspace::Address ws = start_stored_workspace();
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return logs.count("Removed stray snapshot files.") > 0; }));
    auto swept = logs.find("Removed stray snapshot files.", Level::Info);
    EXPECT_EQ(swept->target, "mediahold::workspace::workspace");
    // 6 = the two stray snapshot names, the two kEnded temporaries, and those of getpid() and pid
    // 1.
    EXPECT_EQ(swept->field("count"), "6");
    ASSERT_TRUE(wait_statuses(1));
    // kR2's default snapshot, left scheduled, is rendered after the sweep.
    ASSERT_TRUE(is_ready(statuses->front()));
    // The new render's file, the folder and the link join the names marked kept.
    std::set<std::string> expected = {fs::path(snapshot_path_of(statuses->front())).filename().string(), folder,
                                      link};
    for (const Case& c : cases) {
        if (c.kept) expected.insert(c.name);
    }
    EXPECT_EQ(files_in(thumbnails()), expected);
    // The sweep runs once per start.
    EXPECT_EQ(logs.count("Removed stray snapshot files."), 1u);
}

TEST_F(WorkspaceTest, AStartOverNothingRemovesNothing) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return logs.count("Removed stray snapshot files.") > 0; }));
    // The sweep still reports, with count 0, when there is no Thumbnails folder.
    EXPECT_EQ(logs.find("Removed stray snapshot files.", Level::Info)->field("count"), "0");
    // Nor does the sweep create the folder.
    EXPECT_FALSE(fs::exists(meta_folder_of(roaming(), show()) / "Thumbnails"));
    EXPECT_TRUE(journal_inputs().empty());
}

TEST_F(WorkspaceTest, AskingAWorkspaceThatIsGoneIsACommunicationError) {
    // A default address has no mailbox, so every ask fails as a communication error.
    Workspace::Address empty;
    auto answer = fetch(empty);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Actor communication error: Mailbox has closed");
    EXPECT_EQ(answer.error().debug(), "Communication(MailboxError(Mailbox has closed))");
}

}  // namespace
}  // namespace mediahold::workspace::testing
