#pragma once
// RocksDB's own diagnostics for a workspace database: its error lines, appended to "LOG" in the
// database folder. RocksDB's built-in log aborts the program when it writes again through a file
// writer that has failed (a full disk makes that likely: its errors come in groups), and it starts
// a new file at every open, renaming the old one, so that a disk full for a while left a pile of
// them. This one appends to the one file, and stops writing for good after a write that failed.
//
// Each open keeps only the first error line RocksDB reports: the ones after it are its consequences,
// and an error that stops writes makes the store reopen the database, which reports it again. So
// while writes are held back on a full disk, each reopen the store tries adds one line at most. The
// file never passes kMaxSize: a line that would take it past drops the oldest lines first, in
// place, keeping the newest kKeptSize bytes.

#include <rocksdb/env.h>

#include <cstdarg>
#include <cstddef>
#include <filesystem>
#include <mutex>

namespace mediahold::db {

class InfoLog final : public rocksdb::Logger {
public:
    static constexpr std::size_t kMaxSize = 256 * 1024;
    static constexpr std::size_t kKeptSize = kMaxSize / 2;
    // A longer line is cut to this, its line end included.
    static constexpr std::size_t kMaxLine = 4096;

    // Opens (or creates) "LOG" in the folder; a log that cannot be opened writes nothing.
    explicit InfoLog(const std::filesystem::path& folder);
    ~InfoLog() override;

    using rocksdb::Logger::Logv;
    void Logv(const char* format, va_list ap) override;

private:
    rocksdb::Status CloseImpl() override;
    void close_file();

    std::mutex lock_;
    int fd_ = -1;  // closed once the open's line is written, or a write failed
};

}  // namespace mediahold::db
