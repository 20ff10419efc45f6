#include "nativebridge/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace nimbra::nativebridge {
namespace {

// Two connected ends of a socket pair.
struct Pair {
    std::unique_ptr<Connection> client;
    std::unique_ptr<Connection> service;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = std::make_unique<Connection>(UniqueFd(fds[0]));
        service = std::make_unique<Connection>(UniqueFd(fds[1]));
    }
};

std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::uint32_t readHeader(Connection& c) {
    char h[4];
    EXPECT_TRUE(c.readFull(h));
    return (std::uint32_t(static_cast<unsigned char>(h[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(h[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(h[2])) << 8) | std::uint32_t(static_cast<unsigned char>(h[3]));
}

TEST(LegacyFrames, SplitsLargeWritesIntoFramesOfAtMostOneMebibyte) {
    Pair p;
    std::string data(kMaxFrame * 5 / 2, 'a');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    FrameWriter writer(*p.client);
    std::thread sender([&] {
        EXPECT_TRUE(writer.write(data));
        EXPECT_TRUE(writer.write(""));  // empty input sends nothing
        EXPECT_TRUE(writer.closeWrite());
    });
    std::string received;
    std::vector<std::uint32_t> lengths;
    for (;;) {
        std::uint32_t n = readHeader(*p.service);
        lengths.push_back(n);
        if (n == 0) break;
        std::string payload(n, '\0');
        ASSERT_TRUE(p.service->readFull(payload));
        received += payload;
    }
    sender.join();
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{kMaxFrame, kMaxFrame, kMaxFrame / 2, 0}));
    EXPECT_EQ(received, data);
}

TEST(LegacyFrames, CloseWriteSendsOneEndFrameAndRefusesLaterWrites) {
    Pair p;
    FrameWriter writer(*p.client);
    ASSERT_TRUE(writer.write("ab"));
    ASSERT_TRUE(writer.closeWrite());
    ASSERT_TRUE(writer.closeWrite());
    auto late = writer.write("c");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "io: read/write on closed pipe");
    p.client->interrupt();

    FrameReader reader(*p.service);
    char buffer[16];
    EXPECT_EQ(*reader.read(buffer), 2u);
    EXPECT_EQ(*reader.read(buffer), 0u);
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(*reader.read(buffer), 0u);  // nothing more is read after the end frame
}

TEST(LegacyFrames, ReaderTakesExactlyOneMebibyteAndRefusesOneByteMore) {
    Pair p;
    std::string payload(kMaxFrame, 'z');
    std::thread sender([&] {
        EXPECT_TRUE(p.client->writeAll(header(kMaxFrame) + payload + header(5) + "hello" + header(kMaxFrame + 1)));
    });
    FrameReader reader(*p.service);
    std::vector<char> buffer(3 * kMaxFrame);
    std::size_t got = 0;
    while (got < kMaxFrame) got += *reader.read(std::span(buffer).subspan(0, kMaxFrame - got + 100));
    EXPECT_EQ(got, kMaxFrame);  // payload bytes never cross into the next header
    EXPECT_EQ(std::string(buffer.data(), *reader.read(buffer)), "hello");
    auto tooLarge = reader.read(buffer);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text(), "native service frame too large");
    sender.join();
}

TEST(LegacyFrames, ReaderTellsAnOrderlyEndFromABrokenStream) {
    {
        Pair p;  // stream ends between frames: end of input, but not in order
        ASSERT_TRUE(p.client->writeAll(header(1) + "x"));
        p.client->interrupt();
        FrameReader reader(*p.service);
        char buffer[8];
        EXPECT_EQ(*reader.read(buffer), 1u);
        EXPECT_EQ(*reader.read(buffer), 0u);
        EXPECT_FALSE(reader.ended());
    }
    {
        Pair p;  // stream ends inside a frame
        ASSERT_TRUE(p.client->writeAll(header(10) + "abc"));
        p.client->interrupt();
        FrameReader reader(*p.service);
        char buffer[8];
        EXPECT_EQ(*reader.read(buffer), 3u);
        auto broken = reader.read(buffer);
        ASSERT_FALSE(broken);
        EXPECT_TRUE(isUnexpectedEOF(broken.error()));
    }
}

}  // namespace
}  // namespace nimbra::nativebridge
