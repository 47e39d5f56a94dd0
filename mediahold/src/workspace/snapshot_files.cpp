#include "workspace/snapshot_files.hpp"

#include "blocking/pool.hpp"
#include "holdkit/generator_temporary.hpp"
#include "holdkit/logging/event.hpp"
#include "holdkit/uuid.hpp"

#include <unistd.h>

#include <functional>

namespace mediahold::workspace {

namespace fs = std::filesystem;
using VoidOutcome = holdkit::Result<void, holdkit::IoError>;

namespace {

constexpr std::string_view kTarget = "mediahold::workspace::workspace";
constexpr std::size_t kUuidLength = holdkit::Uuid::text_length;

// A file-system call on the blocking pool; a call that could not complete is an I/O error too.
asio::awaitable<VoidOutcome> on_pool(std::function<VoidOutcome()> call) {
    auto done = co_await blocking::run(std::move(call));
    if (!done) co_return holdkit::Err{std::move(done).error()};
    co_return std::move(*done);
}

ThumbnailFiles thumbnail_files_in(const fs::path& folder) {
    ThumbnailFiles files;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        std::error_code type_ec;
        if (!entries->is_regular_file(type_ec)) continue;
        const fs::path& path = entries->path();
        const std::string name = path.filename().native();
        if (auto key = snapshot_key_of_file_name(name)) {
            files.snapshots.push_back(SnapshotFile{*key, path});
        } else if (auto writer = holdkit::generator_temporary_writer(name)) {
            // The generator creates the file itself: a link of that name is someone else's.
            if (fs::is_regular_file(entries->symlink_status(type_ec))) {
                files.temporaries.push_back(GeneratorTemporary{*writer, path});
            }
        }
    }
    return files;
}

}  // namespace

std::optional<db::models::SnapshotKey> snapshot_key_of_file_name(std::string_view name) {
    if (name.size() < 2 * kUuidLength + 1) return std::nullopt;
    auto asset = holdkit::Uuid::parse(name.substr(0, kUuidLength));
    auto transformation = holdkit::Uuid::parse(name.substr(kUuidLength + 1, kUuidLength));
    if (!asset || !transformation) return std::nullopt;
    // Only the exact name the rule writes for these two: no other separator, extension or letter case.
    if (db::models::snapshot_file_path({}, *asset, *transformation).native() != name) return std::nullopt;
    return db::models::SnapshotKey{*asset, *transformation};
}

asio::awaitable<ThumbnailFiles> list_thumbnail_files(fs::path folder) {
    std::function<ThumbnailFiles()> call = [folder] { return thumbnail_files_in(folder); };
    auto listed = co_await blocking::run(std::move(call));
    if (!listed) co_return ThumbnailFiles{};
    co_return std::move(*listed);
}

// The calls below name their function before awaiting: g++ 12 destroys a temporary with a
// non-trivial destructor twice when it sits inside the co_await expression.
asio::awaitable<VoidOutcome> create_folder(fs::path folder) {
    std::function<VoidOutcome()> call = [folder]() -> VoidOutcome {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return holdkit::Err{holdkit::IoError::from_error_code(ec)};
        return {};
    };
    co_return co_await on_pool(std::move(call));
}

asio::awaitable<VoidOutcome> remove_file(fs::path file) {
    std::function<VoidOutcome()> call = [file]() -> VoidOutcome {
        if (::unlink(file.c_str()) != 0) return holdkit::Err{holdkit::IoError::last_os_error()};
        return {};
    };
    co_return co_await on_pool(std::move(call));
}

asio::awaitable<void> delete_snapshot_file(fs::path file) {
    auto removed = co_await remove_file(std::move(file));
    if (!removed) {
        HOLD_ERROR(kTarget, "Can't delete snapshot due to error.", holdkit::log::display("err", removed.error()));
    }
}

}  // namespace mediahold::workspace
