#pragma once
// The canonical form of a show directory's path, under which its workspace is started and found.

#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"
#include "workspace/error.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace mediahold::workspace {

// `show` made absolute with every link resolved, or CanonicalizePath with the path as received.
// The system reads a path only up to a NUL, which would name another folder, so one holding a NUL
// is refused.
inline holdkit::Result<std::filesystem::path, WorkspaceError> canonical_show_path(const std::filesystem::path& show) {
    if (show.native().find('\0') != std::string::npos) {
        return holdkit::Err{WorkspaceError(workspace_error::CanonicalizePath{
            show, holdkit::IoError::custom(holdkit::IoErrorKind::InvalidInput, "path contains a NUL byte")})};
    }
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(show, ec);
    if (ec) {
        return holdkit::Err{
            WorkspaceError(workspace_error::CanonicalizePath{show, holdkit::IoError::from_error_code(ec)})};
    }
    return canonical;
}

}  // namespace mediahold::workspace
