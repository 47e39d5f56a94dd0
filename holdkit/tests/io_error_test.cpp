/*
 * Checks how IoError classifies and prints errors built from an OS error number, from a kind with
 * or without a custom message, and from a std::error_code, including one from the asio error set.
 */
#include "holdkit/io_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

namespace {
using holdkit::IoError;
using holdkit::IoErrorKind;

TEST(IoError, OsErrorsShowTheSystemTextAndCode) {
    auto e = IoError::from_os(ENOENT);
    EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
    // The display form puts the OS error number after the system's message text, and the debug
    // form repeats the code, kind and message.
    EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

TEST(IoError, CustomAndKindErrors) {
    auto eof = IoError::custom(IoErrorKind::UnexpectedEof, "early eof");
    EXPECT_EQ(eof.display(), "early eof");
    EXPECT_EQ(eof.debug(), R"(Custom { kind: UnexpectedEof, error: "early eof" })");
    auto kind = IoError::from_kind(IoErrorKind::UnexpectedEof);
    EXPECT_EQ(kind.display(), "unexpected end of file");
    EXPECT_EQ(kind.debug(), "Kind(UnexpectedEof)");
}

TEST(IoError, FromErrorCode) {
    EXPECT_EQ(IoError::from_error_code(std::error_code(EPIPE, std::system_category())).kind(),
              IoErrorKind::BrokenPipe);
    EXPECT_EQ(IoError::from_error_code(asio::error::eof).kind(), IoErrorKind::UnexpectedEof);
}
}  // namespace
