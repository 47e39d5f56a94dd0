/*
 * Builds watcher errors and turns them into text. The factory functions set a NotifyError's kind
 * together with its matching payload (a message or an I/O error) and the paths it concerns.
 * display and debug each combine a kind rendering with the rendered path list. WatcherError wraps
 * one NotifyError and adds its own prefix or wrapper around that error's text.
 */
#include "monitor/error.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/path_text.hpp"

#include <cerrno>

namespace mediahold::monitor {

namespace {

// Joins each path's debug form with ", " inside brackets: two paths give ["/a", "/b"], and no
// paths give [].
std::string paths_debug(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += holdkit::path_debug(paths[i]);
    }
    out += ']';
    return out;
}

// Generic and MaxFilesWatch show their message as is, and PathNotFound and WatchNotFound get fixed
// text. An Io kind without an io value falls back to a plain phrase.
std::string kind_text(const NotifyError& e) {
    switch (e.kind) {
        case NotifyError::Kind::Generic:
        case NotifyError::Kind::MaxFilesWatch:
            return e.message;
        case NotifyError::Kind::Io:
            return e.io ? e.io->display() : std::string("I/O error");
        case NotifyError::Kind::PathNotFound:
            return "No such path.";
        case NotifyError::Kind::WatchNotFound:
            return "No such watch.";
    }
    // Reached only by a kind value outside the five enumerators, since every case above returns.
    return e.message;
}

// Generic and Io wrap their payload in a tuple named after the kind. The other kinds give their
// bare name, so the debug form of MaxFilesWatch leaves out its message.
std::string kind_debug(const NotifyError& e) {
    std::string out;
    switch (e.kind) {
        case NotifyError::Kind::Generic:
            holdkit::debug::Tuple(out, "Generic").value(e.message).finish();
            break;
        case NotifyError::Kind::Io:
            if (e.io) {
                holdkit::debug::Tuple(out, "Io").value(*e.io).finish();
            } else {
                out += "Io";
            }
            break;
        case NotifyError::Kind::PathNotFound:
            out += "PathNotFound";
            break;
        case NotifyError::Kind::WatchNotFound:
            out += "WatchNotFound";
            break;
        case NotifyError::Kind::MaxFilesWatch:
            out += "MaxFilesWatch";
            break;
    }
    return out;
}

}  // namespace

NotifyError NotifyError::generic(std::string message, std::vector<std::filesystem::path> paths) {
    return NotifyError{.kind = Kind::Generic, .message = std::move(message), .paths = std::move(paths)};
}

NotifyError NotifyError::from_io(holdkit::IoError error, std::vector<std::filesystem::path> paths) {
    return NotifyError{.kind = Kind::Io, .io = std::move(error), .paths = std::move(paths)};
}

// ENOSPC becomes MaxFilesWatch with an explanatory message, and any other errno becomes an Io
// error. Either way the error names the folder.
NotifyError NotifyError::watch_failed(int code, const std::filesystem::path& folder) {
    if (code == ENOSPC) {
        return NotifyError{.kind = Kind::MaxFilesWatch,
                           .message = "Cannot watch the folder: the limit of inotify watches "
                                      "(fs.inotify.max_user_watches) is reached.",
                           .paths = {folder}};
    }
    return from_io(holdkit::IoError::from_os(code), {folder});
}

// EMFILE becomes Generic, not MaxFilesWatch, so matching on kind tells the watch limit apart from
// the instance limit.
NotifyError NotifyError::init_failed(int code, const std::filesystem::path& folder) {
    if (code == EMFILE) {
        return generic("Cannot watch the folder: the limit of inotify instances (fs.inotify.max_user_instances) "
                       "is reached.",
                       {folder});
    }
    return from_io(holdkit::IoError::from_os(code), {folder});
}

std::string NotifyError::display() const {
    std::string out = kind_text(*this);
    // Without paths the text is the kind text alone, with no " about " suffix.
    if (!paths.empty()) {
        out += " about ";
        out += paths_debug(paths);
    }
    return out;
}

std::string NotifyError::debug() const {
    std::string out;
    holdkit::debug::Record(out, "Error")
        .field_verbatim("kind", kind_debug(*this))
        .field_verbatim("paths", paths_debug(paths))
        .finish();
    return out;
}

std::string WatcherError::display() const { return "Notify error: " + notify_.display(); }

std::string WatcherError::debug() const { return "Notify(" + notify_.debug() + ")"; }

}  // namespace mediahold::monitor
