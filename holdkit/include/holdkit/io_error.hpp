#pragma once
// An I/O error as the system reports it: a kind, and either the OS error code or a message of our own.
// Display: the OS text then " (os error N)", or the message, or the kind's description.
// Debug:   Os { code: 2, kind: NotFound, message: "No such file or directory" },
//          Custom { kind: UnexpectedEof, error: "early eof" }, or Kind(NotFound).

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace holdkit {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

std::string_view kind_name(IoErrorKind kind);
std::string_view kind_description(IoErrorKind kind);

class IoError {
public:
    // From an errno value.
    static IoError from_os(int code);
    // From the current errno.
    static IoError last_os_error();
    static IoError custom(IoErrorKind kind, std::string message);
    static IoError from_kind(IoErrorKind kind);
    // From a std::error_code (Asio, std::filesystem): system codes keep their number; Asio's end of
    // stream becomes UnexpectedEof.
    static IoError from_error_code(const std::error_code& ec);

    IoErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const { return os_code_; }

    std::string display() const;
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(IoErrorKind kind, std::optional<int> code, std::optional<std::string> message)
        : kind_(kind), os_code_(code), message_(std::move(message)) {}

    IoErrorKind kind_;
    std::optional<int> os_code_;
    std::optional<std::string> message_;
};

IoErrorKind kind_from_errno(int code);

inline void debug_write(std::string& out, const IoError& e) { out += e.debug(); }
inline void debug_write(std::string& out, IoErrorKind k) { out += kind_name(k); }

}  // namespace holdkit
