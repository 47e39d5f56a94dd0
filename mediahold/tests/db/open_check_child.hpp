#pragma once
// The child of the open check's tests: `open_check_child <scenario> <folder>`, where the folder holds
// the database as "Database". Scenarios:
// - "open-<temporary folder>": opens the database with TMPDIR unusable as named (missing, file,
//   read-only, full; the last two on a small file system of the child's own mount namespace) and
//   exits with the outcome, leaving the database as the open left it.
// - "check": checks the folder as the open does, over and over, writing a byte to its standard
//   output after each check, until it is killed.

namespace mediahold::db::open_check_child {

enum Outcome {
    Opened = 1,
    Refused,
    TemporaryFolderUsed,  // something was left in the temporary folder
    NoFilesystemMounted,
    CheckFailed,
    Usage,
};

}  // namespace mediahold::db::open_check_child
