#include "nativebridge/relay_tracking.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace nimbra::nativebridge {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    std::shared_ptr<Connection> client, service;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = std::make_shared<Connection>(UniqueFd(fds[0]));
        service = std::make_shared<Connection>(UniqueFd(fds[1]));
    }
};

std::string data(std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size() + 1);
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n), 1} +
           std::string(payload);
}
std::string controlPacket(std::string_view json) {
    std::string out = data(json);
    out[4] = 2;
    return out;
}
const std::string kEnd(4, '\0');

// A service-side state on one end of a socket pair, with its input reading it.
struct Tracked {
    SocketPair pair;
    std::shared_ptr<RelayDrainState> state =
        std::make_shared<RelayDrainState>(std::make_shared<RelayPacketWriter>(pair.service));
    ControlledInput input;

    explicit Tracked(bool record) : input(pair.service, state, record, Context::background()) {}
    void send(const std::string& bytes) { ASSERT_TRUE(pair.client->writeAll(bytes)); }
    // Every line the session reads until the input ends (or fails).
    std::vector<std::string> readAll(SessionStream* through = nullptr, std::string* error = nullptr) {
        std::vector<std::string> lines;
        std::string current;
        char buffer[7];  // small: lines come in several reads
        for (;;) {
            auto n = through ? through->read(buffer) : input.read(buffer);
            if (!n) {
                if (error) *error = n.error().text();
                return lines;
            }
            if (*n == 0) {
                if (!current.empty()) lines.push_back(current);
                return lines;
            }
            current.append(buffer, *n);
            if (current.back() == '\n') lines.push_back(std::exchange(current, ""));
        }
    }
};

TEST(RelayDrainState, IsSafeOnlyWhenPausedCaughtUpAndNoCallIsOpen) {
    SocketPair pair;
    RelayDrainState state(std::make_shared<RelayPacketWriter>(pair.service));
    state.beginAttempt("a1");
    EXPECT_FALSE(state.safe());  // not paused

    state.incoming(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
    state.incoming(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_TRUE(state.acknowledge(RelayControl{"pauseAck", "other", 0}));  // another attempt: ignored
    EXPECT_TRUE(state.acknowledge(RelayControl{"pauseAck", "a1", 3}));
    EXPECT_EQ(state.pauseSent(), 3u);
    EXPECT_FALSE(state.safe());  // the client sent a third message not yet taken in
    state.incoming("not json at all");
    EXPECT_EQ(state.readMessages(), 3u);
    EXPECT_FALSE(state.safe());  // request 1 is open

    // The service's answer to request 1 (the string "1" is another id) and a
    // request of its own to the client.
    ASSERT_TRUE(state.outputWrite(R"({"jsonrpc":"2.0","id":"1","result":{}})"
                                  "\n"));
    EXPECT_FALSE(state.safe());
    ASSERT_TRUE(state.outputWrite(R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","id":9,"method":"elicitation/create"})"));
    EXPECT_TRUE(state.safe());  // the request to the client is not a whole line yet
    ASSERT_TRUE(state.outputWrite("\n"));
    EXPECT_FALSE(state.safe());
    state.incoming(R"({"jsonrpc":"2.0","id":9,"result":{"action":"accept"}})");
    EXPECT_TRUE(state.safe());

    EXPECT_FALSE(state.acknowledge(RelayControl{"resume", "a1", std::nullopt}));  // no such acknowledgement
    EXPECT_FALSE(state.drained());
    EXPECT_TRUE(state.acknowledge(RelayControl{"drainedAck", "a1", std::nullopt}));
    EXPECT_TRUE(state.drained());

    // A new attempt starts the acknowledgements over; a closed connection is
    // safe without one, as long as no call is open.
    state.beginAttempt("a2");
    EXPECT_FALSE(state.safe());
    EXPECT_FALSE(state.drained());
    state.markClosed();
    EXPECT_TRUE(state.safe());
    EXPECT_FALSE(state.lost());  // its connect answer never went out
    state.incoming(R"({"id":"x","method":"ping"})");
    EXPECT_FALSE(state.safe());
}

TEST(RelayDrainState, ALineTheSessionNamesCountsAsTheSameLineRead) {
    // Request 1 from the client is open; each line is written once as bytes
    // the state reads and once with the method and id the session gives.
    const struct {
        const char* name;
        std::string before;  // bytes written first, without a message of their own
        std::string line;
        std::string method, id;
        bool safe;
    } cases[] = {
        {"the answer", "", R"({"jsonrpc":"2.0","id":1,"result":{}})", "", "1", true},
        {"the answer, id spelled otherwise", "", R"({"jsonrpc":"2.0","id":1.0,"result":{}})", "", "1.0", true},
        {"an answer to the string \"1\"", "", R"({"jsonrpc":"2.0","id":"1","result":{}})", "", "\"1\"", false},
        {"an answer with the id null", "", R"({"jsonrpc":"2.0","id":null,"error":{}})", "", "null", false},
        {"a request to the client", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n",
         R"({"jsonrpc":"2.0","id":9,"method":"elicitation/create"})", "elicitation/create", "9", false},
        {"two lines at once", "", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":2})", "",
         "2", true},
        {"a notification", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n",
         R"({"jsonrpc":"2.0","method":"notifications/message"})", "notifications/message", "", true},
        // After part of a line, what is written is read whatever it is said to be.
        {"the end of an answer", R"({"jsonrpc":"2.0",)", R"("id":1,"result":{}})", "", "7", true},
    };
    for (const auto& c : cases) {
        for (const bool named : {false, true}) {
            SocketPair pair;
            RelayDrainState state(std::make_shared<RelayPacketWriter>(pair.service));
            state.beginAttempt("a1");
            state.incoming(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
            ASSERT_TRUE(state.acknowledge(RelayControl{"pauseAck", "a1", 1}));
            ASSERT_TRUE(state.outputWrite(c.before));
            const std::string line = c.line + "\n";
            ASSERT_TRUE(named ? state.outputMessage(line, c.method, c.id) : state.outputWrite(line));
            EXPECT_EQ(state.safe(), c.safe) << c.name << (named ? " (named)" : " (read)");
        }
    }
}

TEST(RelayDrainState, IsLostOnlyWhenASessionEndsUnfinished) {
    struct Case {
        bool ready, drained, inputEnded, lost;
    };
    for (const auto& [ready, drained, inputEnded, lost] : std::vector<Case>{
             {true, false, false, true},
             {true, true, false, false},
             {true, false, true, false},
             {false, false, false, false},
         }) {
        SocketPair pair;
        RelayDrainState state(std::make_shared<RelayPacketWriter>(pair.service));
        state.beginAttempt("a");
        if (ready) state.markReady();
        if (drained) {
            EXPECT_TRUE(state.acknowledge(RelayControl{"drainedAck", "a", std::nullopt}));
        }
        if (inputEnded) state.markInputEnded();
        EXPECT_FALSE(state.lost());
        state.markClosed();
        EXPECT_EQ(state.lost(), lost) << ready << drained << inputEnded;
    }
}

TEST(RelayDrainState, MatchesAnswersToRequestsHoweverTheirIdsAreSpelled) {
    struct Case {
        std::string asked, answered;
    };
    for (const auto& [asked, answered] : std::vector<Case>{
             {R"("\u0041")", R"("A")"},
             {R"("a\/b")", R"("a/b")"},
             {R"("\u00e9")", "\"\xc3\xa9\""},
             {"1.50", "1.5"},
             {"-0", "0"},
             {"12345678901234567890123", "12345678901234567890123"},
             {R"("\ud800")", R"("\ud800")"},
             {"\"\xff\"", "\"\xff\""},
         }) {
        SocketPair pair;
        RelayDrainState state(std::make_shared<RelayPacketWriter>(pair.service));
        state.beginAttempt("a");
        ASSERT_TRUE(state.acknowledge(RelayControl{"pauseAck", "a", 1}));
        state.incoming(R"({"jsonrpc":"2.0","id":)" + asked + R"(,"method":"ping"})");
        EXPECT_FALSE(state.safe()) << asked;
        ASSERT_TRUE(state.outputWrite(R"({"jsonrpc":"2.0","id":)" + answered + ",\"result\":{}}\n"));
        EXPECT_TRUE(state.safe()) << asked;
    }

    // A request whose id is no string or number is answered with null: it was
    // never open, and the null answer settles nothing else.
    SocketPair pair;
    RelayDrainState state(std::make_shared<RelayPacketWriter>(pair.service));
    state.beginAttempt("b");
    ASSERT_TRUE(state.acknowledge(RelayControl{"pauseAck", "b", 3}));
    state.incoming(R"({"jsonrpc":"2.0","id":true,"method":"ping"})");
    state.incoming(R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})");
    state.incoming(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
    ASSERT_TRUE(state.outputWrite(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"x"}})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","id":7,"result":{}})"
                                  "\n"));
    EXPECT_FALSE(state.safe());  // the number 7 is not the string "7"
    ASSERT_TRUE(state.outputWrite(R"({"jsonrpc":"2.0","id":"7","result":{}})"
                                  "\n"));
    EXPECT_TRUE(state.safe());

    // A batch opens each of its requests; the array of answers settles them.
    state.incoming(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},)"
                   R"({"jsonrpc":"2.0","id":"b","method":"tools/list"}])");
    ASSERT_TRUE(state.acknowledge(RelayControl{"pauseAck", "b", 4}));
    EXPECT_FALSE(state.safe());
    ASSERT_TRUE(state.outputWrite(R"([{"jsonrpc":"2.0","id":1,"result":{}}])"
                                  "\n"));
    EXPECT_FALSE(state.safe());
    ASSERT_TRUE(state.outputWrite(R"([{"jsonrpc":"2.0","id":"b","result":{}}])"
                                  "\n"));
    EXPECT_TRUE(state.safe());
}

TEST(ControlledInput, HandsOverWholeLinesAndEndsInOrderOnTheEndPacket) {
    Tracked t(true);
    t.state->beginAttempt("a");
    t.send(data("first li") + data("ne\nsecond\nthi") +
           controlPacket(R"({"type":"pauseAck","attempt":"a",)"
                         R"("sentMessageCount":2})") +
           data("rd\nunfinished") + kEnd);
    auto lines = t.readAll();
    // A last line without a line feed still counts.
    EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second\n", "third\n", "unfinished"}));
    EXPECT_TRUE(t.input.ended());
    EXPECT_EQ(t.state->readMessages(), 4u);  // host sessions count as lines are handed over
    EXPECT_EQ(t.state->pauseSent(), 2u);
}

// A relay leaves once its host's input has ended and its last answer is out:
// what the session writes after that is dropped and the session goes on, while
// a client that goes away without ending its input in order fails the write.
TEST(RelayDrainState, DropsOutputOnlyForAClientThatLeftAfterEndingItsInputInOrder) {
    for (const bool endedInOrder : {true, false}) {
        Tracked t(false);
        TrackedMcpStream stream(t.input, t.state, false);
        t.send(data(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                    "\n"));
        if (endedInOrder) t.send(kEnd);
        char buffer[256];
        auto n = stream.read(buffer);
        ASSERT_TRUE(n);
        EXPECT_GT(*n, 0u);
        t.pair.client->interrupt();
        if (endedInOrder) {
            auto end = stream.read(buffer);
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, 0u);
        }
        // The answer to the call and a later notice.
        auto answered = stream.writeMessage(R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                            "\n",
                                            "", "1");
        auto notice = stream.write(R"({"jsonrpc":"2.0","method":"notifications/message"})"
                                   "\n");
        EXPECT_EQ(answered.has_value(), endedInOrder) << (answered ? "" : answered.error().text());
        if (endedInOrder) {
            EXPECT_TRUE(notice);
            // The call counts as answered, though nobody read the answer.
            t.state->markClosed();
            EXPECT_TRUE(t.state->safe());
        }
    }
}

TEST(ControlledInput, EndsWithoutTheEndPacketOrWithAnInvalidControlMessage) {
    {
        Tracked t(false);
        t.send(data("one\n"));
        ASSERT_TRUE(t.pair.client->shutdownWrite());
        EXPECT_EQ(t.readAll(), std::vector<std::string>{"one\n"});
        EXPECT_FALSE(t.input.ended());
        EXPECT_EQ(t.state->readMessages(), 0u);  // MCP sessions count through their stream
    }
    // An acknowledgement of another attempt is ignored, whatever its type.
    {
        Tracked t(true);
        t.state->beginAttempt("current");
        t.send(data("one\n") + controlPacket(R"({"type":"hello","attempt":"old"})") + data("two\n") + kEnd);
        EXPECT_EQ(t.readAll(), (std::vector<std::string>{"one\n", "two\n"}));
    }
    for (std::string bad : {R"({"type":"resume","attempt":"current"})", R"({"type":"pause","attempt":"current"})",
                            "nonsense", R"({"type":"pauseAck","attempt":"current","sentMessageCount":"3"})"}) {
        Tracked t(true);
        t.state->beginAttempt("current");
        t.send(data("one\n") + controlPacket(bad) + data("two\n"));
        std::string error;
        EXPECT_EQ(t.readAll(nullptr, &error), std::vector<std::string>{"one\n"}) << bad;
        EXPECT_EQ(error, "native relay control invalid") << bad;
    }
}

TEST(TrackedMcpStream, CountsAHostSessionCompleteNoticeWhenTheSessionAsksForMore) {
    for (bool hostNotices : {true, false}) {
        Tracked t(false);
        TrackedMcpStream stream(t.input, t.state, hostNotices);
        t.send(data(R"({"jsonrpc":"2.0","method":"notifications/nimbra/host-session-complete"})"
                    "\n"));
        char buffer[256];
        auto n = stream.read(buffer);
        ASSERT_TRUE(n);
        // Handed over, but counted only once it has been handled.
        EXPECT_EQ(t.state->readMessages(), hostNotices ? 0u : 1u);
        std::thread more([&] {
            t.send(data(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                        "\n") +
                   kEnd);
        });
        EXPECT_EQ(t.readAll(&stream).size(), 1u);
        more.join();
        EXPECT_EQ(t.state->readMessages(), 2u);
        EXPECT_FALSE(t.state->safe());  // ping 4 is open
        ASSERT_TRUE(stream.write(R"({"jsonrpc":"2.0","id":4,"result":{}})"
                                 "\n"));
        t.state->markClosed();
        EXPECT_TRUE(t.state->safe());
    }
}

}  // namespace
}  // namespace nimbra::nativebridge
