/*
 * Implements the workspace factory actor. Loading reads the settings file and starts each listed
 * show directory. A StartWorkspace request canonicalises the path and returns an existing or newly
 * started workspace, and each new start rewrites the settings file from the running list. The
 * running list is a vector of path and address pairs, searched linearly with platform path
 * comparison. A flag set at load makes the first rewrite copy an unreadable settings file aside.
 */
#include "workspace/factory.hpp"

#include "holdkit/logging/event.hpp"
#include "holdkit/path_rules.hpp"
#include "holdkit/path_text.hpp"
#include "workspace/show_path.hpp"

#include <cstdio>

namespace mediahold::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "mediahold::workspace::factory";

// The settings path as the factory's warning prints it: ConfigIO { path: "..." }.
struct ConfigIO {
    fs::path path;
};
// Writes the path through path_debug verbatim, so the load warning shows it as a record field.
void debug_write(std::string& out, const ConfigIO& io) {
    holdkit::debug::Record(out, "ConfigIO").field_verbatim("path", holdkit::path_debug(io.path)).finish();
}

// A missing file is the first start; any other failure means a file whose list must not be lost.
bool is_missing(const ConfigError& error) {
    const auto* io = error.get_if<ConfigError::IO>();
    // Only an IO error of kind NotFound counts as missing; a Deserealizarion error or any other IO
    // kind does not.
    return io && io->error.kind() == holdkit::IoErrorKind::NotFound;
}

}  // namespace

// The io_context is kept by pointer, so it must outlive the factory and every copy or move of it.
WorkspaceFactory::WorkspaceFactory(asio::io_context& io, fs::path settings_path, WorkspaceFolders folders)
    : io_(&io), settings_path_(std::move(settings_path)), folders_(std::move(folders)) {}

std::optional<WorkspaceFactory> WorkspaceFactory::create_service(asio::io_context& io) {
    auto settings_path = config_file_path();
    if (!settings_path) {
        std::fprintf(stderr, "Can't create WorkspaceFactory with default config: %s\n",
                     settings_path.error().debug().c_str());
        return std::nullopt;
    }
    return load(io, std::move(*settings_path));
}

WorkspaceFactory WorkspaceFactory::load(asio::io_context& io, fs::path settings_path, WorkspaceFolders folders) {
    WorkspaceFactory factory(io, std::move(settings_path), std::move(folders));
    auto config = Config::load(factory.settings_path_);
    if (!config) {
        const ConfigIO cfgio{factory.settings_path_};
        HOLD_WARN(kTarget, "Workspace factory can't load config. Probably it's just the first start",
                  holdkit::log::debug("cfgio", cfgio), holdkit::log::display("error", config.error()));
        // For example, a file with broken TOML fails with Deserealizarion, so the flag is set and
        // the first save_running copies the file aside. A missing file leaves the flag false.
        // Either way the factory is returned with no workspaces running.
        factory.keep_unreadable_settings_ = !is_missing(config.error());
        return factory;
    }
    // Listed paths are started as written, without canonicalisation. A failing one is skipped, so
    // it never enters running_ and drops out of the file at the next save.
    for (const fs::path& location : config->workspaces.locations) {
        const std::string workspace_path = holdkit::path_display(location);
        HOLD_INFO(kTarget, "Loading workspace.", holdkit::log::display("workspace_path", workspace_path));
        auto started = Workspace::start(io, location, factory.folders_);
        if (!started) {
            HOLD_WARN(kTarget, "Workspace factory can't load workspace.",
                      holdkit::log::display("workspace_path", workspace_path),
                      holdkit::log::debug("err", started.error()));
            continue;
        }
        // Two listed paths that compare equal end up as one entry, holding the later address.
        factory.insert(location, std::move(*started));
    }
    return factory;
}

std::optional<Workspace::Address> WorkspaceFactory::find(const fs::path& path) const {
    for (const auto& [key, address] : running_) {
        // Compares native strings with the platform path rule, so keys read from the file and
        // canonical request paths can match.
        if (holdkit::path_rules::paths_equal(key.native(), path.native())) return address;
    }
    return std::nullopt;
}

void WorkspaceFactory::insert(const fs::path& path, Workspace::Address address) {
    for (auto& [key, running] : running_) {
        if (holdkit::path_rules::paths_equal(key.native(), path.native())) {
            running = std::move(address);
            return;
        }
    }
    running_.emplace_back(path, std::move(address));
}

// Canonicalises before lookup so that different spellings of one folder reach the same workspace.
// A canonicalisation failure is returned unchanged.
StartWorkspace::Reply WorkspaceFactory::handle(StartWorkspace request, actor::Context<WorkspaceFactory>&) {
    auto canonical_show = canonical_show_path(request.path);
    if (!canonical_show) return holdkit::Err{std::move(canonical_show).error()};
    const fs::path canonical = std::move(*canonical_show);
    const std::string workspace_path = holdkit::path_display(canonical);
    if (auto running = find(canonical)) {
        HOLD_DEBUG(kTarget, "Workspace is already running.", holdkit::log::display("workspace_path", workspace_path));
        // An existing workspace is returned without rewriting the settings file.
        return *running;
    }
    HOLD_DEBUG(kTarget, "Workspace is starting fresh.", holdkit::log::display("workspace_path", workspace_path));
    auto started = Workspace::start(*io_, canonical, folders_);
    if (!started) return holdkit::Err{std::move(started).error()};
    // The new entry is inserted before the save so that its path is in the written list.
    insert(canonical, *started);

    // A failed save is only logged; the reply still carries the started workspace.
    save_running();
    return std::move(*started);
}

void WorkspaceFactory::save_running() {
    // Locations are written in the order their keys were first inserted, since insert replaces an
    // address in place.
    Config config;
    config.workspaces.locations.reserve(running_.size());
    for (const auto& entry : running_) {
        if (!is_writable_location(entry.first)) {
            // It stays running, but one such name would keep every other from being saved.
            HOLD_WARN(kTarget, "Workspace path is not UTF-8; leaving it out of the settings file.",
                      holdkit::log::display("workspace_path", holdkit::path_display(entry.first)));
            continue;
        }
        config.workspaces.locations.push_back(entry.first);
    }
    if (keep_unreadable_settings_) {
        // The flag is cleared only after a successful copy. A failed copy therefore blocks this
        // rewrite and every later one, leaving the unreadable file as it is.
        auto kept = keep_beside(settings_path_);
        if (!kept) {
            // Without the copy the list the file still holds would be lost.
            HOLD_WARN(kTarget, "Can't save workspaces list.", holdkit::log::display("err", kept.error()));
            return;
        }
        HOLD_WARN(kTarget, "Settings file could not be read; keeping it beside.",
                  holdkit::log::display("path", holdkit::path_display(*kept)));
        keep_unreadable_settings_ = false;
    }
    if (auto saved = Config::save(settings_path_, config); !saved) {
        HOLD_WARN(kTarget, "Can't save workspaces list.", holdkit::log::display("err", saved.error()));
    }
}

asio::awaitable<StartWorkspace::Reply> get_workspace(const WorkspaceFactory::Address& factory, fs::path path) {
    StartWorkspace request{std::move(path)};
    auto answer = co_await factory.ask(std::move(request));
    // Only a failure to reach the factory is wrapped here; the factory's own reply, success or
    // error, passes through as it is.
    if (!answer) co_return holdkit::Err{WorkspaceError(workspace_error::Communication{answer.error()})};
    co_return std::move(*answer);
}

}  // namespace mediahold::workspace
