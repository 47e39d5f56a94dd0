#pragma once
// The exit codes of the full-disk child: the step that went wrong, or how the run finished.

namespace mediahold::db::full_disk {

enum Step {
    Opened = 1,
    NeverFull,
    FailureText,
    ReadWhileHeld,
    WriteWhileHeld,
    WriteAfterSpaceFreed,
    ReopenedAfterward,
    SomethingLost,
    CreationNeverCut,
    StartAfterCutCreation,
    ReopenedBetween,    // a write between spaced-out reopens tried one
    NotReopened,        // a write that was due for a reopen did not try one
    LogGrewPastAttempts,
    LogsPiledUp,        // reopens that failed left more than one empty write-ahead log
    FilesPiledUp,
    RefusedWithItsManifestTorn,  // what failed reopens left did not open once a MANIFEST edit was cut
    DoneOnSmallFilesystem,
    DoneUnderFileSizeLimit,
    NoFilesystemMounted,  // a scenario that only a real file system can show
    Usage,
};

}  // namespace mediahold::db::full_disk
