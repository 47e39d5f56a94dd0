/*
 * Declares WorkspaceError, a closed set of nine failure alternatives held in a holdkit::ErrorEnum
 * variant. Each alternative is a small struct carrying the lower layer's error or the path
 * involved, and error.cpp renders them.
 */
#pragma once
// WorkspaceError: what every operation of a workspace reports; its display text reaches clients
// inside "Workspace error: " replies, its debug form the logs.

#include "actor/mailbox_error.hpp"
#include "db/error.hpp"
#include "generator/error.hpp"
#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "monitor/error.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace mediahold::workspace {

namespace workspace_error {
struct Communication {
    actor::MailboxError error;
};
// Pairs the path with its IO error, and display prints both.
struct CanonicalizePath {
    std::filesystem::path path;  // as received
    holdkit::IoError error;
};
struct Generator {
    generator::GeneratorError error;
};
struct Database {
    db::DbError error;
};
struct MediaFolder {
    holdkit::IoError error;
};
struct Watcher {
    monitor::WatcherError error;
};
struct InvalidPath {
    std::filesystem::path path;
};
// ConfigDir is empty, so display and debug give fixed text for it.
struct ConfigDir {};
struct MetaFolder {
    holdkit::IoError error;
};
}  // namespace workspace_error

// The template argument order is the variant's alternative order. display and debug handle all
// nine alternatives by type, not by index, so reordering does not change their output.
class WorkspaceError
    : public holdkit::ErrorEnum<workspace_error::Communication, workspace_error::CanonicalizePath,
                               workspace_error::Generator, workspace_error::Database,
                               workspace_error::MediaFolder, workspace_error::Watcher,
                               workspace_error::InvalidPath, workspace_error::ConfigDir,
                               workspace_error::MetaFolder> {
public:
    using ErrorEnum::ErrorEnum;


    std::string display() const;
    std::string debug() const;
};

// Lets generic debug writers append this error by calling debug_write on it.
inline void debug_write(std::string& out, const WorkspaceError& e) { out += e.debug(); }

}  // namespace mediahold::workspace
