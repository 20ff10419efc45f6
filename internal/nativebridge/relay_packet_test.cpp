#include "nativebridge/relay_packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace nimbra::nativebridge {
namespace {

// Both ends of a connected socket pair.
struct SocketPair {
    std::shared_ptr<Connection> a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = std::make_shared<Connection>(UniqueFd(fds[0]));
        b = std::make_shared<Connection>(UniqueFd(fds[1]));
    }
};

std::string header(std::uint32_t n, char kind) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
            kind};
}

TEST(RelayPacket, ReadsPacketsUpToOneMebibyteOfPayload) {
    SocketPair s;
    std::string largest(kMaxRelayPayload, 'p');
    std::thread writer([&] {
        ASSERT_TRUE(s.a->writeAll(header(1, 1)));  // empty data packets are read
        ASSERT_TRUE(s.a->writeAll(header(kMaxRelayLength, 1) + largest));
        ASSERT_TRUE(s.a->writeAll(header(17, 2) + R"({"type":"pause"})"));
        ASSERT_TRUE(s.a->writeAll(std::string(4, '\0')));
    });
    auto empty = readRelayPacket(*s.b);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, RelayKind::Data);
    EXPECT_EQ(empty->data, "");
    auto full = readRelayPacket(*s.b);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->data.size(), kMaxRelayPayload);
    auto control = readRelayPacket(*s.b);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->kind, RelayKind::Control);
    EXPECT_EQ(control->data, R"({"type":"pause"})");
    auto end = readRelayPacket(*s.b);
    ASSERT_FALSE(end);
    EXPECT_TRUE(isRelayInputEnded(end.error()));
    EXPECT_EQ(end.error().text(), "native relay input ended");
    writer.join();
}

TEST(RelayPacket, RefusesBadHeadersAndTellsWhereTheStreamEnded) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"length over 1,048,577", header(kMaxRelayLength + 1, 1), "native relay packet too large"},
        {"kind 3", header(2, 3) + "x", "native relay packet invalid"},
        {"kind 0", header(2, 0) + "x", "native relay packet invalid"},
        {"nothing at all", "", "EOF"},
        {"half a header", std::string(2, '\0'), "unexpected EOF"},
        {"short payload", header(10, 1) + "abc", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SocketPair s;
        ASSERT_TRUE(s.a->writeAll(c.bytes));
        ASSERT_TRUE(s.a->shutdownWrite());
        auto packet = readRelayPacket(*s.b);
        ASSERT_FALSE(packet) << c.name;
        EXPECT_EQ(packet.error().text(), c.error) << c.name;
    }
}

TEST(RelayPacket, WritesLongDataAsPacketsOfAtMostOneMebibyte) {
    SocketPair s;
    RelayPacketWriter writer(s.a);
    std::string data(5 * kMaxRelayPayload / 2, 'd');  // 2.5 MiB
    std::thread sender([&] {
        ASSERT_TRUE(writer.write(data));
        ASSERT_TRUE(writer.write(""));  // sends nothing
        ASSERT_TRUE(writer.control(RelayControl{"pauseAck", "a", 3}));
        ASSERT_TRUE(writer.control(RelayControl{"drainedAck", "a", std::nullopt}));
        ASSERT_TRUE(writer.end());
    });
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto p = readRelayPacket(*s.b);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->kind, RelayKind::Data);
        sizes.push_back(p->data.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxRelayPayload, kMaxRelayPayload, kMaxRelayPayload / 2}));
    EXPECT_EQ(readRelayPacket(*s.b)->data, R"({"type":"pauseAck","attempt":"a","sentMessageCount":3})");
    EXPECT_EQ(readRelayPacket(*s.b)->data, R"({"type":"drainedAck","attempt":"a"})");
    EXPECT_TRUE(isRelayInputEnded(readRelayPacket(*s.b).error()));
    sender.join();

    // Smaller pieces on request, never larger ones.
    for (const auto& [piece, expected] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
             {65536, {65536, 65536, 1}}, {2 * kMaxRelayPayload, {131073}}}) {
        std::thread pieces([&] { ASSERT_TRUE(writer.write(std::string(131073, 'e'), piece)); });
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < expected.size(); ++i) got.push_back(readRelayPacket(*s.b)->data.size());
        pieces.join();
        EXPECT_EQ(got, expected) << piece;
    }

    auto tooLarge = writer.packet(RelayKind::Data, std::string(kMaxRelayPayload + 1, 'x'));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text(), "native relay packet too large");
}

TEST(RelayPacket, ReadsControlMessagesLeniently) {
    auto ack = decodeRelayControl(R"({"type":"pauseAck","attempt":"x","sentMessageCount":12,"later":true})");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, "pauseAck");
    EXPECT_EQ(ack->sentMessageCount, 12u);
    for (std::string bad : {"", "pause", "[]", R"({"type":"pauseAck","sentMessageCount":-1})"}) {
        auto decoded = decodeRelayControl(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().text(), "native relay control invalid");
    }
}

TEST(RelayWire, KeepsIdsAsTheirRawJsonText) {
    struct Case {
        std::string line;
        std::string id;
        std::string method;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", "7", "tools/list"},
        {R"({"jsonrpc":"2.0","id":"7","result":{}})", R"("7")", ""},
        {R"({"id" : 1.50 , "result":{}})", "1.50", ""},
        {R"({"id":"\u0041"})", R"("\u0041")", ""},
        {R"({"id":null,"method":"notifications/initialized"})", "", "notifications/initialized"},
        {R"({"method":"notifications/cancelled"})", "", "notifications/cancelled"},
        {R"({"id":1,"id":2})", "2", ""},
        {R"({"id":1,"method":5})", "", ""},
        {R"([{"id":1}])", "", ""},
        {"not json", "", ""},
        {"  \r", "", ""},
    };
    for (const auto& c : cases) {
        auto m = decodeRelayWire(c.line);
        EXPECT_EQ(m.id, c.id) << c.line;
        EXPECT_EQ(m.method, c.method) << c.line;
    }
}

}  // namespace
}  // namespace nimbra::nativebridge
