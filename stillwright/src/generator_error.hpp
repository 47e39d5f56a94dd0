#pragma once
// The media generator's one error type; every error ends the process, which prints its debug form.

#include "jpeg_writer.hpp"

#include "holdkit/io_error.hpp"
#include "holdkit/logging/setup.hpp"
#include "proto/decode_error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace stillwright {

// A text that held a NUL byte: its position and the bytes. NulError(3, [97, 98, 99, 0])
struct NulError {
    std::size_t position = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const NulError&, const NulError&) = default;
};
void debug_write(std::string& out, const NulError& error);

// A failed renderer construction: Nul(..), InvalidPath or IO(..).
struct RendererError {
    struct InvalidPath {
        friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
    };
    std::variant<NulError, InvalidPath, holdkit::IoError> kind;
    friend bool operator==(const RendererError&, const RendererError&) = default;
};
void debug_write(std::string& out, const RendererError& error);

// The snapshot writer did not finish: JoinError::Panic("what it threw").
struct JoinError {
    std::string panic;
    friend bool operator==(const JoinError&, const JoinError&) = default;
};
void debug_write(std::string& out, const JoinError& error);

// The variants in their fixed order. Prints as the variant's name with its payload in parentheses.
struct MediaGeneratorError {
    struct IO {
        holdkit::IoError error;
    };
    struct ThumbnailEngine {
        RendererError error;
    };
    struct CString {
        NulError error;
    };
    struct Decode {
        proto::DecodeError error;
    };
    struct Jpeg {
        JpegError error;
    };
    struct Join {
        JoinError error;
    };
    struct Logger {
        holdkit::log::LoggingSetupError error;
    };
    std::variant<IO, ThumbnailEngine, CString, Decode, Jpeg, Join, Logger> kind;
};
void debug_write(std::string& out, const MediaGeneratorError& error);

}  // namespace stillwright
