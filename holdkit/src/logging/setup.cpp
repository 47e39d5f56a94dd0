/*
 * Builds the process-wide logging setup in a fixed order: a bridge for library records, a filter
 * read from the environment, a rolling log file under the local data folder, a writer thread fed
 * through a shared line queue, and finally a pipeline installed as the global output. Each failing
 * step returns its own LoggingSetupError alternative, and the library bridge stays installed after
 * any later failure. On success the caller receives the LoggingGuard that keeps the writer thread
 * running. The debug_write overloads render these errors as bare names or one-field tuples.
 */
#include "holdkit/logging/setup.hpp"

#include "holdkit/logging/bridge.hpp"
#include "holdkit/logging/pipeline.hpp"
#include "holdkit/platform/folders.hpp"

#include <cstdlib>

namespace holdkit::log {

void debug_write(std::string& out, const SetGlobalDefaultError&) { out += "SetGlobalDefaultError"; }
void debug_write(std::string& out, const SetLoggerError&) { out += "SetLoggerError"; }

// Renders the active alternative through std::visit. The final else takes every alternative not
// named above and prints it as LogFile, so any further alternative added to the error type would
// also print under that name.
void debug_write(std::string& out, const LoggingSetupError& e) {
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, LoggingSetupError::GlobalDispatch>) {
                debug::Tuple(out, "GlobalDispatch").value(v.error).finish();
            } else if constexpr (std::is_same_v<V, LoggingSetupError::Log>) {
                debug::Tuple(out, "Log").value(v.error).finish();
            } else if constexpr (std::is_same_v<V, LoggingSetupError::InvalidConfiguration>) {
                out += "InvalidConfiguration";
            } else if constexpr (std::is_same_v<V, LoggingSetupError::BadEnvironment>) {
                debug::Tuple(out, "BadEnvironment").value(v.error).finish();
            } else {
                debug::Tuple(out, "LogFile").value(v.error).finish();
            }
        },
        e.value());
}

// Same as the two-argument form with default-constructed SetupOptions.
Result<LoggingGuard, LoggingSetupError> setup_logging(const LoggingConfig& config) {
    return setup_logging(config, SetupOptions{});
}

Result<LoggingGuard, LoggingSetupError> setup_logging(const LoggingConfig& config, SetupOptions options) {
    // 1. The bridge for library records; it stays installed whatever happens below.
    if (!install_library_bridge()) return Err{LoggingSetupError::Log{}};

    // 2. The filter.
    auto filter = Filter::from_env();
    // The filter's own error is moved into BadEnvironment so the caller sees why the environment
    // was rejected.
    if (!filter) return Err{LoggingSetupError::BadEnvironment{std::move(filter).error()}};

    // 3. The log folder's root.
    auto local = platform::local_data_dir();
    if (!local) {
        // No log file exists yet, so these two lines go only to the diagnostics sink before the
        // error is returned.
        write_locked(options.diagnostics, "Failed to find user's local application data directory.\n");
        write_locked(options.diagnostics,
                         "Failed to set up file-based logging because we couldn't determine a root directory "
                         "for log storage.\n");
        return Err{LoggingSetupError::InvalidConfiguration{}};
    }

    // 4. Today's file.
    std::filesystem::path folder = *local;
    // The folder is the local data root followed by each entry of kLogFolderParts, in order.
    for (const char* part : kLogFolderParts) folder /= part;
    // options.clock() is called here, before options.clock is moved into the pipeline at step 6;
    // the move must stay after this call or the clock would be empty.
    auto file = RollingFile::open(folder, config.log_file_name, options.clock(), options.diagnostics);
    if (!file) return Err{LoggingSetupError::LogFile{std::move(file).error()}};

    // 5. The writer thread and its queue.
    auto queue = std::make_shared<LineQueue>();
    // The queue is shared: the writer thread drains it, and the pipeline built below pushes lines
    // into it.
    auto guard = start_file_writer(queue, std::move(*file), options.diagnostics);
    if (!guard) return Err{LoggingSetupError::LogFile{std::move(guard).error()}};

    // 6. The outputs; NO_COLOR is read once, here.
    const bool colour = !no_color_requested(std::getenv("NO_COLOR"));
    auto pipeline = std::make_unique<Pipeline>(std::move(*filter), colour, std::move(options.clock), options.console,
                                               std::move(queue));

    // 7. Install for good.
    if (!detail::install_pipeline(pipeline)) {
        { auto dropped = std::move(*guard); }
        // The inner block moves the guard into a local that is destroyed at its closing brace, so
        // the writer is shut down before this error is returned.
        return Err{LoggingSetupError::GlobalDispatch{}};
    }
    // The caller must keep this guard alive for file logging to continue.
    return std::move(*guard);
}

}  // namespace holdkit::log
