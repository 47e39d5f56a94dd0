/*
 * Checks the display and debug texts of NotifyError and of WatcherError, which wraps it. Display
 * gives the message, then "about" and the quoted paths; debug gives a structured form of the kind
 * and the paths. OS error codes map to kinds, and the watch and instance limits get their own
 * texts. WatcherError prefixes the display with "Notify error: " and wraps the debug text in
 * Notify(...).
 */
#include "monitor/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace mediahold::monitor {
namespace {

TEST(WatcherErrorTest, MissingFolderTexts) {
    const WatcherError error(
        NotifyError::generic("Input watch path is neither a file nor a directory.", {"/show/Media/Assets"}));
    EXPECT_EQ(error.display(),
              "Notify error: Input watch path is neither a file nor a directory. about [\"/show/Media/Assets\"]");
    EXPECT_EQ(error.debug(),
              "Notify(Error { kind: Generic(\"Input watch path is neither a file nor a directory.\"), "
              "paths: [\"/show/Media/Assets\"] })");
}

TEST(WatcherErrorTest, TextsOfEachKind) {
    struct Case {
        NotifyError error;
        std::string display;
        std::string debug;
    };
    // With no paths, the "about" part is left out. Inside a quoted path a backslash is doubled and
    // a quote gets a backslash before it.
    const Case cases[] = {
        {NotifyError::generic("no paths"), "no paths", "Error { kind: Generic(\"no paths\"), paths: [] }"},
        {NotifyError::generic("two", {"/a", "/b\\c \"q\""}), "two about [\"/a\", \"/b\\\\c \\\"q\\\"\"]",
         "Error { kind: Generic(\"two\"), paths: [\"/a\", \"/b\\\\c \\\"q\\\"\"] }"},
        {NotifyError::watch_failed(EACCES, "/x/y"), "Permission denied (os error 13) about [\"/x/y\"]",
         "Error { kind: Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }), paths: [\"/x/y\"] }"},
        {NotifyError{.kind = NotifyError::Kind::PathNotFound}, "No such path.",
         "Error { kind: PathNotFound, paths: [] }"},
        {NotifyError{.kind = NotifyError::Kind::WatchNotFound}, "No such watch.",
         "Error { kind: WatchNotFound, paths: [] }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(WatcherErrorTest, WatchLimitNamesTheFolder) {
    // ENOSPC when adding a watch becomes MaxFilesWatch, whose text names the sysctl to raise.
    const NotifyError error = NotifyError::watch_failed(ENOSPC, "/show/Media/Assets/deep");
    EXPECT_EQ(error.kind, NotifyError::Kind::MaxFilesWatch);
    EXPECT_EQ(error.display(),
              "Cannot watch the folder: the limit of inotify watches (fs.inotify.max_user_watches) is reached. "
              "about [\"/show/Media/Assets/deep\"]");
    EXPECT_EQ(error.debug(), "Error { kind: MaxFilesWatch, paths: [\"/show/Media/Assets/deep\"] }");
    EXPECT_EQ(WatcherError(error).display(), "Notify error: " + error.display());

    EXPECT_EQ(NotifyError::init_failed(EMFILE, "/show/Media/Assets").display(),
              "Cannot watch the folder: the limit of inotify instances (fs.inotify.max_user_instances) is reached. "
              "about [\"/show/Media/Assets\"]");
    // At init, only EMFILE gets the instance-limit text; ENOMEM stays a plain Io error.
    EXPECT_EQ(NotifyError::init_failed(ENOMEM, "/a").kind, NotifyError::Kind::Io);
}

}  // namespace
}  // namespace mediahold::monitor
