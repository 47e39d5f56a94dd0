/*
 * Checks the text forms of generator errors and the choice of generator program name from the
 * running executable's path. Display forms put a category phrase before the inner text; debug
 * forms name the variant and quote and escape what it holds.
 */
#include "generator/error.hpp"
#include "generator/file_name.hpp"

#include <gtest/gtest.h>

namespace mediahold::generator {
namespace {

TEST(GeneratorErrorTest, DisplayAndDebugForms) {
    struct Case {
        GeneratorClientError error;
        std::string display;
        std::string debug;
    };
    // The Protobuf case shows the decode stack entry joined as message.field ahead of the
    // description, and the Generator case shows inner quotes escaped once more in debug form.
    const std::vector<Case> cases = {
        {GeneratorClientError::Io{holdkit::IoError::custom(holdkit::IoErrorKind::UnexpectedEof, "early eof")},
         "Input output error early eof", "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"},
        {GeneratorClientError::Protobuf{proto::DecodeError{"invalid wire type value: 6", {{"MediaInfo", "fps"}}}},
         "Protobuf error failed to decode Protobuf message: MediaInfo.fps: invalid wire type value: 6",
         "Protobuf(DecodeError { description: \"invalid wire type value: 6\", stack: [(\"MediaInfo\", \"fps\")] })"},
        {GeneratorClientError::Generator{"no \"video\""}, "Generator error no \"video\"",
         "Generator(\"no \\\"video\\\"\")"},
        {GeneratorClientError::NoResult{}, "No result", "NoResult"},
        {GeneratorClientError::NoMetadata{}, "No metadata", "NoMetadata"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Wrapping any client error's display text in GeneratorError::Generator adds one further
        // prefix, so a wrapped message reads outer prefix, then category, then detail.
        GeneratorError wrapped = GeneratorError::Generator{c.error.display()};
        EXPECT_EQ(wrapped.display(), "Thumbnail generation error: " + c.display);
    }
    // Mailbox errors take the actor framework prefix, and their debug form nests the
    // MailboxError's display text.
    GeneratorError mailbox = GeneratorError::Mailbox{actor::MailboxError::closed()};
    EXPECT_EQ(mailbox.display(), "Actor framework error: Mailbox has closed");
    EXPECT_EQ(mailbox.debug(), "Mailbox(MailboxError(Mailbox has closed))");
    GeneratorError timeout = GeneratorError::Mailbox{actor::MailboxError::timeout()};
    EXPECT_EQ(timeout.display(), "Actor framework error: Message delivery timed out");
    // Debug form keeps held text verbatim inside quotes, even when that text looks like another
    // error's display form.
    GeneratorError text = GeneratorError::Generator{"Input output error x"};
    EXPECT_EQ(text.debug(), "Generator(\"Input output error x\")");
}

// A lowercase executable stem beginning with the program's own name picks the short generator name
// whatever its extension or suffix; a different case, another name, a path with no file name, an
// empty path or a failed lookup all give the longer name.
TEST(GeneratorFileNameTest, TheProgramsOwnNameChoosesTheGenerator) {
    using Exe = holdkit::Result<std::filesystem::path, holdkit::IoError>;
    struct Case {
        Exe exe;
        std::string name;
    };
    const std::vector<Case> cases = {
        {std::filesystem::path("/opt/q/mediahold"), "stillwright"},
        {std::filesystem::path("/opt/q/mediahold.exe"), "stillwright"},
        {std::filesystem::path("/opt/q/mediahold-test.bin"), "stillwright"},
        {std::filesystem::path("/opt/q/mediahold_generator_tests"), "stillwright"},
        {std::filesystem::path("/opt/q/MediaHold"), "Quorvane Stillwright"},
        {std::filesystem::path("/opt/q/quorvane-media"), "Quorvane Stillwright"},
        {std::filesystem::path("/opt/q/"), "Quorvane Stillwright"},
        {std::filesystem::path(""), "Quorvane Stillwright"},
        {holdkit::Err{holdkit::IoError::from_os(ENOENT)}, "Quorvane Stillwright"},
    };
    for (const Case& c : cases) {
        // The streamed path, or "error" for the failed lookup, tells which case failed.
        EXPECT_EQ(generator_file_name(c.exe), c.name) << (c.exe ? c.exe->string() : "error");
    }
}

}  // namespace
}  // namespace mediahold::generator
