#pragma once
// Shared pieces of the database tests: a temporary folder, a fixed clock, and raw RocksDB access for
// planting entries that the system itself would never write.

#include "holdkit/testing/temp_dir.hpp"
#include "db/models/model.hpp"

#include <rocksdb/db.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace mediahold::db::test {

using holdkit::testing::TempDir;

// The clock the database reads while a test runs: a settable number of seconds since 1970.
inline std::int64_t g_fake_seconds = 1'700'000'000;
inline std::chrono::system_clock::time_point fake_clock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(g_fake_seconds));
}

// Every file of a folder with its bytes.
inline std::map<std::string, std::string> folder_bytes(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace(entry.path().filename().string(),
                      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return files;
}

class FakeClock {
public:
    explicit FakeClock(std::int64_t seconds = 1'700'000'000) {
        g_fake_seconds = seconds;
        models::set_clock(&fake_clock);
    }
    ~FakeClock() { models::set_clock(nullptr); }
    void set(std::int64_t seconds) { g_fake_seconds = seconds; }
    void advance(std::int64_t seconds = 1) { g_fake_seconds += seconds; }
    std::uint64_t now() const { return static_cast<std::uint64_t>(g_fake_seconds); }
};

// Opens the database folder directly, for planting or inspecting raw entries while no gateway holds it.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        auto status = rocksdb::DB::Open(options, path.string(), &raw);
        if (!status.ok()) throw std::runtime_error(status.ToString());
        db_.reset(raw);
    }
    void put(const std::string& key, const std::string& value) {
        auto status = db_->Put(rocksdb::WriteOptions(), key, value);
        if (!status.ok()) throw std::runtime_error(status.ToString());
    }
    // Moves what is in memory into table files.
    void flush() {
        auto status = db_->Flush(rocksdb::FlushOptions());
        if (!status.ok()) throw std::runtime_error(status.ToString());
    }
    std::map<std::string, std::string> all() {
        std::map<std::string, std::string> entries;
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) entries.emplace(it->key().ToString(), it->value().ToString());
        return entries;
    }

private:
    std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace mediahold::db::test
