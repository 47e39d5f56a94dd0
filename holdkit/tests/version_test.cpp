/*
 * Tests for the version handshake, in which each side sends eight bytes: a five-letter command
 * word, then the major, minor and patch numbers. read_version_command and write_version_command
 * run either on a ChunkedStream or on a real socket pair. A ChunkedStream is given input, a
 * per-read size limit and an optional per-write limit, and reports bytes consumed, bytes written
 * and write calls. run_awaitable drives one coroutine on the io_context and gives an optional that
 * is empty when the coroutine did not finish.
 */
#include "holdkit/version.hpp"

#include "holdkit/debug.hpp"
#include "holdkit/display.hpp"
#include "holdkit/pipes/packet.hpp"
#include "packet_test_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

namespace {
using holdkit::IoErrorKind;
using holdkit::Result;
using holdkit::testing::ChunkedStream;
using holdkit::testing::kUnlimited;
using holdkit::testing::run_awaitable;
using holdkit::version::Version;
using holdkit::version::VersionCommand;
using holdkit::version::VersionError;
using holdkit::version::VersionMessage;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// read_chunk caps how many bytes each read of the stream returns; kUnlimited gives the rest of the
// input at once.
Result<VersionMessage, VersionError> read_from(const Bytes& input, std::size_t read_chunk = kUnlimited) {
    asio::io_context context;
    ChunkedStream stream(context.get_executor(), input, read_chunk);
    auto result = run_awaitable(context, holdkit::version::read_version_command(stream));
    EXPECT_TRUE(result.has_value()) << "read_version_command did not finish";
    return std::move(*result);
}

// Gives the eight-byte offer: the five word bytes, then major, minor and patch as one byte each.
Bytes with_numbers(std::string_view word, std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    Bytes out = bytes(word);
    out.insert(out.end(), {major, minor, patch});
    return out;
}

TEST(VersionHandshake, ReadsTheThreeCommands) {
    struct Case {
        Bytes input;
        VersionCommand command;
        Version version;
    };
    // 255, 254 and 253 show that each number is one unsigned byte taken as it is.
    const Case cases[] = {
        {with_numbers("mmver", 1, 0, 5), VersionCommand::Ver, {1, 0, 5}},
        {with_numbers("mmvac", 1, 0, 0), VersionCommand::VerAck, {1, 0, 0}},
        {with_numbers("mmvna", 255, 254, 253), VersionCommand::VerNack, {255, 254, 253}},
    };
    for (const auto& c : cases) {
        // An offer split across reads reads the same as one that arrives whole.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, kUnlimited}) {
            // With a chunk of 3, the offer 1.0.5 arrives as "mmv", "er" plus 1, then 0 and 5, so
            // the word and the numbers are split across reads.
            auto read = read_from(c.input, chunk);
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(read->command, c.command);
            EXPECT_EQ(read->version, c.version);
        }
    }
}

// The word is matched exactly, so any change of case or letter is refused, and the error lists the
// five bytes in decimal.
TEST(VersionHandshake, WordsThatAreNoCommandAreRefusedAfterAllEightBytes) {
    struct Case {
        Bytes input;
        const char* display;
    };
    const Case cases[] = {
        {with_numbers("MMVER", 1, 0, 0), "Invalid command: [77, 77, 86, 69, 82]"},
        {with_numbers("mmvex", 1, 0, 0), "Invalid command: [109, 109, 118, 101, 120]"},
        {with_numbers("mmvar", 1, 0, 0), "Invalid command: [109, 109, 118, 97, 114]"},
        {with_numbers("mmvnc", 1, 0, 0), "Invalid command: [109, 109, 118, 110, 99]"},
        {with_numbers("xmver", 1, 0, 0), "Invalid command: [120, 109, 118, 101, 114]"},
        {Bytes(8, 0), "Invalid command: [0, 0, 0, 0, 0]"},
    };
    for (const auto& c : cases) {
        asio::io_context context;
        ChunkedStream stream(context.get_executor(), c.input, 1);
        auto read = run_awaitable(context, holdkit::version::read_version_command(stream));
        ASSERT_TRUE(read.has_value());
        ASSERT_FALSE(*read);
        ASSERT_NE(read->error().invalid_command(), nullptr);
        EXPECT_EQ(read->error().display(), c.display);
        // Eight bytes consumed even after a bad word: the numbers are read before the word is
        // judged, so the stream stays aligned for whatever follows.
        EXPECT_EQ(stream.consumed(), 8u);
    }
}

// Fewer than five bytes fail with the custom "early eof", while five to seven bytes fail with a
// bare UnexpectedEof kind, so the word and the numbers are read by separate steps. "MMVER" plus
// two bytes ends in EOF and not in an invalid command, because the word is judged only after all
// eight bytes arrive.
TEST(VersionHandshake, StreamsThatEndEarlyFailWithIo) {
    struct Case {
        Bytes input;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {{}, "IO error: early eof", R"(Io(Custom { kind: UnexpectedEof, error: "early eof" }))"},
        {bytes("mmve"), "IO error: early eof", R"(Io(Custom { kind: UnexpectedEof, error: "early eof" }))"},
        {bytes("mmver"), "IO error: unexpected end of file", "Io(Kind(UnexpectedEof))"},
        {bytes("mmver\x01"), "IO error: unexpected end of file", "Io(Kind(UnexpectedEof))"},
        {bytes("MMVER\x01\x00"), "IO error: unexpected end of file", "Io(Kind(UnexpectedEof))"},
        {Bytes(7, 0), "IO error: unexpected end of file", "Io(Kind(UnexpectedEof))"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, kUnlimited}) {
            auto read = read_from(c.input, chunk);
            ASSERT_FALSE(read);
            ASSERT_NE(read.error().io(), nullptr);
            EXPECT_EQ(read.error().io()->error.kind(), IoErrorKind::UnexpectedEof);
            EXPECT_EQ(read.error().display(), c.display);
            EXPECT_EQ(holdkit::debug::to_string(read.error()), c.debug);
        }
    }
}

// The reader takes the 8 bytes of the offer and nothing more: a packet the client sent right behind it
// is still there for the packet reader.
TEST(VersionHandshake, ReaderLeavesTheFirstPacketInTheStream) {
    // The packet header for length 2 and "hi" follow the offer directly; consuming exactly 8 shows
    // the version reader does not read ahead, so read_packet still finds them.
    auto packet_header = holdkit::pipes::encode_packet_length(2);
    Bytes input = with_numbers("mmver", 1, 0, 0);
    input.insert(input.end(), packet_header.begin(), packet_header.end());
    input.insert(input.end(), {'h', 'i'});

    asio::io_context context;
    ChunkedStream stream(context.get_executor(), input);
    auto offer = run_awaitable(context, holdkit::version::read_version_command(stream));
    ASSERT_TRUE(offer.has_value() && *offer);
    EXPECT_EQ(stream.consumed(), 8u);
    auto packet = run_awaitable(context, holdkit::pipes::read_packet(stream));
    ASSERT_TRUE(packet.has_value() && *packet);
    EXPECT_EQ(**packet, bytes("hi"));
}

// write_calls() of 1 shows that the word and the numbers go out in a single write. The first case
// gives its expected bytes raw.
TEST(VersionHandshake, WriterProducesTheEightBytesInOneWrite) {
    struct Case {
        VersionCommand command;
        Version version;
        Bytes expected;
    };
    const Case cases[] = {
        {VersionCommand::VerNack, {1, 0, 0}, {0x6D, 0x6D, 0x76, 0x6E, 0x61, 0x01, 0x00, 0x00}},
        {VersionCommand::VerAck, {1, 0, 0}, with_numbers("mmvac", 1, 0, 0)},
        {VersionCommand::Ver, {1, 0, 9}, with_numbers("mmver", 1, 0, 9)},
    };
    for (const auto& c : cases) {
        asio::io_context context;
        ChunkedStream stream(context.get_executor(), {});
        auto written = run_awaitable(context, holdkit::version::write_version_command(stream, c.command, c.version));
        ASSERT_TRUE(written.has_value() && *written);
        EXPECT_EQ(stream.written(), c.expected);
        EXPECT_EQ(stream.write_calls(), 1u);
    }
}

TEST(VersionHandshake, WriterContinuesOverShortWritesAndReportsFailures) {
    asio::io_context context;
    // The last argument caps each write at 3 bytes, so the eight bytes need writes of 3, 3 and 2,
    // and the writer must keep going until all are sent.
    ChunkedStream short_writes(context.get_executor(), {}, kUnlimited, 3);
    auto written = run_awaitable(context, holdkit::version::write_version_command(short_writes, VersionCommand::VerAck,
                                                                                 Version{1, 0, 0}));
    ASSERT_TRUE(written.has_value() && *written);
    EXPECT_EQ(short_writes.written(), with_numbers("mmvac", 1, 0, 0));

    // A stream that accepts zero bytes ends with WriteZero instead of the writer looping forever.
    ChunkedStream stuck(context.get_executor(), {}, kUnlimited, 0);
    auto zero = run_awaitable(context, holdkit::version::write_version_command(stuck, VersionCommand::VerAck,
                                                                              Version{1, 0, 0}));
    ASSERT_TRUE(zero.has_value());
    ASSERT_FALSE(*zero);
    EXPECT_EQ(zero->error().display(), "IO error: failed to write the buffered data");
    EXPECT_EQ(zero->error().io()->error.kind(), IoErrorKind::WriteZero);

    // The peer end is closed before the write, so the write fails and its OS error text and number
    // appear in the display.
    asio::local::stream_protocol::socket a(context), b(context);
    asio::local::connect_pair(a, b);
    b.close();
    auto broken = run_awaitable(context, holdkit::version::write_version_command(a, VersionCommand::VerNack,
                                                                                Version{1, 0, 0}));
    ASSERT_TRUE(broken.has_value());
    ASSERT_FALSE(*broken);
    EXPECT_EQ(broken->error().display(), "IO error: Broken pipe (os error 32)");
}

TEST(VersionHandshake, DisplayAndDebugTexts) {
    using holdkit::debug::to_string;
    namespace display = holdkit::display;
    // The display form shows the version as dotted numbers, while the debug form below names each
    // field.
    EXPECT_EQ((Version{1, 0, 0}.display()), "Version { 1.0.0 }");
    EXPECT_EQ((Version{255, 10, 7}.display()), "Version { 255.10.7 }");
    EXPECT_EQ(to_string(Version{1, 0, 5}), "Version { major: 1, minor: 0, patch: 5 }");

    // The display form of a command adds its word and the word's bytes; the debug form gives only
    // the name.
    EXPECT_EQ(display::to_string(VersionCommand::Ver), "Ver (mmver: [109, 109, 118, 101, 114])");
    EXPECT_EQ(display::to_string(VersionCommand::VerAck), "VerAck (mmvac: [109, 109, 118, 97, 99])");
    EXPECT_EQ(display::to_string(VersionCommand::VerNack), "VerNack (mmvna: [109, 109, 118, 110, 97])");
    EXPECT_EQ(to_string(VersionCommand::VerNack), "VerNack");

    const VersionError invalid = VersionError::InvalidCommand{{77, 77, 86, 69, 82}};
    EXPECT_EQ(invalid.display(), "Invalid command: [77, 77, 86, 69, 82]");
    EXPECT_EQ(to_string(invalid), "InvalidCommand([77, 77, 86, 69, 82])");
}

// Both ends of a real socket: the client's offer, the answer, then packets.
TEST(VersionHandshake, ExchangeOverASocketPair) {
    // Both ends run on one io_context, and run_awaitable calls come one after another. Each
    // eight-byte write finishes in the socket buffer before the matching read is started, so no
    // call waits on the other.
    asio::io_context context;
    asio::local::stream_protocol::socket client(context), server(context);
    asio::local::connect_pair(client, server);

    auto offer = run_awaitable(context, holdkit::version::write_version_command(client, VersionCommand::Ver,
                                                                               Version{1, 0, 7}));
    ASSERT_TRUE(offer.has_value() && *offer);
    auto received = run_awaitable(context, holdkit::version::read_version_command(server));
    ASSERT_TRUE(received.has_value() && *received);
    EXPECT_EQ(**received, (VersionMessage{VersionCommand::Ver, Version{1, 0, 7}}));

    auto answer = run_awaitable(context, holdkit::version::write_version_command(server, VersionCommand::VerAck,
                                                                                Version{1, 0, 0}));
    ASSERT_TRUE(answer.has_value() && *answer);
    auto accepted = run_awaitable(context, holdkit::version::read_version_command(client));
    ASSERT_TRUE(accepted.has_value() && *accepted);
    EXPECT_EQ(**accepted, (VersionMessage{VersionCommand::VerAck, Version{1, 0, 0}}));
}

}  // namespace
