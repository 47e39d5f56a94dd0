#pragma once
// A file of a database folder mapped read-only into memory: its bytes without a copy. The checks of a
// folder read whole write-ahead logs and table files of tens of megabytes, which a copy into memory
// would take longer to fault in and fill than the checks take to read.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace mediahold::db {

class MappedFile {
public:
    // None where the file cannot be opened or mapped.
    static std::optional<MappedFile> open(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat info {};
        MappedFile file;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            file.size_ = static_cast<std::size_t>(info.st_size);
            file.data_ = file.size_ == 0 ? nullptr
                                         : ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        }
        ::close(fd);
        if (file.data_ == MAP_FAILED || (file.data_ == nullptr && file.size_ != 0) || !S_ISREG(info.st_mode)) {
            file.data_ = nullptr;
            return std::nullopt;
        }
        return file;
    }

    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }

    std::string_view bytes() const { return {static_cast<const char*>(data_), data_ == nullptr ? 0 : size_}; }

private:
    MappedFile() = default;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace mediahold::db
