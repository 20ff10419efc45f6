// Line cutting and the two stream kinds.
#include "mcp/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nimbra::mcp {
namespace {

using Kind = LineReader::Line::Kind;

TEST(LineReader, CutsLinesWhateverTheChunking) {
    auto [a, b] = memoryPipe();
    // Written in pieces that split lines, a CRLF ending, an empty line and a
    // last line without a line feed.
    for (std::string_view piece : {"{\"a\":", "1}\n{\"b\"", ":2}\r\n\n", "tail"}) ASSERT_TRUE(a->write(piece));
    a->closeWrite();
    LineReader lines(*b);
    std::vector<std::string> got;
    for (;;) {
        auto line = lines.next();
        ASSERT_TRUE(line);
        if (line->kind == Kind::End) break;
        ASSERT_EQ(line->kind, Kind::Text);
        got.push_back(line->text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "tail"}));
    auto again = lines.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Kind::End);
}

TEST(LineReader, SkipsOverLongLinesAndGoesOn) {
    auto [a, b] = memoryPipe();
    std::string big(300000, 'x');  // longer than several read chunks
    ASSERT_TRUE(a->write("short\n" + big + "\nafter\n" + big));
    a->closeWrite();
    LineReader lines(*b, 1000);
    std::vector<std::pair<Kind, std::string>> got;
    for (;;) {
        auto line = lines.next();
        ASSERT_TRUE(line);
        if (line->kind == Kind::End) break;
        got.emplace_back(line->kind, line->text);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(Kind::Text, std::string("short")));
    EXPECT_EQ(got[1].first, Kind::TooLong);
    EXPECT_EQ(got[2], std::make_pair(Kind::Text, std::string("after")));
    EXPECT_EQ(got[3].first, Kind::TooLong);  // an over-long last line without line feed
}

TEST(MemoryStream, CloseEndsBothDirections) {
    auto [a, b] = memoryPipe();
    std::thread reader([&] {
        char buf[8];
        auto n = b->read(buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0u);  // woken by close, not by data
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->close();
    reader.join();
    EXPECT_FALSE(a->write("x"));
    // Half-closing keeps the other direction open.
    auto [c, d] = memoryPipe();
    c->closeWrite();
    EXPECT_TRUE(d->write("y"));
    char buf[4];
    EXPECT_EQ(*c->read(buf), 1u);
    EXPECT_EQ(*d->read(buf), 0u);
}

TEST(FdStream, CarriesBytesAndCloseWakesABlockedRead) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    auto stream = FdStream::open(in[0], out[1], true);
    ASSERT_TRUE(stream);
    ASSERT_EQ(::write(in[1], "hi\n", 3), 3);
    char buf[16];
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hi\n");
    std::string large(200000, 'z');  // more than a pipe holds: written while the far end drains
    std::thread drain([&] {
        std::size_t total = 0;
        char chunk[65536];
        while (total < large.size()) {
            ssize_t got = ::read(out[0], chunk, sizeof chunk);
            ASSERT_GT(got, 0);
            total += static_cast<std::size_t>(got);
        }
    });
    EXPECT_TRUE((*stream)->write(large));
    drain.join();

    std::thread reader([&] {
        auto r = (*stream)->read(buf);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*stream)->close();
    reader.join();
    EXPECT_FALSE((*stream)->write("after close"));
    ::close(in[1]);
    ::close(out[0]);
}

}  // namespace
}  // namespace nimbra::mcp
