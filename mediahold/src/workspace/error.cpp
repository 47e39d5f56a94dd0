/*
 * Renders a WorkspaceError by visiting its variant in two ways. display gives a one-line human
 * message: each alternative's fixed prefix followed by the nested error's own display text. debug
 * gives a structured form built with holdkit's debug writers. The two functions branch on the same
 * nine alternatives and share no state.
 */
#include "workspace/error.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/path_text.hpp"

#include <type_traits>

namespace mediahold::workspace {

// The branches test the alternative's type with if constexpr, so each instantiation of the lambda
// compiles only the branch for its own type.
std::string WorkspaceError::display() const {
    using namespace workspace_error;
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Communication>) {
                return "Actor communication error: " + std::string(v.error.display());
            } else if constexpr (std::is_same_v<V, CanonicalizePath>) {
                // The path and its IO error both appear, so the message says which path failed and
                // how.
                return "Path (" + holdkit::path_display(v.path) + ") error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, Generator>) {
                return "Generator error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, Database>) {
                return "Database error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, MediaFolder>) {
                return "Media folder does not exist and can't be created: " + v.error.display();
            } else if constexpr (std::is_same_v<V, Watcher>) {
                return "File System Watcher error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, InvalidPath>) {
                return "Invalid workspace path: " + holdkit::path_display(v.path);
            } else if constexpr (std::is_same_v<V, ConfigDir>) {
                // ConfigDir carries no payload, so its message is fixed text.
                return "Can't get config dir. Probably a broken OS";
            } else {
                // MetaFolder is the only alternative left here. The assertion makes any newly
                // added alternative fail to compile instead of falling into this branch.
                static_assert(std::is_same_v<V, MetaFolder>);
                return "Meta folder does not exist and can't be created: " + v.error.display();
            }
        },
        variant());
}

// Builds the text in one string. Each alternative with a payload goes through write_variant with
// its name and the payload's debug text, and CanonicalizePath becomes a tuple of its two fields.
std::string WorkspaceError::debug() const {
    using holdkit::debug::write_variant;
    using namespace workspace_error;
    std::string out;
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Communication>) {
                // MailboxError is formatted with holdkit::debug::to_string rather than a debug
                // member.
                write_variant(out, "Communication", holdkit::debug::to_string(v.error));
            } else if constexpr (std::is_same_v<V, CanonicalizePath>) {
                holdkit::debug::Tuple(out, "CanonicalizePath")
                    .value_verbatim(holdkit::path_debug(v.path))
                    .value_verbatim(v.error.debug())
                    .finish();
            } else if constexpr (std::is_same_v<V, Generator>) {
                write_variant(out, "Generator", v.error.debug());
            } else if constexpr (std::is_same_v<V, Database>) {
                write_variant(out, "Database", v.error.debug());
            } else if constexpr (std::is_same_v<V, MediaFolder>) {
                write_variant(out, "MediaFolder", v.error.debug());
            } else if constexpr (std::is_same_v<V, Watcher>) {
                write_variant(out, "Watcher", v.error.debug());
            } else if constexpr (std::is_same_v<V, InvalidPath>) {
                write_variant(out, "InvalidPath", holdkit::path_debug(v.path));
            } else if constexpr (std::is_same_v<V, ConfigDir>) {
                // With no payload, only the name is written.
                out += "ConfigDir";
            } else {
                // This is the same compile-time guard as in display.
                static_assert(std::is_same_v<V, MetaFolder>);
                write_variant(out, "MetaFolder", v.error.debug());
            }
        },
        variant());
    return out;
}

}  // namespace mediahold::workspace
