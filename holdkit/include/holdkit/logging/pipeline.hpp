#pragma once
// The process's event pipeline: the filter and the two text outputs. Standard error is written by
// the emitting thread under the stream's lock; the file gets the same line through the queue.

#include "holdkit/logging/file_writer.hpp"
#include "holdkit/logging/filter.hpp"
#include "holdkit/logging/line.hpp"

#include <cstdio>
#include <memory>

namespace holdkit::log {

class Pipeline {
public:
    Pipeline(Filter filter, bool colour, Clock clock, std::FILE* console, std::shared_ptr<LineQueue> file)
        : filter_(std::move(filter)), colour_(colour), clock_(std::move(clock)), console_(console),
          file_(std::move(file)) {}

    bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }
    int max_level() const noexcept { return filter_.max_level(); }
    // Formats and writes one event that passed the filter.
    void dispatch(Level level, std::string_view target, std::string_view message,
                  std::span<const FieldText> fields) const;

private:
    Filter filter_;
    bool colour_;
    Clock clock_;
    std::FILE* console_;
    std::shared_ptr<LineQueue> file_;
};

namespace detail {
// Makes the pipeline the process's one pipeline for good. False when there is one already.
bool install_pipeline(std::unique_ptr<Pipeline>& pipeline) noexcept;
bool pipeline_installed() noexcept;
}  // namespace detail

}  // namespace holdkit::log
