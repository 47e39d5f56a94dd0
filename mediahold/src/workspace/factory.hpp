#pragma once
// WorkspaceFactory: the system service where workspaces come into being. Built lazily on the loop,
// it opens every show directory listed in the settings file, then answers StartWorkspace with the
// running workspace of a folder or a newly started one, rewriting the settings file after each new
// start. Workspaces are kept until the process ends.

#include "actor/actor.hpp"
#include "workspace/config.hpp"
#include "workspace/error.hpp"
#include "workspace/workspace.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mediahold::workspace {

struct StartWorkspace {
    using Reply = holdkit::Result<Workspace::Address, WorkspaceError>;
    std::filesystem::path path;  // as the client gave it
};

class WorkspaceFactory {
public:
    using Address = actor::Addr<WorkspaceFactory>;

    // The registry's construction: settings path from the platform; nullopt (after the line on
    // standard error) when there is no roaming data folder.
    static std::optional<WorkspaceFactory> create_service(asio::io_context& io);
    // Reads `settings_path` and starts every listed workspace.
    static WorkspaceFactory load(asio::io_context& io, std::filesystem::path settings_path,
                                 WorkspaceFolders folders = {});

    StartWorkspace::Reply handle(StartWorkspace request, actor::Context<WorkspaceFactory>& ctx);

private:
    WorkspaceFactory(asio::io_context& io, std::filesystem::path settings_path, WorkspaceFolders folders);
    std::optional<Workspace::Address> find(const std::filesystem::path& path) const;
    // Adds a key, or gives an equal key the new address.
    void insert(const std::filesystem::path& path, Workspace::Address address);
    // Rewrites the settings file with the running workspaces' paths.
    void save_running();
    asio::io_context* io_;
    std::filesystem::path settings_path_;
    WorkspaceFolders folders_;
    // Keys as listed in the settings file, or canonical; compared as paths.
    std::vector<std::pair<std::filesystem::path, Workspace::Address>> running_;
    // The settings file exists but did not load: it is copied aside before the first rewrite.
    bool keep_unreadable_settings_ = false;
};

// StartWorkspace through the factory; Communication when it cannot be reached.
asio::awaitable<StartWorkspace::Reply> get_workspace(const WorkspaceFactory::Address& factory,
                                                     std::filesystem::path path);

}  // namespace mediahold::workspace
