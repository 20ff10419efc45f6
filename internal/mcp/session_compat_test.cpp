// How a session meets clients of every era: request ids answered exactly as
// written and matched however they are spelled, a request's own `_meta` next to
// a handshake, structured results for clients that read only `content`, and
// batches where the negotiated version has them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mcp/mcp_test_support.h"
#include "mcp/wire.h"
#include "mcp/request_id.h"

namespace nimbra::mcp {
namespace {

using protocol::Value;
using testing::kModernMeta;
using testing::McpTest;
using testing::textResult;

const Value kObjectSchema = Value(protocol::Raw{R"({"type":"object"})"});

TEST(RequestIdKey, MatchesSpellingsOfOneValueAndKeepsOthersApart) {
    struct Case {
        std::string a, b;
        bool same;
    };
    for (const auto& [a, b, same] : std::vector<Case>{
             {R"("\u0041")", R"("A")", true},
             {R"("a\/b")", R"("a/b")", true},
             {R"("\u00e9")", "\"\xc3\xa9\"", true},
             {"1.50", "1.5", true},
             {"1.50", "15e-1", true},
             {"-0", "0", true},
             {"0.0", "-0e5", true},
             {"100", "1e2", true},
             {"12345678901234567890123", "1.2345678901234567890123e22", true},
             {"12345678901234567890123", "12345678901234567890124", false},
             {R"("7")", "7", false},
             {R"("\ud800")", R"("\ud801")", false},
             {R"("\ud800")", R"("\ufffd")", false},
             {"\"\xff\"", "\"\xfe\"", false},
             {"\"\xff\"", R"("\ufffd")", false},
             {"\"\xff\"", "\"\xff\"", true},
         }) {
        std::string ka = requestIdKey(a), kb = requestIdKey(b);
        EXPECT_FALSE(ka.empty()) << a;
        EXPECT_EQ(ka == kb, same) << a << " vs " << b;
    }
    for (const char* invalid : {"", "null", "true", "{}", "[1]", "\"open", "01"})
        EXPECT_EQ(requestIdKey(invalid), "") << invalid;
}

TEST_F(McpTest, AnswersCarryTheIdExactlyAsWritten) {
    ASSERT_TRUE(
        server_.addTool({.name = "t", .inputSchema = kObjectSchema},
                        [](CallContext&, CallToolRequest&) -> Result<CallToolResult> { return textResult("x"); }));
    start();
    initialize();
    for (std::string id : {R"("\u0041")", R"("a\/b")", R"("\u00e9")", "1.50", "-0", "12345678901234567890123",
                           R"("\ud800")", "\"\xff\"", R"( "spaced" )"}) {
        std::string trimmed(protocol::TrimSpace(id));
        EXPECT_EQ(recvLineFor(id, "ping"), R"({"jsonrpc":"2.0","id":)" + trimmed + R"(,"result":{}})") << id;
        std::string call = recvLineFor(id, "tools/call", R"({"name":"t","arguments":{}})");
        EXPECT_TRUE(call.starts_with(R"({"jsonrpc":"2.0","id":)" + trimmed + ",")) << call;
    }
    // An id that is no string or number is answered with null.
    EXPECT_EQ(
        recvLineFor("true", "ping"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})");
}

TEST_F(McpTest, CancellationAndAnswersMatchIdsHoweverSpelled) {
    std::atomic<bool> running{false};
    ASSERT_TRUE(server_.addTool({.name = "slow", .inputSchema = kObjectSchema},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    running = true;
                                    c.context.waitFor(std::chrono::seconds(10));
                                    return textResult(c.context.cancelled() ? "cancelled" : "finished");
                                }));
    ASSERT_TRUE(server_.addTool({.name = "ask", .inputSchema = kObjectSchema},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    auto answer = c.request("elicitation/create", Value(protocol::Object{}));
                                    return textResult(answer ? "answered" : answer.error().text());
                                }));
    start();
    initialize();
    send(R"({"jsonrpc":"2.0","id":"\u00e9","method":"tools/call","params":{"name":"slow","arguments":{}}})");
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":\"\xc3\xa9\"}}");
    Value cancelled = recv();
    EXPECT_EQ(*cancelled.find("result")->find("content")->array()[0].findString("text"), "cancelled");

    // The client answers the server's request 1 as 1.0.
    send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ask","arguments":{}}})");
    Value asked = recv();
    ASSERT_EQ(*asked.findString("method"), "elicitation/create");
    EXPECT_EQ(asked.find("id")->number().text, "1");
    send(R"({"jsonrpc":"2.0","id":1.0,"result":{"action":"accept"}})");
    EXPECT_EQ(*recv().find("result")->find("content")->array()[0].findString("text"), "answered");
}

TEST_F(McpTest, ARequestsOwnModernMetaLeavesTheHandshakeInForce) {
    std::string seenVersion;
    bool seenForm = false;
    ASSERT_TRUE(server_.addTool({.name = "who", .inputSchema = kObjectSchema},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    seenVersion = c.protocolVersion;
                                    seenForm = c.clientCapabilities.formElicitation();
                                    return textResult(c.protocolVersion);
                                }));
    start();
    initialize("2025-11-25", "{}");
    // One request in the 2026-07-28 form is answered in that form ...
    Value modern = ask("1", "tools/call", R"({"name":"who","arguments":{},"_meta":)" + kModernMeta + "}");
    EXPECT_EQ(*modern.find("result")->findString("resultType"), "complete");
    EXPECT_EQ(seenVersion, "2026-07-28");
    EXPECT_TRUE(seenForm);
    // ... and the session stays what initialize made it.
    EXPECT_EQ(session_->protocolVersion(), "2025-11-25");
    EXPECT_FALSE(session_->supportsFormElicitation());
    Value plain = ask("2", "tools/call", R"({"name":"who","arguments":{}})");
    EXPECT_EQ(plain.find("result")->find("resultType"), nullptr);
    EXPECT_EQ(seenVersion, "2025-11-25");
    EXPECT_FALSE(seenForm);
    // Requests to the client still work in a handshake session.
    std::thread answer([&] {
        Value request = recv();
        send(R"({"jsonrpc":"2.0","id":)" + *protocol::Encode(*request.find("id")) + R"(,"result":{"ok":true}})");
    });
    auto result = session_->request("ping", Value(), Context::background());
    answer.join();
    EXPECT_TRUE(result);
}

TEST_F(McpTest, ClientsWithoutStructuredResultsGetThemAsText) {
    ASSERT_TRUE(server_.addTool({.name = "structured", .inputSchema = kObjectSchema},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    CallToolResult r;
                                    r.structuredContent = Value(protocol::Raw{R"({"b":1, "a":[true]})"});
                                    return r;
                                }));
    ASSERT_TRUE(server_.addTool({.name = "both", .inputSchema = kObjectSchema},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    CallToolResult r = textResult("已完成。");
                                    r.structuredContent = Value(protocol::Object{{"n", 2}});
                                    return r;
                                }));
    struct Case {
        std::string version;
        std::string structured;
    };
    for (
        const auto& [version, structured] : std::vector<Case>{
            {"2024-11-05",
             R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":[true]}"}],"structuredContent":{"b":1,"a":[true]}})"},
            {"2025-03-26",
             R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":[true]}"}],"structuredContent":{"b":1,"a":[true]}})"},
            {"2025-06-18", R"({"content":[],"structuredContent":{"b":1,"a":[true]}})"},
            {"2025-11-25", R"({"content":[],"structuredContent":{"b":1,"a":[true]}})"},
        }) {
        start();
        initialize(version, "{}");
        EXPECT_EQ(recvLineFor("1", "tools/call", R"({"name":"structured","arguments":{}})"),
                  R"({"jsonrpc":"2.0","id":1,"result":)" + structured + "}")
            << version;
        EXPECT_EQ(
            recvLineFor("2", "tools/call", R"({"name":"both","arguments":{}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"已完成。"}],"structuredContent":{"n":2}}})")
            << version;
        session_.reset();
        watchdogCtx_.cancel();
        watchdog_.join();
        watchdogCtx_ = Context::background();
    }
}

TEST_F(McpTest, BatchesAreAnsweredAsOneArrayOn20250326) {
    ASSERT_TRUE(server_.addTool({.name = "t", .inputSchema = kObjectSchema},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    return textResult("x");
                                }));
    start();
    initialize("2025-03-26", "{}");
    send(R"([{"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"t","arguments":{}}},)"
         R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}}, 5,)"
         R"( {"jsonrpc":"2.0","id":"\u0070","method":"ping"},)"
         R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])");
    const std::string answered = recvLine();
    EXPECT_EQ(
        answered,
        R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC 2.0 message"}},)"
        R"({"jsonrpc":"2.0","id":"\u0070","result":{}},)"
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request: initialize cannot be part of a batch"}},)"
        R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"x"}]}}])");
    // The relay closes each request of the batch by these.
    EXPECT_EQ(wire::answerIds(answered), (std::vector<std::string>{"null", R"("\u0070")", "9", R"("c")"}));
    // Only notifications: nothing to answer. An empty batch is refused whole.
    send(R"([{"jsonrpc":"2.0","method":"notifications/progress","params":{}}])");
    EXPECT_EQ(recvLineFor("1", "ping"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    send("[]");
    EXPECT_EQ(recvLine(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: an empty batch"}})");
}

TEST_F(McpTest, BatchesAreRefusedWhereTheVersionHasNone) {
    start();
    send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");  // before initialize
    EXPECT_EQ(errorCode(recv()), -32600);
    initialize("2025-06-18", "{}");
    send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
    EXPECT_EQ(
        recvLine(),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported by this session"}})");
}

}  // namespace
}  // namespace nimbra::mcp
