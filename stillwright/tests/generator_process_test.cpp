// Drives the real stillwright binary over its standard streams through its start, its log lines
// and the ways its request stream can end.

#include "generator_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

namespace {
namespace fs = std::filesystem;
using helper::snapshot::Request;
using stillwright::testing::GeneratorProcess;

const fs::path kExecutable = STILLWRIGHT_EXE;
// The binary prints this line when its input ends at a packet boundary or inside a header. A
// normal run that ends by closing the input shows it as its last plain line.
constexpr const char* kEndOfInput = "Error: IO(Kind(UnexpectedEof))";

class Stillwright : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own random folder, and GeneratorProcess points HOME and the state
        // folder into it, so runs share no logs or stderr files.
        std::random_device rd;
        scratch_ = fs::temp_directory_path() / ("stillwright-run-" + std::to_string(rd()));
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path scratch_;
};

// Eight zero bytes make a header announcing a zero-length payload, which decodes as a request with
// every field empty.
TEST_F(Stillwright, LogsEachStepOfItsLife) {
    GeneratorProcess generator(kExecutable, scratch_);
    // An empty packet is a request with empty paths; it fails to open like any missing file.
    generator.send_bytes(std::vector<std::uint8_t>(8, 0));
    const auto reply = generator.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(stillwright::testing::error_text(*reply), "Invalid File");
    // wait closes the input, so after the reply the second wait for a request hits end of input
    // and the process exits with 1.
    EXPECT_EQ(generator.wait(), 1);

    std::vector<std::string> messages;
    std::istringstream in(generator.stderr_text());
    for (std::string line; std::getline(in, line);) {
        // " stillwright: " is 14 characters long, so the substring keeps only the message after
        // it.
        const auto at = line.find(" stillwright: ");
        if (at != std::string::npos) messages.push_back(line.substr(at + 14));
    }
    // The resource folder is the GLSL folder next to the executable, compared in canonical form.
    const std::string resources = fs::canonical(kExecutable.parent_path() / "GLSL").string();
    const std::vector<std::string> expected = {
        "Started....",
        "Resource Path: " + resources,
        "Waiting for a request....",
        R"(Handling request: Request { input: "", output: "", transformation: None })",
        "Waiting for a request....",
    };
    EXPECT_EQ(messages, expected) << generator.stderr_text();

    const auto lines = generator.plain_stderr_lines();
    // The two plain lines are the failed open of the empty path and the end-of-input error.
    ASSERT_EQ(lines.size(), 2u) << generator.stderr_text();
    EXPECT_TRUE(lines[0].starts_with(R"(error opening media file: Exception { what: "Failed to open media file: , Error: -)"))
        << lines[0];
    EXPECT_EQ(lines[1], kEndOfInput);
}

TEST_F(Stillwright, AMissingResourceFolderEndsTheStart) {
    // The copy has no GLSL folder beside it, so the start fails with NotFound before any request
    // is read.
    const fs::path lonely = scratch_ / "bin" / "stillwright";
    fs::create_directories(lonely.parent_path());
    fs::copy_file(kExecutable, lonely);
    GeneratorProcess generator(lonely, scratch_);
    EXPECT_EQ(generator.wait(), 1);
    const auto lines = generator.plain_stderr_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"(Error: IO(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
}

TEST_F(Stillwright, LogsTheResourceFolderInItsDisplayForm) {
    // The byte 0xFF is not valid UTF-8. The logged path shows the replacement character U+FFFD,
    // whose bytes EF BF BD the expected text spells out.
    const fs::path folder = scratch_ / "bin\xff";
    fs::create_directories(folder / "GLSL");
    fs::copy_file(kExecutable, folder / "stillwright");
    GeneratorProcess generator(folder / "stillwright", scratch_);
    // Closing the input at once lets the process start, log its resource path and end on end of
    // input.
    generator.close_input();
    EXPECT_EQ(generator.wait(), 1);
    const std::string shown = fs::canonical(scratch_).string() + "/bin\xEF\xBF\xBD/GLSL";
    EXPECT_NE(generator.stderr_text().find(" stillwright: Resource Path: " + shown + "\n"), std::string::npos)
        << generator.stderr_text();
}

TEST_F(Stillwright, AReplyThatCannotBeWrittenEndsTheProcess) {
    GeneratorProcess generator(kExecutable, scratch_);
    // The reply to the next request has nowhere to go; the broken pipe error ends the process with
    // status 1.
    generator.close_output();
    generator.send_bytes(std::vector<std::uint8_t>(8, 0));  // answered with "Invalid File"
    EXPECT_EQ(generator.wait(), 1);
    const auto lines = generator.plain_stderr_lines();
    ASSERT_FALSE(lines.empty()) << generator.stderr_text();
    EXPECT_EQ(lines.back(), R"(Error: IO(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }))");
}

// Ways the request stream can go wrong; each ends the process with status 1 and one error line.
struct BrokenStream {
    // This name is used both as the generated test name and by PrintTo.
    const char* name;
    std::vector<std::uint8_t> bytes;
    // This is the expected start of the single plain stderr line.
    std::string line_prefix;
};

// gtest prints the parameter by its name instead of dumping its bytes.
void PrintTo(const BrokenStream& s, std::ostream* os) { *os << s.name; }

class StillwrightBrokenStream : public Stillwright, public ::testing::WithParamInterface<BrokenStream> {};

TEST_P(StillwrightBrokenStream, EndsWithStatusOneAndTheError) {
    GeneratorProcess generator(kExecutable, scratch_);
    generator.send_bytes(GetParam().bytes);
    // Closing the input after the bytes makes the stream end exactly where the case cuts it; no
    // reply may come back.
    generator.close_input();
    EXPECT_TRUE(generator.drain_output().empty());
    EXPECT_EQ(generator.wait(), 1);
    const auto lines = generator.plain_stderr_lines();
    ASSERT_EQ(lines.size(), 1u) << generator.stderr_text();
    EXPECT_TRUE(lines[0].starts_with(GetParam().line_prefix)) << lines[0];
}

// Headers are eight bytes of little-endian length. Five bytes end inside the header and give plain
// end of input. A header of 10 followed by two bytes gives "early eof". The bytes 01 00 10 make
// 0x100001 = 1 048 577, one above the 1 048 576 limit. The last case is a complete two-byte packet
// that fails to decode.
INSTANTIATE_TEST_SUITE_P(
    Streams, StillwrightBrokenStream,
    ::testing::Values(
        BrokenStream{"Nothing", {}, kEndOfInput},
        BrokenStream{"CutHeader", {5, 0, 0, 0, 0}, kEndOfInput},
        BrokenStream{"CutPayload",
                     {10, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x01},
                     R"(Error: IO(Custom { kind: UnexpectedEof, error: "early eof" }))"},
        BrokenStream{"Oversized",
                     {0x01, 0x00, 0x10, 0, 0, 0, 0, 0},
                     R"(Error: IO(Custom { kind: InvalidData, error: "Size is suspiciously big: 1048577. Limit is 1048576 bytes" }))"},
        BrokenStream{"Undecodable", {2, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x05}, "Error: Decode("}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
