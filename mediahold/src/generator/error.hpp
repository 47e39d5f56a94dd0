#pragma once
// The errors of snapshot generation through the media generator child process.

#include "actor/mailbox_error.hpp"
#include "holdkit/io_error.hpp"
#include "proto/decode_error.hpp"

#include <string>
#include <variant>

namespace mediahold::generator {

// A failed exchange with the child, or a child that could not be started.
class GeneratorClientError {
public:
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
    using Variant = std::variant<Io, Protobuf, Generator, NoResult, NoMetadata>;

    template <class V>
        requires std::constructible_from<Variant, V&&>
    GeneratorClientError(V&& v) : value_(std::forward<V>(v)) {}
    const Variant& variant() const { return value_; }

    // "Input output error ...", "Protobuf error ...", "Generator error ...", "No result", "No metadata"
    std::string display() const;
    std::string debug() const;

private:
    Variant value_;
};

// The reply error of GenerateThumbnail.
class GeneratorError {
public:
    struct Mailbox {
        actor::MailboxError error;
    };
    struct Generator {
        std::string text;  // the GeneratorClientError's display text
    };
    using Variant = std::variant<Mailbox, Generator>;

    template <class V>
        requires std::constructible_from<Variant, V&&>
    GeneratorError(V&& v) : value_(std::forward<V>(v)) {}
    const Variant& variant() const { return value_; }

    // "Actor framework error: Mailbox has closed" or "Thumbnail generation error: " + text
    std::string display() const;
    // Mailbox(MailboxError(Mailbox has closed)) or Generator("...")
    std::string debug() const;

private:
    Variant value_;
};

inline void debug_write(std::string& out, const GeneratorClientError& e) { out += e.debug(); }
inline void debug_write(std::string& out, const GeneratorError& e) { out += e.debug(); }

}  // namespace mediahold::generator
