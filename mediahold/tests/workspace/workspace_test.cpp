#include "workspace_fixture.hpp"

#include "db/models/model.hpp"
#include "holdkit/logging/capture.hpp"
#include "workspace/meta_folder.hpp"

#include <algorithm>

namespace mediahold::workspace::testing {
namespace {

using holdkit::log::CaptureSink;
using holdkit::log::Level;

const holdkit::Uuid kR1 = uuid("b1000000-0000-4000-8000-000000000001");
const holdkit::Uuid kR2 = uuid("b2000000-0000-4000-8000-000000000002");
const holdkit::Uuid kR3 = uuid("b3000000-0000-4000-8000-000000000003");

fs::path meta_folder_of(const fs::path& roaming, const fs::path& show) {
    const fs::path canonical = fs::canonical(show);
    return roaming / "Halcyforge/Quorvane" / "Workspaces" / *meta_folder_name(canonical.native());
}

// How many statuses had come when the reply reached the asker; none when the request failed.
asio::awaitable<std::optional<std::size_t>> statuses_at_reply(Workspace::Address ws, WorkspaceRequest request,
                                                              std::shared_ptr<std::vector<ReferenceStatus>> statuses) {
    auto answer = co_await ws.ask(std::move(request));
    const std::size_t seen = statuses->size();
    if (!answer) {
        ADD_FAILURE() << answer.error().display();
        co_return std::nullopt;
    }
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
    EXPECT_FALSE(fs::exists(roaming()));

    // Without Media/Assets the watch fails, after the folders and the database were made.
    const fs::path bare = dir.path() / "bare";
    fs::create_directories(bare);
    auto unwatched = Workspace::start(io, bare, folders());
    ASSERT_FALSE(unwatched);
    EXPECT_NE(unwatched.error().get_if<workspace_error::Watcher>(), nullptr) << unwatched.error().debug();
    EXPECT_TRUE(unwatched.error().display().starts_with("File System Watcher error: "));
    EXPECT_TRUE(fs::is_directory(bare / "Media"));
    EXPECT_TRUE(fs::is_directory(meta_folder_of(roaming(), bare) / "Database"));
}

TEST_F(WorkspaceTest, ASecondStartOfARunningFolderFailsAtTheDatabaseAndLeavesTheFirstAlone) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.mp4"), kR1));
    auto second = Workspace::start(io, show() / "." / "Media" / "..", folders());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().get_if<workspace_error::Database>(), nullptr) << second.error().debug();
    EXPECT_TRUE(second.error().display().starts_with("Database error: "));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}

// ---- requests ----

TEST_F(WorkspaceTest, AddOfANewUrlBroadcastsNothingThenOneReadyStatus) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    auto seen = actor::testing::run_task(io, statuses_at_reply(ws, {WorkspaceRequest::Add{url, kR1}}, statuses));
    EXPECT_EQ(seen, std::optional<std::size_t>(0));
    ASSERT_TRUE(wait_statuses(1));
    const ReferenceStatus& ready = statuses->front();
    EXPECT_EQ(ready.uuid, kR1.to_string());
    ASSERT_TRUE(is_ready(ready));
    const fs::path file = snapshot_path_of(ready);
    EXPECT_EQ(file.parent_path(), meta_folder_of(roaming(), show()) / "Thumbnails");
    EXPECT_TRUE(file.filename().string().ends_with("-00000000-0000-0000-0000-000000000000.jpg"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(journal_inputs(), std::vector<std::string>{url});
}

TEST_F(WorkspaceTest, ASecondAddOnAReadyAssetAnnouncesOneStatusAndRendersNothing) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1}));
    // Announced before the reply: it is there when the reply is.
    auto seen = actor::testing::run_task(io, statuses_at_reply(ws, {WorkspaceRequest::Add{url, kR2}}, statuses));
    EXPECT_EQ(seen, std::optional<std::size_t>(2));
    ASSERT_TRUE(wait_statuses(2));
    EXPECT_EQ((*statuses)[1].uuid, kR2.to_string());
    EXPECT_TRUE(is_ready((*statuses)[1]));
    // A later render of another file passes the generator after anything the add might have sent.
    ASSERT_TRUE(add(ws, media("other.mp4"), kR3));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_EQ(statuses->size(), 3u);
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{url, media("other.mp4")}));
}

TEST_F(WorkspaceTest, AddWithAnExistingUuidFailsAndKeepsTheThumbnailsFolder) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.mp4"), kR1));
    auto again = add(ws, media("other.mp4"), kR1);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().display().starts_with("Database error: Reference with the specified ID already exists"))
        << again.error().display();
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
    EXPECT_EQ(second->state, statuses->front().state);
    EXPECT_EQ(statuses->size(), 1u);

    auto missing = request(ws, WorkspaceRequest{WorkspaceRequest::Duplicate{kR3, kR3}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().get_if<workspace_error::Database>(), nullptr);
}

TEST_F(WorkspaceTest, RemoveOfUnknownUuidsSucceedsSilently) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(remove(ws, {kR1, kR2}, false));
    ASSERT_TRUE(add(ws, media("other.mp4"), kR3));
    ASSERT_TRUE(wait_statuses(1));
    EXPECT_EQ(statuses->front().uuid, kR3.to_string());
}

TEST_F(WorkspaceTest, PurgeRemovesEveryReferenceOfTheAssetAndItsFileBeforeTheReply) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1, kR2}));
    const fs::path file = snapshot_path_of(statuses->front());
    ASSERT_TRUE(fs::exists(file));

    auto seen = actor::testing::run_task(
        io, statuses_at_reply(ws, {WorkspaceRequest::Remove{{kR1}, true}}, statuses));
    EXPECT_EQ(seen, std::optional<std::size_t>(4));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(wait_statuses(4));
    std::vector<std::string> removed;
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
    EXPECT_TRUE(fs::exists(snapshot_path_of(statuses->front())));
}

TEST_F(WorkspaceTest, ASnapshotFileAlreadyMissingOnRemoveIsLoggedAndTheRemoveSucceeds) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, media("clip.mp4"), {kR1}));
    fs::remove(snapshot_path_of(statuses->front()));
    ASSERT_TRUE(remove(ws, {kR1}, false));
    auto logged = logs.find("Can't delete snapshot due to error.", Level::Error);
    ASSERT_TRUE(logged) << logs.dump();
    EXPECT_EQ(logged->target, "mediahold::workspace::workspace");
    EXPECT_EQ(logged->field("err"), "No such file or directory (os error 2)");
    ASSERT_TRUE(wait_statuses(2));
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
    EXPECT_FALSE(fs::exists(old_file));
    ASSERT_TRUE(logs.find("Sending snapshot generation request", Level::Debug));
    auto deleting = logs.find("Deleting old snapshot", Level::Debug);
    ASSERT_TRUE(deleting);
    EXPECT_EQ(deleting->field("transformation_id"), "00000000-0000-0000-0000-000000000000");

    ASSERT_TRUE(wait_statuses(2));
    ASSERT_TRUE(is_ready((*statuses)[1]));
    const fs::path new_file = snapshot_path_of((*statuses)[1]);
    EXPECT_NE(new_file, old_file);
    EXPECT_FALSE(new_file.filename().string().ends_with("-00000000-0000-0000-0000-000000000000.jpg"));
    EXPECT_TRUE(fs::exists(new_file));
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
    ASSERT_TRUE(wait_statuses(4));
    for (const auto& s : *statuses) EXPECT_TRUE(is_error(s));
    EXPECT_EQ(logs.count("Generator failed with an error."), 4u);
    // A fifth attempt would have been posted before this add and reached the generator first.
    const std::string other = media("other.mp4");
    ASSERT_TRUE(add(ws, other, kR2));
    ASSERT_TRUE(wait_statuses(5));
    EXPECT_EQ(statuses->size(), 5u);
    EXPECT_EQ((*statuses)[4].uuid, kR2.to_string());
    EXPECT_EQ(journal_inputs(), (std::vector<std::string>{url, url, url, url, other}));
}

TEST_F(WorkspaceTest, AFileThatFailsTwiceThenRendersIsAnnouncedThreeTimes) {
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.fail2.mp4"), kR1));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_TRUE(is_error((*statuses)[0]));
    EXPECT_TRUE(is_error((*statuses)[1]));
    EXPECT_TRUE(is_ready((*statuses)[2]));
    auto all = fetch(ws);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_TRUE(is_ready(all->front()));
}

TEST_F(WorkspaceTest, ARemoveDuringASlowRenderMakesTheStoreFailQuietly) {
    CaptureSink logs;
    Workspace::Address ws = start_workspace();
    ASSERT_TRUE(add(ws, media("clip.slow.mp4"), kR1));
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return journal_inputs().size() == 1; }));
    ASSERT_TRUE(remove(ws, {kR1}, false));
    ASSERT_TRUE(wait_statuses(1));
    EXPECT_TRUE(is_removed(statuses->front()));
    open_gate();
    ASSERT_TRUE(actor::testing::run_until(io, [&] { return logs.find("Database error.", Level::Error).has_value(); },
                                          std::chrono::seconds(30)));
    auto logged = logs.find("Database error.", Level::Error);
    EXPECT_TRUE(logged->field("err")->starts_with("Database error: Snapshot missing")) << *logged->field("err");
    // The file the generator wrote stays; nothing further is announced.
    const fs::path thumbnails = meta_folder_of(roaming(), show()) / "Thumbnails";
    EXPECT_EQ(std::distance(fs::directory_iterator(thumbnails), fs::directory_iterator()), 1);
    ASSERT_TRUE(add(ws, media("other.mp4"), kR2));
    ASSERT_TRUE(wait_statuses(2));
    EXPECT_EQ((*statuses)[1].uuid, kR2.to_string());
}

TEST_F(WorkspaceTest, AChangedMediaFileRendersEachOfItsSnapshotsAgain) {
    Workspace::Address ws = start_workspace();
    const std::string url = media("clip.mp4");
    ASSERT_NO_FATAL_FAILURE(add_announced(ws, url, {kR1, kR2, kR3}));
    ASSERT_TRUE(apply(ws, kR2, 90));
    ASSERT_TRUE(apply(ws, kR3, 180));
    ASSERT_TRUE(wait_statuses(5));
    ASSERT_EQ(journal_inputs().size(), 3u);

    std::ofstream(url, std::ios::app) << "changed";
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
    ASSERT_TRUE(ws.tell(monitor::MediaPathChanged{media("stranger.mp4")}));
    ASSERT_TRUE(ws.tell(monitor::MediaPathChanged{assets()}));
    ASSERT_TRUE(ws.tell(monitor::MediaPathChanged{assets() / "gone.mp4"}));
    auto all = fetch(ws);  // handled after the three changes
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(journal_inputs().empty());
    EXPECT_EQ(logs.count("Database error."), 0u);
}

TEST_F(WorkspaceTest, AskingAWorkspaceThatIsGoneIsACommunicationError) {
    Workspace::Address empty;
    auto answer = fetch(empty);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Actor communication error: Mailbox has closed");
    EXPECT_EQ(answer.error().debug(), "Communication(MailboxError(Mailbox has closed))");
}

}  // namespace
}  // namespace mediahold::workspace::testing
