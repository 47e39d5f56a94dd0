/*
 * Tests the packet framing used over pipes and sockets: an 8-byte little-endian length header
 * followed by that many payload bytes. The async read_packet and write_packet are driven through
 * ChunkedStream, which serves reads and takes writes in fixed-size chunks and counts consumed
 * bytes, so short transfers and exact stream positions can be checked. Real socket pairs and pipes
 * cover concurrent use, closed peers and the blocking descriptor forms. The reader refuses lengths
 * above MAX_PACKET_SIZE right after the header, and end of stream gives one text before the header
 * and another inside it.
 */
#include "holdkit/pipes/packet.hpp"

#include "packet_test_stream.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using holdkit::IoError;
using holdkit::IoErrorKind;
using holdkit::Result;
using holdkit::pipes::MAX_PACKET_SIZE;
using holdkit::pipes::Payload;
using holdkit::testing::ChunkedStream;
using holdkit::testing::kUnlimited;
using holdkit::testing::run_awaitable;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes header(std::uint64_t length) {
    // The encoded header is copied into a vector so it can be concatenated with payload bytes.
    auto h = holdkit::pipes::encode_packet_length(length);
    return Bytes(h.begin(), h.end());
}

// Runs one read_packet to completion on the given context and stream. If it never finishes, the
// test is marked failed and an Other error is returned, so callers do not dereference an empty
// result.
Result<Payload, IoError> read_one(asio::io_context& context, ChunkedStream& stream) {
    auto result = run_awaitable(context, holdkit::pipes::read_packet(stream));
    EXPECT_TRUE(result.has_value()) << "read_packet did not finish";
    return result ? std::move(*result) : Result<Payload, IoError>(holdkit::Err{IoError::from_kind(IoErrorKind::Other)});
}

Result<Payload, IoError> read_from(Bytes input, std::size_t read_chunk = kUnlimited) {
    asio::io_context context;
    ChunkedStream stream(context.get_executor(), std::move(input), read_chunk);
    return read_one(context, stream);
}

// Byte 0 holds the lowest byte of the length. Eight 0xFF bytes decode to the largest uint64 value
// without overflowing.
TEST(PacketFraming, HeaderIsLittleEndianLength) {
    EXPECT_EQ(header(0x0102030405060708), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(holdkit::pipes::decode_packet_length({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
              18446744073709551615u);
}

TEST(PacketFraming, WrittenPacketIsHeaderThenPayload) {
    asio::io_context context;
    ChunkedStream stream(context.get_executor(), {});
    const Bytes payload = bytes("abc");
    auto written = run_awaitable(context, holdkit::pipes::write_packet(stream, payload));
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(*written);
    EXPECT_EQ(stream.written(), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
}

// Packets written with 3-byte writes and read back with reads of every size come out whole and in order,
// each read leaving the stream at the start of the next packet.
TEST(PacketFraming, RoundTripOverShortReadsAndWrites) {
    // Two empty packets are included to check that a zero-length payload needs no bytes beyond its
    // header.
    const std::vector<Bytes> packets = {Bytes{}, bytes("a"), Bytes(1000, 0x5A), bytes("12345678"), Bytes{},
                                        bytes("last")};
    for (std::size_t write_chunk : {std::size_t{1}, std::size_t{3}, kUnlimited}) {
        asio::io_context context;
        ChunkedStream sink(context.get_executor(), {}, kUnlimited, write_chunk);
        for (const auto& p : packets) {
            auto written = run_awaitable(context, holdkit::pipes::write_packet(sink, p));
            ASSERT_TRUE(written.has_value() && *written);
        }
        // With 3-byte writes the 1000-byte packet alone needs more than 300 calls, so this shows
        // the writer loops over short writes and does not assume one write is enough.
        if (write_chunk == 3) {
            EXPECT_GT(sink.write_calls(), 2 * packets.size());
        }

        for (std::size_t read_chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, kUnlimited}) {
            SCOPED_TRACE("write chunk " + std::to_string(write_chunk) + ", read chunk " + std::to_string(read_chunk));
            // The same bytes are read back with each read chunk size. offset checks after each
            // packet that exactly 8 + payload size bytes were consumed, so the reader never reads
            // ahead into the next packet.
            ChunkedStream source(context.get_executor(), sink.written(), read_chunk);
            std::size_t offset = 0;
            for (const auto& p : packets) {
                auto read = read_one(context, source);
                ASSERT_TRUE(read) << read.error().display();
                EXPECT_EQ(*read, p);
                offset += 8 + p.size();
                EXPECT_EQ(source.consumed(), offset);
            }
            auto end = read_one(context, source);
            ASSERT_FALSE(end);
            // A clean end exactly at a packet boundary gives the plain "unexpected end of file"
            // text.
            EXPECT_EQ(end.error().display(), "unexpected end of file");
        }
    }
}

TEST(PacketFraming, EmptyPacketIsFollowedAtOnceByTheNext) {
    asio::io_context context;
    ChunkedStream stream(context.get_executor(), concat({header(0), header(3), bytes("xyz"), bytes("tail")}));
    auto first = read_one(context, stream);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    // A zero-length header ends the read after 8 bytes. The next header starts at byte 8, and 8 +
    // 8 + 3 gives 19 after the second packet.
    EXPECT_EQ(stream.consumed(), 8u);
    auto second = read_one(context, stream);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, bytes("xyz"));
    EXPECT_EQ(stream.consumed(), 19u);  // "tail" stays in the stream
}

TEST(PacketFraming, LengthAtTheLimitIsAccepted) {
    Bytes payload(MAX_PACKET_SIZE);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // Little-endian 0x00, 0x00, 0x10 is 0x100000, which is 1048576 and equal to MAX_PACKET_SIZE,
    // so the length check allows the limit itself.
    const Bytes input = concat({Bytes{0x00, 0x00, 0x10, 0, 0, 0, 0, 0}, payload});
    auto read = read_from(input, 65536);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->size(), 1048576u);
    EXPECT_EQ(*read, payload);
}

// 0x01, 0x00, 0x10 is one byte over the limit. consumed() staying at 8 shows the reader stops
// after the header and reads none of the 64 bytes after it.
TEST(PacketFraming, LengthsAboveTheLimitAreRefusedBeforeThePayload) {
    struct Case {
        Bytes header;
        const char* text;
    };
    const Case cases[] = {
        {{0x01, 0x00, 0x10, 0, 0, 0, 0, 0}, "Size is suspiciously big: 1048577. Limit is 1048576 bytes"},
        {{0x00, 0x00, 0x20, 0, 0, 0, 0, 0}, "Size is suspiciously big: 2097152. Limit is 1048576 bytes"},
        {Bytes(8, 0xFF), "Size is suspiciously big: 18446744073709551615. Limit is 1048576 bytes"},
    };
    for (const auto& c : cases) {
        asio::io_context context;
        ChunkedStream stream(context.get_executor(), concat({c.header, Bytes(64, 1)}));
        auto read = read_one(context, stream);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), IoErrorKind::InvalidData);
        EXPECT_EQ(read.error().display(), c.text);
        EXPECT_EQ(stream.consumed(), 8u) << "the payload must not be read";
    }
}

TEST(PacketFraming, CutStreamsGiveTheirOwnTexts) {
    struct Case {
        Bytes input;
        const char* display;
        const char* debug;
    };
    // Input that ends before the header is complete gives the plain UnexpectedEof kind, including
    // no input at all. Input that ends inside the payload gives a custom "early eof" error. Both
    // chunk sizes must give the same result.
    const Case cases[] = {
        {{}, "unexpected end of file", "Kind(UnexpectedEof)"},
        {{5, 0, 0, 0, 0}, "unexpected end of file", "Kind(UnexpectedEof)"},
        {{5, 0, 0, 0, 0, 0, 0}, "unexpected end of file", "Kind(UnexpectedEof)"},
        {concat({header(4), bytes("ab")}), "early eof", R"(Custom { kind: UnexpectedEof, error: "early eof" })"},
        {header(1), "early eof", R"(Custom { kind: UnexpectedEof, error: "early eof" })"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, kUnlimited}) {
            auto read = read_from(c.input, chunk);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind(), IoErrorKind::UnexpectedEof);
            EXPECT_EQ(read.error().display(), c.display);
            EXPECT_EQ(read.error().debug(), c.debug);
        }
    }
}

// The writer does not enforce the limit and writes all 8 + 2097152 bytes, while the reader refuses
// that length.
TEST(PacketFraming, OversizedPayloadIsWrittenAndRefusedByTheReader) {
    asio::io_context context;
    ChunkedStream sink(context.get_executor(), {});
    const Bytes payload(2097152, 0x11);
    auto written = run_awaitable(context, holdkit::pipes::write_packet(sink, payload));
    ASSERT_TRUE(written.has_value() && *written);
    EXPECT_EQ(sink.written().size(), 8 + payload.size());

    auto read = read_from(sink.written());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "Size is suspiciously big: 2097152. Limit is 1048576 bytes");
}

TEST(PacketFraming, WriteThatTakesNothingFails) {
    asio::io_context context;
    // A write chunk of 0 makes every write take no bytes, and the writer turns that into WriteZero
    // instead of looping forever.
    ChunkedStream sink(context.get_executor(), {}, kUnlimited, 0);
    auto written = run_awaitable(context, holdkit::pipes::write_packet(sink, bytes("x")));
    ASSERT_TRUE(written.has_value());
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(written->error().display(), "write zero");
}

TEST(PacketFraming, StreamErrorsArePassedOnUnchanged) {
    asio::io_context context;
    ChunkedStream stream(context.get_executor(), concat({header(2), bytes("ok")}));
    // fail_next_with makes the next stream operation fail with this code. The OS error reaches the
    // caller unchanged, with its system text and number.
    stream.fail_next_with(std::error_code(ECONNRESET, std::system_category()));
    auto read = read_one(context, stream);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "Connection reset by peer (os error 104)");

    stream.fail_next_with(std::error_code(EPIPE, std::system_category()));
    auto written = run_awaitable(context, holdkit::pipes::write_packet(stream, bytes("x")));
    ASSERT_TRUE(written.has_value());
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().display(), "Broken pipe (os error 32)");
}

// Over a real socket pair: both halves in use at once, and a peer that goes away.
TEST(PacketFraming, UnixSocketPair) {
    // connect_pair gives two connected local stream sockets on one context, so the reader and
    // writer coroutines run alongside each other.
    asio::io_context context;
    asio::local::stream_protocol::socket left(context), right(context);
    asio::local::connect_pair(left, right);

    std::vector<Bytes> received;
    std::optional<IoError> end;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto packet = co_await holdkit::pipes::read_packet(right);
                if (!packet) {
                    // The loop ends only on an error; the expected one is end of stream after left
                    // is closed.
                    end = packet.error();
                    co_return;
                }
                received.push_back(std::move(*packet));
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    // The 300000-byte packet is large enough that it cannot go through the socket in one transfer,
    // so the reader and writer must alternate.
    const std::vector<Bytes> sent = {bytes("one"), Bytes{}, Bytes(300000, 0x42), bytes("four")};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (const auto& p : sent) {
                auto written = co_await holdkit::pipes::write_packet(left, p);
                EXPECT_TRUE(written);
            }
            // Closing the writing end is what lets the reader's loop end, so that context.run()
            // returns.
            left.close();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    context.run();  // both end: the reader at the end of the stream
    EXPECT_EQ(received, sent);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->display(), "unexpected end of file");

    // Writing to a closed peer reports the broken pipe instead of raising SIGPIPE.
    asio::local::stream_protocol::socket a(context), b(context);
    // A fresh pair whose reading end is closed before anything is written.
    asio::local::connect_pair(a, b);
    b.close();
    auto written = run_awaitable(context, holdkit::pipes::write_packet(a, bytes("gone")));
    ASSERT_TRUE(written.has_value());
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().kind(), IoErrorKind::BrokenPipe);
}

// The blocking form on descriptors, as the media generator uses it on its standard streams.
class BlockingPacketFraming : public ::testing::Test {
protected:
    void SetUp() override {
        // SIGPIPE is ignored so that writing to a pipe with no reader returns EPIPE instead of
        // killing the test process. O_CLOEXEC keeps the descriptors out of any child process.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        close_read();
        close_write();
    }
    // The descriptor is reset to -1 when closed, so TearDown and earlier explicit closes never
    // close it twice.
    void close_read() {
        if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
    }
    // Writes raw bytes straight into the pipe and requires the whole write to go through.
    void put(const Bytes& raw) { ASSERT_EQ(::write(fds_[1], raw.data(), raw.size()), static_cast<ssize_t>(raw.size())); }
    int fds_[2] = {-1, -1};
};

TEST_F(BlockingPacketFraming, RoundTripIncludingTheLimit) {
    const std::vector<Bytes> packets = {bytes("request"), Bytes{}, Bytes(MAX_PACKET_SIZE, 0x33), bytes("z")};
    // The writer runs on its own thread because a MAX_PACKET_SIZE payload is larger than the pipe
    // can buffer, so writing would block until the reader drains it.
    std::thread writer([&] {
        for (const auto& p : packets) EXPECT_TRUE(holdkit::pipes::blocking::write_packet(fds_[1], p));
        close_write();
    });
    for (const auto& p : packets) {
        auto read = holdkit::pipes::blocking::read_packet(fds_[0]);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(*read, p);
    }
    // The writer closed its end after the last packet, so one more read sees end of stream before
    // any header.
    auto end = holdkit::pipes::blocking::read_packet(fds_[0]);
    writer.join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), "unexpected end of file");
}

TEST_F(BlockingPacketFraming, CutAndOversizedPackets) {
    put(concat({header(0), header(3), bytes("ab")}));
    close_write();
    auto empty = holdkit::pipes::blocking::read_packet(fds_[0]);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto cut = holdkit::pipes::blocking::read_packet(fds_[0]);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().debug(), R"(Custom { kind: UnexpectedEof, error: "early eof" })");

    // TearDown then SetUp gives a fresh pipe for the next case within the same test.
    TearDown();
    SetUp();
    put(concat({Bytes{0x01, 0x00, 0x10, 0, 0, 0, 0, 0}, bytes("rest")}));
    auto big = holdkit::pipes::blocking::read_packet(fds_[0]);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "Size is suspiciously big: 1048577. Limit is 1048576 bytes");
    char rest[4];
    // The four bytes after the refused header are still in the pipe, which shows the blocking
    // reader also stops right after the header.
    EXPECT_EQ(::read(fds_[0], rest, 4), 4) << "the reader must stop after the header";

    TearDown();
    SetUp();
    // Five bytes is less than a header, so this gives the plain UnexpectedEof kind and not "early
    // eof".
    put({1, 2, 3, 4, 5});
    close_write();
    auto short_header = holdkit::pipes::blocking::read_packet(fds_[0]);
    ASSERT_FALSE(short_header);
    EXPECT_EQ(short_header.error().debug(), "Kind(UnexpectedEof)");
}

// With the read end closed, the write fails with EPIPE. SIGPIPE was ignored in SetUp, so the
// process keeps running.
TEST_F(BlockingPacketFraming, WriteToClosedReaderAndBadDescriptor) {
    close_read();
    auto written = holdkit::pipes::blocking::write_packet(fds_[1], bytes("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "Broken pipe (os error 32)");

    // An invalid descriptor gives the OS error EBADF as the read error.
    auto read = holdkit::pipes::blocking::read_packet(-1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "Bad file descriptor (os error 9)");
}

// The async writer and the blocking reader speak the same format.
TEST(PacketFraming, AsyncWriterBlockingReader) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::io_context context;
    // The socket takes ownership of fds[0] and closes it when destroyed; fds[1] is read with the
    // blocking reader and closed by hand.
    asio::local::stream_protocol::socket writer(context, asio::local::stream_protocol(), fds[0]);
    auto written = run_awaitable(context, holdkit::pipes::write_packet(writer, bytes("reply")));
    ASSERT_TRUE(written.has_value() && *written);
    auto read = holdkit::pipes::blocking::read_packet(fds[1]);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes("reply"));
    ::close(fds[1]);
}

}  // namespace
