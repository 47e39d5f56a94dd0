#pragma once
// The errors of snapshot generation through the media generator child process.

#include "actor/mailbox_error.hpp"
#include "holdkit/error_enum.hpp"
#include "holdkit/io_error.hpp"
#include "proto/decode_error.hpp"

#include <string>
#include <variant>

namespace mediahold::generator {

// A failed exchange with the child, or a child that could not be started.
namespace client_error {
struct Io {
    holdkit::IoError error;
};
struct Protobuf {
    proto::DecodeError error;
};
struct Generator {
    std::string message;
};
struct NoResult {};
struct NoMetadata {};
}  // namespace client_error

class GeneratorClientError
    : public holdkit::ErrorEnum<client_error::Io, client_error::Protobuf, client_error::Generator,
                               client_error::NoResult, client_error::NoMetadata> {
public:
    using Io = client_error::Io;
    using Protobuf = client_error::Protobuf;
    using Generator = client_error::Generator;
    using NoResult = client_error::NoResult;
    using NoMetadata = client_error::NoMetadata;
    using ErrorEnum::ErrorEnum;

    // "Input output error ...", "Protobuf error ...", "Generator error ...", "No result", "No metadata"
    std::string display() const;
    std::string debug() const;
};

// The reply error of GenerateThumbnail.
namespace generator_error {
struct Mailbox {
    actor::MailboxError error;
};
struct Generator {
    std::string text;  // the GeneratorClientError's display text
};
}  // namespace generator_error

class GeneratorError : public holdkit::ErrorEnum<generator_error::Mailbox, generator_error::Generator> {
public:
    using Mailbox = generator_error::Mailbox;
    using Generator = generator_error::Generator;
    using ErrorEnum::ErrorEnum;

    // "Actor framework error: Mailbox has closed" or "Thumbnail generation error: " + text
    std::string display() const;
    // Mailbox(MailboxError(Mailbox has closed)) or Generator("...")
    std::string debug() const;
};

inline void debug_write(std::string& out, const GeneratorClientError& e) { out += e.debug(); }
inline void debug_write(std::string& out, const GeneratorError& e) { out += e.debug(); }

}  // namespace mediahold::generator
