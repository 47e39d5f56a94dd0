#pragma once
// The settings file "media-manager.toml": the show directories whose workspaces open at start-up.

#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mediahold::workspace {

namespace config_error {
struct IO {
    holdkit::IoError error;
};
struct ConfigFolder {};
struct Serialization {
    std::string message;  // the TOML writer's text
};
// The variant keeps its historical spelling: peers may match on it.
struct Deserealizarion {
    std::string message;  // the TOML reader's text, naming the line and column or the key
};
}  // namespace config_error

class ConfigError
    : public holdkit::ErrorEnum<config_error::IO, config_error::ConfigFolder, config_error::Serialization,
                               config_error::Deserealizarion> {
public:
    using IO = config_error::IO;
    using ConfigFolder = config_error::ConfigFolder;
    using Serialization = config_error::Serialization;
    using Deserealizarion = config_error::Deserealizarion;
    using ErrorEnum::ErrorEnum;

    std::string display() const;
    std::string debug() const;
};

inline void debug_write(std::string& out, const ConfigError& e) { out += e.debug(); }

struct Workspaces {
    std::vector<std::filesystem::path> locations;
};

struct Config {
    Workspaces workspaces;

    static holdkit::Result<Config, ConfigError> load(const std::filesystem::path& path);
    // Writes a temporary file beside the target, flushes it to disk and renames it over the target.
    // A symbolic link at `path` stays: the file it leads to is replaced.
    static holdkit::Result<void, ConfigError> save(const std::filesystem::path& path, const Config& config);
};

// <roaming data folder>/Halcyforge/Quorvane/media-manager.toml; ConfigFolder when there is none.
holdkit::Result<std::filesystem::path, ConfigError> config_file_path();

// The settings in a document's text (already known to be UTF-8), or the Deserealizarion error.
holdkit::Result<Config, ConfigError> config_from_text(std::string_view text);

// Whether Config::save can write the location: its text must be UTF-8.
bool is_writable_location(const std::filesystem::path& location);

// Copies the settings file as it stands to "<path>.unreadable", replacing an older copy, before a
// save overwrites what could not be read; the copy's path.
holdkit::Result<std::filesystem::path, ConfigError> keep_beside(const std::filesystem::path& path);

// The exact text Config::save writes, or the Serialization error.
holdkit::Result<std::string, ConfigError> config_text(const Config& config);

}  // namespace mediahold::workspace
