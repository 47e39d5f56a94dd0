#pragma once
// RocksDB's own diagnostics for a workspace database: its error lines, appended to "LOG" in the
// database folder. RocksDB's built-in log aborts the program when it writes again through a file
// writer that has failed (a full disk makes that likely: its errors come in groups), and it starts
// a new file at every open, renaming the old one, so that a disk full for a while left a pile of
// them. This one appends to the one file, and stops writing for good after a write that failed.

#include <rocksdb/env.h>

#include <cstdarg>
#include <filesystem>
#include <mutex>

namespace mediahold::db {

class InfoLog final : public rocksdb::Logger {
public:
    // Opens (or creates) "LOG" in the folder; a log that cannot be opened writes nothing.
    explicit InfoLog(const std::filesystem::path& folder);
    ~InfoLog() override;

    using rocksdb::Logger::Logv;
    void Logv(const char* format, va_list ap) override;

private:
    rocksdb::Status CloseImpl() override;
    void close_file();

    std::mutex lock_;
    int fd_ = -1;
};

}  // namespace mediahold::db
