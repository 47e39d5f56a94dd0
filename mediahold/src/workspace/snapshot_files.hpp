#pragma once
// Snapshot files of a workspace's Thumbnails folder: telling them by their name, listing them and the
// generator's temporary files beside them, and the folder and file calls on them, which run on the
// blocking pool rather than on the event loop.

#include "db/models/model.hpp"
#include "holdkit/io_error.hpp"
#include "holdkit/result.hpp"

#include <asio/awaitable.hpp>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace mediahold::workspace {

// The snapshot a file name stands for when it follows the name rule exactly:
// "<asset uuid>-<transformation uuid or nil>.jpg", both uuids in lower case.
std::optional<db::models::SnapshotKey> snapshot_key_of_file_name(std::string_view name);

struct SnapshotFile {
    db::models::SnapshotKey key;
    std::filesystem::path path;
};

// A file the media generator was writing a snapshot into, named by holdkit::generator_temporary_name.
struct GeneratorTemporary {
    pid_t writer;
    std::filesystem::path path;
};

struct ThumbnailFiles {
    std::vector<SnapshotFile> snapshots;
    std::vector<GeneratorTemporary> temporaries;
};

// The regular files of the folder whose names follow the snapshot rule or the generator's temporary
// name; none when the folder is missing or cannot be read.
asio::awaitable<ThumbnailFiles> list_thumbnail_files(std::filesystem::path folder);

// Creates the folder with its missing parents; an existing folder is success.
asio::awaitable<holdkit::Result<void, holdkit::IoError>> create_folder(std::filesystem::path folder);

asio::awaitable<holdkit::Result<void, holdkit::IoError>> remove_file(std::filesystem::path file);

// Deletes one snapshot file; a failure is logged and otherwise ignored.
asio::awaitable<void> delete_snapshot_file(std::filesystem::path file);

}  // namespace mediahold::workspace
