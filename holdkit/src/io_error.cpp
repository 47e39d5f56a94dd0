/*
 * Turns OS error numbers and std::error_code values into an IoError kind, and writes an IoError as
 * text. An IoError holds a kind plus an OS code, a custom message, or neither. Both display() and
 * debug() pick their form by which of these is present, with the OS code checked first. The kind
 * tables give each kind the name that debug output uses and the description that display falls
 * back to.
 */
#include "holdkit/io_error.hpp"

#include "holdkit/debug.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

namespace holdkit {

namespace {
struct KindText {
    std::string_view name;
    std::string_view description;
};

KindText kind_text(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return {"NotFound", "entity not found"};
        case IoErrorKind::PermissionDenied: return {"PermissionDenied", "permission denied"};
        case IoErrorKind::ConnectionRefused: return {"ConnectionRefused", "connection refused"};
        case IoErrorKind::ConnectionReset: return {"ConnectionReset", "connection reset"};
        case IoErrorKind::ConnectionAborted: return {"ConnectionAborted", "connection aborted"};
        case IoErrorKind::NotConnected: return {"NotConnected", "not connected"};
        case IoErrorKind::AddrInUse: return {"AddrInUse", "address in use"};
        case IoErrorKind::AddrNotAvailable: return {"AddrNotAvailable", "address not available"};
        case IoErrorKind::BrokenPipe: return {"BrokenPipe", "broken pipe"};
        case IoErrorKind::AlreadyExists: return {"AlreadyExists", "entity already exists"};
        case IoErrorKind::WouldBlock: return {"WouldBlock", "operation would block"};
        case IoErrorKind::NotADirectory: return {"NotADirectory", "not a directory"};
        case IoErrorKind::IsADirectory: return {"IsADirectory", "is a directory"};
        case IoErrorKind::DirectoryNotEmpty: return {"DirectoryNotEmpty", "directory not empty"};
        case IoErrorKind::ReadOnlyFilesystem: return {"ReadOnlyFilesystem", "read-only filesystem or storage medium"};
        case IoErrorKind::InvalidInput: return {"InvalidInput", "invalid input parameter"};
        case IoErrorKind::InvalidData: return {"InvalidData", "invalid data"};
        case IoErrorKind::TimedOut: return {"TimedOut", "timed out"};
        case IoErrorKind::WriteZero: return {"WriteZero", "write zero"};
        case IoErrorKind::StorageFull: return {"StorageFull", "no storage space"};
        case IoErrorKind::Interrupted: return {"Interrupted", "operation interrupted"};
        case IoErrorKind::Unsupported: return {"Unsupported", "unsupported"};
        case IoErrorKind::UnexpectedEof: return {"UnexpectedEof", "unexpected end of file"};
        case IoErrorKind::OutOfMemory: return {"OutOfMemory", "out of memory"};
        case IoErrorKind::Other: return {"Other", "other error"};
        case IoErrorKind::Uncategorized: return {"Uncategorized", "uncategorized error"};
    }
    // Reached only for a value outside the enumerators, since every case of the switch returns.
    return {"Other", "other error"};
}
// The platform's text for an error number. The programs never set a locale, so this is what
// strerror gives, without its per-call message-catalogue look-up.
const char* os_error_text(int code) {
    // strerrordesc_np gives null for a number it does not know; strerror then builds its generic
    // text for that number.
    if (const char* text = ::strerrordesc_np(code)) return text;
    return std::strerror(code);
}

}  // namespace

std::string_view kind_name(IoErrorKind kind) { return kind_text(kind).name; }
std::string_view kind_description(IoErrorKind kind) { return kind_text(kind).description; }

// Several numbers can share one kind, such as EACCES and EPERM. Any number not listed, EBADF for
// one, becomes Uncategorized.
IoErrorKind kind_from_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ENOSPC: return IoErrorKind::StorageFull;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Uncategorized;
    }
}

// The raw number is kept beside the derived kind so that display and debug can print the
// platform's text for it.
IoError IoError::from_os(int code) { return IoError(kind_from_errno(code), code, std::nullopt); }
// Reads errno at once, so it must be called before anything else that could change errno.
IoError IoError::last_os_error() { return from_os(errno); }
IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError(kind, std::nullopt, std::move(message));
}
// With neither a code nor a message, display falls back to the kind's description.
IoError IoError::from_kind(IoErrorKind kind) { return IoError(kind, std::nullopt, std::nullopt); }

// Codes from the system and generic categories, and from asio's system category, are errno values
// and go through from_os. asio's end-of-stream becomes UnexpectedEof without a code. Any other
// code keeps its own message under the Other kind.
IoError IoError::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::error::get_system_category()) {
        return from_os(ec.value());
    }
    if (ec == asio::error::eof) return from_kind(IoErrorKind::UnexpectedEof);
    return custom(IoErrorKind::Other, ec.message());
}

// An OS code wins over a message, and a message wins over the kind description. For example,
// ENOENT gives "No such file or directory (os error 2)".
std::string IoError::display() const {
    if (os_code_) {
        std::string text = os_error_text(*os_code_);
        text += " (os error ";
        text += std::to_string(*os_code_);
        text += ')';
        return text;
    }
    if (message_) return *message_;
    return std::string(kind_description(kind_));
}

// The kind is written through the verbatim calls. The OS text and the custom message are written
// through the plain field calls.
std::string IoError::debug() const {
    std::string out;
    if (os_code_) {
        debug::Record(out, "Os")
            .field("code", *os_code_)
            .field_verbatim("kind", kind_name(kind_))
            .field("message", std::string_view(os_error_text(*os_code_)))
            .finish();
    } else if (message_) {
        debug::Record(out, "Custom").field_verbatim("kind", kind_name(kind_)).field("error", *message_).finish();
    } else {
        // A bare kind is written as a tuple named "Kind" holding only the kind name.
        debug::Tuple(out, "Kind").value_verbatim(kind_name(kind_)).finish();
    }
    return out;
}

}  // namespace holdkit
