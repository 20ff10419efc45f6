// The relaying client against a fake service that the test drives packet by
// packet: pause, resume and drained, and the move to the next instance.
#include "nativebridge/relay_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "mcp/wire.h"
#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/relay_packet.h"
#include "nativebridge/relay_test_support.h"
#include "nativebridge/service_test_support.h"

namespace nimbra::nativebridge {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::RelayRun;

// Listens on the service socket of the test's home. Status requests get an
// Info with the current instance id; each connect is answered (with relay
// control unless told otherwise) and handed to the test.
class FakeService {
public:
    FakeService() {
        auto dirs = paths();
        EXPECT_TRUE(dirs);
        auto fd = listen(dirs->socket);
        EXPECT_TRUE(fd);
        listener_ = std::move(*fd);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeService() {
        stop_.notify();
        thread_.join();
    }
    void setInstance(std::string id) {
        std::lock_guard lock(mu_);
        instance_ = std::move(id);
    }
    void grantRelayControl(bool grant) {
        std::lock_guard lock(mu_);
        grant_ = grant;
    }
    // The next connect, once its answer is out.
    std::shared_ptr<Connection> nextConnect() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 15s, [&] { return !connects_.empty(); });
        if (connects_.empty()) return nullptr;
        auto conn = connects_.front();
        connects_.pop_front();
        return conn;
    }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents & POLLIN) return;
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto conn = std::make_shared<Connection>(UniqueFd(fd));
            conn->setDeadline(Clock::now() + 5s);
            auto line = conn->readLine();
            conn->setDeadline(std::nullopt);
            Request request;
            if (!line || !protocol::DecodeLenient(*line, request)) continue;
            Response response;
            response.info = Info{};
            bool handOver = request.action == "connect";
            {
                std::lock_guard lock(mu_);
                response.info->protocolVersion = 1;
                response.info->instanceId = instance_;
                if (handOver && grant_ && request.relayControlVersion == 1) response.relayControlVersion = 1;
            }
            (void)conn->writeAll(*protocol::Encode(response) + "\n");
            if (!handOver) continue;
            std::lock_guard lock(mu_);
            connects_.push_back(conn);
            cv_.notify_all();
        }
    }

    UniqueFd listener_;
    Waker stop_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string instance_ = "first";
    bool grant_ = true;
    std::deque<std::shared_ptr<Connection>> connects_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})"
    "\n";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n";
std::string answer(std::string_view id, std::string_view version = "2025-06-18") {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{}}})"
           "\n";
}
std::string request(int id, std::string_view method = "tools/list") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"}\n";
}
std::string pauseAck(std::string_view attempt, int count) {
    return R"({"type":"pauseAck","attempt":")" + std::string(attempt) + R"(","sentMessageCount":)" +
           std::to_string(count) + "}";
}
std::string drainedAck(std::string_view attempt) {
    return R"({"type":"drainedAck","attempt":")" + std::string(attempt) + "\"}";
}

// The canonical lower-case text of a version 4 UUID.
bool isUuid4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos)
            return false;
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

class RelayClientTest : public ::testing::Test {
protected:
    // An MCP session through its initialization: the host's initialize and
    // initialized lines reach the service, which agrees to 2025-06-18.
    std::unique_ptr<Peer> initialized(RelayRun& relay) {
        auto peer = std::make_unique<Peer>(service_.nextConnect());
        relay.send(kInitialize);
        EXPECT_EQ(peer->line(), kInitialize);
        peer->write(answer("0"));
        EXPECT_EQ(relay.readLine(), answer("0"));
        relay.send(kInitialized);
        EXPECT_EQ(peer->line(), kInitialized);
        return peer;
    }

    testing::TempHome home_;
    FakeService service_;
    Profile profile_{"", "/data", true};
};

TEST_F(RelayClientTest, APauseHoldsNewRequestsButLetsAnswersAndCancellationsThrough) {
    RelayRun relay(profile_, "mcp");
    auto peer = initialized(relay);

    peer->send("pause", "a1");
    EXPECT_EQ(peer->control(), pauseAck("a1", 2));
    const std::string answerToService = R"({"jsonrpc":"2.0","id":5,"result":{"action":"accept"}})"
                                        "\n";
    const std::string cancelled = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                                  "\n";
    const std::string answers = "[" + answerToService.substr(0, answerToService.size() - 1) + "]\n";
    const std::string batch = "[" + request(6).substr(0, request(6).size() - 1) + "]\n";
    relay.send(request(1) + answerToService + cancelled + batch + answers);
    EXPECT_EQ(peer->line(), answerToService);
    EXPECT_EQ(peer->line(), cancelled);
    EXPECT_EQ(peer->line(), answers);
    EXPECT_TRUE(peer->quiet());  // the request and the batch with a request wait

    peer->send("resume", "another attempt");
    EXPECT_TRUE(peer->quiet());
    peer->send("resume", "a1");
    EXPECT_EQ(peer->line(), request(1));
    EXPECT_EQ(peer->line(), batch);

    // A new pause counts every data message written on this connection.
    peer->send("pause", "a2");
    EXPECT_EQ(peer->control(), pauseAck("a2", 7));
    peer->send("drained", "another attempt");  // ignored
    EXPECT_TRUE(peer->quiet());

    // The host's input ends while paused after initialization: the end
    // packet waits for the resume.
    relay.input.write.reset();
    EXPECT_TRUE(peer->quiet());
    peer->send("resume", "a2");
    EXPECT_EQ(peer->end(), "native relay input ended");
    peer->close();
    EXPECT_TRUE(relay.finish());
}

TEST_F(RelayClientTest, AcknowledgesAPauseOnlyAfterTheInitializedNotificationWentOut) {
    RelayRun relay(profile_, "mcp");
    Peer peer(service_.nextConnect());
    relay.send(kInitialize);
    EXPECT_EQ(peer.line(), kInitialize);
    peer.send("pause", "early");
    EXPECT_TRUE(peer.quiet(300ms));
    peer.write(answer("0"));
    EXPECT_EQ(relay.readLine(), answer("0"));
    relay.send(kInitialized);
    EXPECT_EQ(peer.line(), kInitialized);
    EXPECT_EQ(peer.control(), pauseAck("early", 2));
}

TEST_F(RelayClientTest, MovesToTheNextInstanceReplayingTheInitializationUnderAnInternalId) {
    RelayRun relay(profile_, "mcp");
    auto peer = initialized(relay);

    peer->send("pause", "d1");
    EXPECT_EQ(peer->control(), pauseAck("d1", 2));
    relay.send(request(2) + request(3, "tools/call"));
    peer->send("drained", "d1");
    EXPECT_EQ(peer->control(), drainedAck("d1"));
    EXPECT_TRUE(peer->quiet());
    service_.setInstance("second");
    peer->close();

    Peer next(service_.nextConnect());
    std::string replay = next.line();
    // The host's initialize, exactly, under an id of the form "nimbra-internal-<uuid4>".
    const std::string prefix = R"({"jsonrpc":"2.0","id":"nimbra-internal-)";
    ASSERT_TRUE(replay.starts_with(prefix)) << replay;
    std::string uuid = replay.substr(prefix.size(), 36);
    EXPECT_TRUE(isUuid4(uuid)) << uuid;
    EXPECT_EQ(replay.substr(prefix.size() + 36), R"(","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                                                 R"("capabilities":{}}})"
                                                 "\n");
    std::string internalId = "\"nimbra-internal-" + uuid + "\"";
    // What the new instance writes before its answer reaches the host; the
    // answer does not; what follows it in the same packet does.
    const std::string log = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"
                            "\n";
    const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
                                "\n";
    next.write(log + answer(internalId) + changed);
    EXPECT_EQ(next.line(), kInitialized);
    EXPECT_EQ(next.line(), request(2));
    EXPECT_EQ(next.line(), request(3, "tools/call"));
    next.write(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"
               "\n");
    EXPECT_EQ(relay.readLine(), log);
    EXPECT_EQ(relay.readLine(), changed);
    EXPECT_EQ(relay.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"
                                "\n");

    // The count starts over on the new connection, replay included.
    next.send("pause", "d2");
    EXPECT_EQ(next.control(), pauseAck("d2", 4));
    next.send("resume", "d2");
    relay.input.write.reset();
    EXPECT_EQ(next.end(), "native relay input ended");
    next.close();
    EXPECT_TRUE(relay.finish());
    EXPECT_EQ(testing::readAll(relay.output.read.get()).find("nimbra-internal-"), std::string::npos);
}

TEST_F(RelayClientTest, AHostSessionMovesWithoutReplay) {
    RelayRun relay(profile_, "host");
    Peer peer(service_.nextConnect());
    relay.send("{\"id\":\"a\",\"method\":\"history.observe\"}\n");
    EXPECT_EQ(peer.line(), "{\"id\":\"a\",\"method\":\"history.observe\"}\n");
    peer.send("pause", "h");
    EXPECT_EQ(peer.control(), pauseAck("h", 1));  // no initialization to wait for
    const std::string held = "{\"id\":\"b\",\"method\":\"history.observe\"}\n";
    relay.send(held);
    EXPECT_TRUE(peer.quiet());
    peer.send("drained", "h");
    EXPECT_EQ(peer.control(), drainedAck("h"));
    service_.setInstance("second");
    peer.close();
    Peer next(service_.nextConnect());
    EXPECT_EQ(next.line(), held);
    next.write("{\"id\":\"b\",\"result\":{}}\n");
    EXPECT_EQ(relay.readLine(), "{\"id\":\"b\",\"result\":{}}\n");
}

TEST_F(RelayClientTest, FailsTheMoveWhenTheNextInstanceCannotTakeTheSessionOver) {
    struct Case {
        std::string name;
        std::function<void(Peer& next, const std::string& replay)> answer;
        std::string code;
    };
    const Case cases[] = {
        {"another protocol version",
         [](Peer& next, const std::string& replay) {
             auto id = replay.substr(replay.find("\"nimbra-internal-"), 54);
             next.write(answer(id, "2025-03-26"));
         },
         "native_handover_mcp_protocol_changed"},
        {"an error answer",
         [](Peer& next, const std::string& replay) {
             auto id = replay.substr(replay.find("\"nimbra-internal-"), 54);
             next.write(R"({"jsonrpc":"2.0","id":)" + id +
                        R"(,"error":{"code":-32602,"message":"no"}})"
                        "\n");
         },
         "native_handover_mcp_initialization_failed"},
        {"no relay control", nullptr, "native_handover_relay_unsupported"},
    };
    for (const auto& c : cases) {
        service_.setInstance("first");
        service_.grantRelayControl(true);
        RelayRun relay(profile_, "mcp");
        auto peer = initialized(relay);
        peer->send("pause", "x");
        EXPECT_EQ(peer->control(), pauseAck("x", 2)) << c.name;
        peer->send("drained", "x");
        EXPECT_EQ(peer->control(), drainedAck("x")) << c.name;
        service_.setInstance("next " + c.name);
        if (!c.answer) service_.grantRelayControl(false);
        peer->close();
        Peer next(service_.nextConnect());
        if (c.answer) c.answer(next, next.line());
        auto result = relay.finish();
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().is(c.code)) << c.name << ": " << result.error().text();
        EXPECT_EQ(result.error().status(), 409) << c.name;
        EXPECT_EQ(testing::readAll(relay.output.read.get()).find("nimbra-internal-"), std::string::npos);
    }
}

TEST_F(RelayClientTest, AnMcpSessionWithoutAHandshakeAcknowledgesAtOnceAndMovesWithoutAReplay) {
    RelayRun relay(profile_, "mcp");
    Peer peer(service_.nextConnect());
    const std::string modern = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
                               R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"
                               "\n";
    relay.send(modern);
    EXPECT_EQ(peer.line(), modern);
    peer.send("pause", "p");
    EXPECT_EQ(peer.control(), pauseAck("p", 1));  // no handshake to wait for
    // A request and a handshake begun after the acknowledgement both wait.
    relay.send(request(2) + kInitialize);
    EXPECT_TRUE(peer.quiet());
    peer.send("drained", "p");
    EXPECT_EQ(peer.control(), drainedAck("p"));
    service_.setInstance("second");
    peer.close();

    Peer next(service_.nextConnect());
    EXPECT_EQ(next.line(), request(2));  // nothing replayed
    EXPECT_EQ(next.line(), kInitialize);
    next.write(answer("2"));
    EXPECT_EQ(relay.readLine(), answer("2"));
    relay.input.write.reset();
    EXPECT_EQ(next.end(), "native relay input ended");
    next.close();
    EXPECT_TRUE(relay.finish());
}

TEST_F(RelayClientTest, LearnsTheVersionFromAnAnswerWhoseIdIsSpelledAnew) {
    // The host writes its id with escapes; the service answers it in plain text.
    RelayRun relay(profile_, "mcp");
    Peer peer(service_.nextConnect());
    const std::string init =
        R"({"jsonrpc":"2.0","id":"\u00e9","method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n";
    relay.send(init);
    EXPECT_EQ(peer.line(), init);
    peer.write(answer("\"\xc3\xa9\""));
    relay.readLine();
    relay.send(kInitialized);
    EXPECT_EQ(peer.line(), kInitialized);
    peer.send("pause", "v");
    EXPECT_EQ(peer.control(), pauseAck("v", 2));
    peer.send("drained", "v");
    EXPECT_EQ(peer.control(), drainedAck("v"));
    service_.setInstance("second");
    peer.close();
    Peer next(service_.nextConnect());
    std::string replay = next.line();
    next.write(answer(replay.substr(replay.find("\"nimbra-internal-"), 54)));
    EXPECT_EQ(next.line(), kInitialized);  // the version matched: no protocol change
    relay.input.write.reset();
    EXPECT_EQ(next.end(), "native relay input ended");
    next.close();
    EXPECT_TRUE(relay.finish());
}

TEST_F(RelayClientTest, AReplayTheNextInstanceNeverAnswersTimesOut) {
    RelayTimings timings;
    timings.handshakeLimit = 300ms;
    RelayRun relay(profile_, "mcp", timings);
    auto peer = initialized(relay);
    peer->send("pause", "t");
    EXPECT_EQ(peer->control(), pauseAck("t", 2));
    peer->send("drained", "t");
    EXPECT_EQ(peer->control(), drainedAck("t"));
    service_.setInstance("silent");
    peer->close();
    Peer next(service_.nextConnect());
    EXPECT_TRUE(next.line().find("nimbra-internal-") != std::string::npos);
    auto started = std::chrono::steady_clock::now();
    auto result = relay.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is("native_handover_mcp_initialization_failed")) << result.error().text();
}

TEST_F(RelayClientTest, HoldsABoundedAmountOfInputWhilePausedAndReadsOnAfterResume) {
    RelayRun relay(profile_, "host");
    Peer peer(service_.nextConnect());
    peer.send("pause", "big");
    EXPECT_EQ(peer.control(), pauseAck("big", 0));
    const std::string line = R"({"id":"x","method":"m","params":")" + std::string(4 << 20, 'p') + "\"}\n";
    const int lines = static_cast<int>(kHeldInputLimit / line.size()) + 4;
    std::atomic<int> written{0};
    std::thread host([&] {
        for (int i = 0; i < lines; ++i) {
            relay.send(line);
            ++written;
        }
    });
    // The host's writes stop being taken once the held lines reach the limit.
    // (Waiting until they reach it and then stay still a while: a loaded
    // machine can pause the host thread longer than any fixed quiet spell.)
    int seen = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = written.load();
        if (static_cast<std::size_t>(seen + 1) * line.size() < kHeldInputLimit) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        std::this_thread::sleep_for(1s);
        if (written.load() == seen) break;
    }
    EXPECT_LT(seen, lines);
    EXPECT_GE(static_cast<std::size_t>(seen + 1) * line.size(), kHeldInputLimit);
    EXPECT_TRUE(peer.quiet());
    peer.send("resume", "big");
    for (int i = 0; i < lines; ++i) ASSERT_EQ(peer.line(20s).size(), line.size()) << i;
    host.join();
}

TEST_F(RelayClientTest, GivesUpWhenNoNewInstanceAppears) {
    auto [conn, answer] = testing::dialControlled("host", profile_);
    ASSERT_TRUE(conn);
    Peer peer(service_.nextConnect());
    testing::Pipe2 input, output;
    RelayTimings timings;
    timings.reconnectLimit = 300ms;
    Result<void> result;
    std::thread relay([&] {
        result = relayControlled(Context::background(), profile_, "host", input.read.get(), output.write.get(), conn,
                                 answer.info, timings);
    });
    peer.send("pause", "t");
    EXPECT_EQ(peer.control(), pauseAck("t", 0));
    peer.send("drained", "t");
    EXPECT_EQ(peer.control(), drainedAck("t"));
    auto closed = std::chrono::steady_clock::now();
    peer.close();  // the same instance goes on answering its status
    relay.join();
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 300ms);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is("native_handover_reconnect_timeout")) << result.error().text();
    EXPECT_EQ(result.error().status(), 409);
}

// The person stops the service with calls under way: once the connection
// is cut, every request the host is still waiting for is answered with the
// stopped service's code (a tool call as a tool error its model reads, any
// other request as a JSON-RPC error), and the relay ends as a stopped
// service's. Answered and abandoned requests are not answered again; without
// the pause marker a lost connection answers nothing.
TEST_F(RelayClientTest, AServiceStoppedByThePersonLeavesNoRequestUnanswered) {
    const std::string paused =
        R"({"content":[{"text":"澄屿服务已停止。","type":"text"},{"text":"{\"error\":\"native_service_paused\"}","type":"text"}],)"
        R"("isError":true,"structuredContent":{"error":"native_service_paused"}})";
    const std::string call1 = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})"
                              "\n";
    const std::string callB = R"({"jsonrpc":"2.0","id":"b\u0041","method":"tools/call","params":{"name":"b"}})"
                              "\n";
    const std::string call4 = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"c"}})"
                              "\n";
    const std::string cancel4 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})"
                                "\n";
    for (bool stopped : {true, false}) {
        RelayRun relay(profile_, "mcp");
        auto peer = initialized(relay);
        relay.send(call1 + callB + request(3) + call4 + cancel4);
        EXPECT_EQ(peer->line(), call1);
        EXPECT_EQ(peer->line(), callB);
        EXPECT_EQ(peer->line(), request(3));
        EXPECT_EQ(peer->line(), call4);
        EXPECT_EQ(peer->line(), cancel4);
        // An answer in two pieces, the id in the first.
        const std::string answered = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})"
                                     "\n";
        peer->write(answered.substr(0, 20));
        peer->write(answered.substr(20));
        EXPECT_EQ(relay.readLine(), answered);

        auto dirs = paths();
        ASSERT_TRUE(dirs);
        if (stopped) {
            ASSERT_TRUE(writePauseMarker(dirs->pauseMarker));
        }
        peer->close();
        auto result = relay.finish();
        std::vector<std::string> rest;
        for (std::string line; !(line = relay.readLine()).empty();) rest.push_back(line);
        std::sort(rest.begin(), rest.end());
        ASSERT_FALSE(result);
        if (stopped) {
            EXPECT_TRUE(result.error().is("native_service_paused")) << result.error().text();
            EXPECT_EQ(rest, (std::vector<std::string>{
                                R"({"jsonrpc":"2.0","id":"b\u0041","result":)" + paused + "}\n",
                                R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"native_service_paused"}})"
                                "\n"}));
            ASSERT_EQ(::unlink(dirs->pauseMarker.c_str()), 0);
        } else {
            EXPECT_TRUE(result.error().is("native_service_connection_lost")) << result.error().text();
            EXPECT_TRUE(rest.empty());
        }
    }
}

// Under load a stopping service may close the session while the relay still
// writes the host's latest requests to it: those are answered as well, and
// the relay ends as stopped, not with the failed write.
TEST_F(RelayClientTest, RequestsWrittenToAServiceThePersonStoppedAreAnsweredToo) {
    const std::string call1 = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})"
                              "\n";
    RelayRun relay(profile_, "mcp");
    auto peer = initialized(relay);
    relay.send(call1);
    EXPECT_EQ(peer->line(), call1);
    auto dirs = paths();
    ASSERT_TRUE(dirs);
    ASSERT_TRUE(writePauseMarker(dirs->pauseMarker));
    peer->closeRead();
    relay.send(request(2));
    auto result = relay.finish();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is("native_service_paused")) << result.error().text();
    std::vector<std::string> rest;
    for (std::string line; !(line = relay.readLine()).empty();) rest.push_back(line);
    std::sort(rest.begin(), rest.end());
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_TRUE(rest[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << rest[0];
    EXPECT_EQ(rest[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"native_service_paused"}})"
                       "\n");
    ASSERT_EQ(::unlink(dirs->pauseMarker.c_str()), 0);
}

// The relay closes each request by the answers the service writes, framed by
// the service's own writers: numeric, string and escaped ids, and every
// answer of a batch. So when the person stops the service, only what is still
// open gets the relay's answer, once.
TEST_F(RelayClientTest, ClosesEveryRequestTheServicesAnswersNameBatchesIncluded) {
    namespace wire = mcp::wire;
    const wire::ErrorBody refused{wire::kInvalidParams, "Invalid params", std::nullopt};
    const std::string big = R"({"content":[{"type":"text","text":")" + std::string(70000, 'x') + R"("}]})";
    const std::string ping7 = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    const std::string listA = R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})";
    const std::string callEscaped =
        R"({"jsonrpc":"2.0","id":"q\"\\x\u0041]","method":"tools/call","params":{"name":"t"}})";
    const std::string open99 = R"({"jsonrpc":"2.0","id":99,"method":"ping"})"
                               "\n";
    struct Case {
        std::string name;
        std::string requests;  // lines of the host
        std::string answers;   // lines of the service
    };
    const std::vector<Case> cases = {
        {"number", ping7 + "\n", wire::responseLine("7", "{}") + "\n"},
        {"string", listA + "\n", wire::errorLine(R"("a")", refused) + "\n"},
        {"escaped", callEscaped + "\n", wire::responseLine(R"("q\"\\x\u0041]")", big) + "\n"},
        {"a batch", "[" + ping7 + "," + listA + "," + callEscaped + "]\n",
         wire::batchLine({wire::responseLine(R"("q\"\\x\u0041]")", big), wire::responseLine("7", "{}"),
                          wire::errorLine(R"("a")", refused)}) +
             "\n"},
        {"answers of a line each and a batch in one piece",
         ping7 + "\n[" + listA + "," + callEscaped + "]\n",
         wire::responseLine("7", "{}") + "\n" +
             wire::batchLine({wire::errorLine(R"("a")", refused), wire::responseLine(R"("q\"\\x\u0041]")", "{}")}) +
             "\n"},
    };
    for (const auto& c : cases) {
        RelayRun relay(profile_, "mcp");
        auto peer = initialized(relay);
        relay.send(c.requests + open99);
        std::string received;
        for (std::size_t lines = std::count(c.requests.begin(), c.requests.end(), '\n') + 1; lines > 0; --lines)
            received += peer->line();
        EXPECT_EQ(received, c.requests + open99) << c.name;
        // In pieces that split ids, strings and escapes.
        for (std::size_t at = 0; at < c.answers.size(); at += 1000) peer->write(c.answers.substr(at, 1000));
        std::string forwarded;
        while (forwarded.size() < c.answers.size()) forwarded += relay.readLine();
        EXPECT_EQ(forwarded, c.answers) << c.name;

        auto dirs = paths();
        ASSERT_TRUE(dirs);
        ASSERT_TRUE(writePauseMarker(dirs->pauseMarker));
        peer->close();
        auto result = relay.finish();
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().is("native_service_paused")) << result.error().text();
        EXPECT_EQ(testing::readAll(relay.output.read.get()),
                  wire::errorLine("99", {wire::kInternalError, "native_service_paused", std::nullopt}) + "\n")
            << c.name;
        ASSERT_EQ(::unlink(dirs->pauseMarker.c_str()), 0);
    }
}

// Once the host's input has ended and each of its requests has its answer on
// the output, the relay ends in order without waiting for the service to end
// the session; a request still open at the end, a cancelled one included, is
// waited for first. After a line whose answer the relay cannot match (no
// message at all) the session ends with the service's end, as it always did.
TEST_F(RelayClientTest, LeavesOnceTheHostsInputEndedAndEveryAnswerIsOut) {
    const std::string cancelled = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                                  "\n";
    const std::string late = R"({"jsonrpc":"2.0","method":"notifications/message"})"
                             "\n";
    struct Case {
        std::string name;
        bool answeredBeforeTheEnd;
        bool cancelledFirst;
        std::string unmatched;  // a line sent before the end
    };
    for (const auto& [name, answeredBeforeTheEnd, cancelledFirst, unmatched] : std::vector<Case>{
             {"answered", true, false, ""},
             {"open at the end", false, false, ""},
             {"cancelled and open at the end", false, true, ""},
             {"a line that is no message", true, false, "not a message\n"},
             {"a request whose id is no id", true, false, R"({"jsonrpc":"2.0","id":{},"method":"ping"})" "\n"},
         }) {
        RelayRun relay(profile_, "mcp");
        auto peer = initialized(relay);
        relay.send(request(1));
        EXPECT_EQ(peer->line(), request(1)) << name;
        if (answeredBeforeTheEnd) {
            peer->write(answer("1"));
            EXPECT_EQ(relay.readLine(), answer("1")) << name;
        }
        if (cancelledFirst) {
            relay.send(cancelled);
            EXPECT_EQ(peer->line(), cancelled) << name;
        }
        if (!unmatched.empty()) {
            relay.send(unmatched);
            EXPECT_EQ(peer->line(), unmatched) << name;
        }
        relay.input.write.reset();
        EXPECT_EQ(peer->end(), "native relay input ended") << name;
        if (!answeredBeforeTheEnd) peer->write(answer("1"));
        if (!unmatched.empty()) {
            // The relay still forwards what the service writes, to its end.
            peer->write(late);
            peer->close();
        }
        // Otherwise the service never ends its output.
        EXPECT_TRUE(relay.finish()) << name;
        EXPECT_EQ(relay.endedInOrder, 1) << name;
        EXPECT_EQ(testing::readAll(relay.output.read.get()),
                  (answeredBeforeTheEnd ? "" : answer("1")) + (unmatched.empty() ? "" : late))
            << name;
    }
}

TEST_F(RelayClientTest, EndsOnAnInvalidControlMessage) {
    for (std::string bad :
         {R"({"type":"pause","attempt":""})", R"({"type":"pause"})", R"({"type":"pauseAck","attempt":"a"})", "[1]"}) {
        RelayRun relay(profile_, "host");
        Peer peer(service_.nextConnect());
        peer.sendRaw(bad);
        auto result = relay.finish();
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().text(), "native relay control invalid") << bad;
    }
}

}  // namespace
}  // namespace nimbra::nativebridge
