// The server layer over an in-memory pipe: handshakes of both eras, listing,
// calls, errors, cancellation, requests to the client, hooks and the end of a session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/mcp_test_support.h"

namespace nimbra::mcp {
namespace {

using protocol::Value;
using std::chrono::milliseconds;
using testing::kModernMeta;
using testing::McpTest;
using testing::textResult;

TEST_F(McpTest, HandshakeAnswersEachVersionItServes) {
    ASSERT_TRUE(
        server_.addTool({.name = "t", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                        [](CallContext&, CallToolRequest&) -> Result<CallToolResult> { return textResult(""); }));
    start();
    for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
        Value r = ask("1", "initialize",
                      std::string(R"({"protocolVersion":")") + v +
                          R"(","capabilities":{},"clientInfo":{"name":"c","version":"2"}})");
        const Value* result = r.find("result");
        ASSERT_NE(result, nullptr) << v;
        EXPECT_EQ(*result->findString("protocolVersion"), v);
        EXPECT_EQ(*result->find("serverInfo")->findString("name"), "nimbra-test");
        EXPECT_EQ(*result->findString("instructions"), "Be brief.");
        EXPECT_NE(result->find("capabilities")->find("tools"), nullptr);
        EXPECT_EQ(result->find("capabilities")->find("resources"), nullptr);  // none registered
        EXPECT_EQ(session_->protocolVersion(), v);
        EXPECT_EQ(*session_->clientInfo().findString("version"), "2");
    }
    // An unknown date is answered with the newest version; a text that is no
    // version at all gets the error listing what is served.
    Value later = ask("2", "initialize", R"({"protocolVersion":"2099-01-01","capabilities":{}})");
    EXPECT_EQ(*later.find("result")->findString("protocolVersion"), "2025-11-25");
    EXPECT_EQ(recvLineFor("3", "initialize", R"({"protocolVersion":"1.0.0","capabilities":{}})"),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unsupported protocol version",)"
              R"("data":{"supported":["2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"1.0.0"}}})");
    EXPECT_EQ(errorCode(ask("4", "initialize", R"({"capabilities":{}})")), -32602);
}

TEST_F(McpTest, ModernRequestsCarryTheirVersionAndCapabilities) {
    std::atomic<bool> sawForm{false}, sawUi{false};
    std::string sawVersion;
    ASSERT_TRUE(server_.addTool({.name = "who", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    sawForm = c.clientCapabilities.formElicitation();
                                    sawUi = c.clientCapabilities.hasExtension("io.modelcontextprotocol/ui");
                                    sawVersion = c.protocolVersion;
                                    EXPECT_FALSE(c.request("elicitation/create", Value(protocol::Object{})));
                                    return textResult("ok");
                                }));
    start();
    EXPECT_EQ(
        recvLineFor("1", "server/discover", R"({"_meta":)" + kModernMeta + "}"),
        R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
        R"("capabilities":{"tools":{}},"instructions":"Be brief.","ttlMs":0,"cacheScope":"private",)"
        R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"nimbra-test","version":"0.0.1"}}}})");
    EXPECT_EQ(session_->protocolVersion(), "2026-07-28");

    EXPECT_EQ(recvLineFor("2", "tools/call", R"({"name":"who","_meta":)" + kModernMeta + "}"),
              R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"ok"}],"resultType":"complete",)"
              R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"nimbra-test","version":"0.0.1"}}}})");
    EXPECT_TRUE(sawForm);
    EXPECT_TRUE(sawUi);
    EXPECT_EQ(sawVersion, "2026-07-28");
    EXPECT_FALSE(session_->request("elicitation/create", Value(), Context::background()));

    // Versions this server does not speak in this form get the version error with the full list.
    for (const char* v : {"2099-01-01", "2025-11-25"}) {
        Value r = ask("3", "tools/list",
                      std::string(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":")") + v + R"("}})");
        EXPECT_EQ(errorCode(r), -32022) << v;
        EXPECT_EQ(*r.find("error")->find("data")->findString("requested"), v);
        EXPECT_EQ(r.find("error")->find("data")->find("supported")->array().size(), 5u);
    }
    EXPECT_EQ(errorCode(ask("4", "server/discover", "{}")), -32602);
}

TEST_F(McpTest, RequestsBeforeInitializeAreRefusedExceptPing) {
    start();
    Value early = ask("1", "tools/list");
    EXPECT_EQ(errorCode(early), -32600);
    EXPECT_EQ(*protocol::Encode(ask("\"p\"", "ping")), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    initialize();
    EXPECT_NE(ask("2", "tools/list").find("result"), nullptr);
}

TEST_F(McpTest, ToolsAreListedInOrderExactlyAsRegistered) {
    auto noop = [](CallContext&, CallToolRequest&) -> Result<CallToolResult> { return textResult(""); };
    ASSERT_TRUE(server_.addTool(
        {.name = "zeta",
         .description = "Last letter.",
         .inputSchema =
             Value(protocol::Raw{R"({"type":"object", "properties":{"z":{"type":"number","maximum":1.50},"a":{}}})"}),
         .annotations = ToolAnnotations{.readOnlyHint = true},
         .meta = Value(protocol::Object{{"ui", Value(protocol::Object{{"resourceUri", "ui://x"}})}})},
        noop));
    ASSERT_TRUE(server_.addTool({.name = "alpha",
                                 .inputSchema = Value(protocol::Raw{R"({"type":"object"})"}),
                                 .annotations = ToolAnnotations{}},
                                noop));
    ASSERT_TRUE(server_.addTool({.name = "mid", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})}, noop));
    EXPECT_FALSE(server_.addTool({.name = "mid", .inputSchema = Value(protocol::Raw{"{}"})}, noop));
    start();
    EXPECT_FALSE(server_.addTool({.name = "late", .inputSchema = Value(protocol::Raw{"{}"})}, noop));
    initialize();
    EXPECT_EQ(
        recvLineFor("1", "tools/list"),
        R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
        R"({"name":"zeta","description":"Last letter.","inputSchema":{"type":"object","properties":{"z":{"type":"number","maximum":1.50},"a":{}}},"annotations":{"readOnlyHint":true},"_meta":{"ui":{"resourceUri":"ui://x"}}},)"
        R"({"name":"alpha","inputSchema":{"type":"object"},"annotations":{}},)"
        R"({"name":"mid","inputSchema":{"type":"object"}}]}})");
    ASSERT_EQ(server_.tools().size(), 3u);
    EXPECT_EQ(server_.tools()[1].name, "alpha");
    EXPECT_EQ(errorCode(ask("2", "tools/list", R"({"cursor":"x"})")), -32602);
}

TEST_F(McpTest, CallsGetRawArgumentsAndSendResultsAsBuilt) {
    std::vector<std::optional<std::string>> seen;
    ASSERT_TRUE(server_.addTool({.name = "echo", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext& c, CallToolRequest& r) -> Result<CallToolResult> {
                                    seen.push_back(r.arguments);
                                    EXPECT_EQ(c.protocolVersion, "2025-06-18");
                                    EXPECT_TRUE(c.clientCapabilities.formElicitation());
                                    CallToolResult out = textResult("done");
                                    out.structuredContent = Value(protocol::Raw{R"({"b":[1.0,2],"a":"x"})"});
                                    out.isError = r.arguments && *r.arguments == "null";
                                    out.meta = Value(protocol::Object{{"k", 1}});
                                    return out;
                                }));
    start();
    initialize();
    EXPECT_EQ(recvLineFor("1", "tools/call", R"({"name":"echo","arguments":{ "z" : 1.50, "a":[ "\u00e9" ] }})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}],)"
              R"("structuredContent":{"b":[1.0,2],"a":"x"},"_meta":{"k":1}}})");
    Value absent = ask("2", "tools/call", R"({"name":"echo"})");
    Value null = ask("3", "tools/call", R"({"name":"echo","arguments":null})");
    EXPECT_EQ(*null.find("result")->find("isError"), Value(true));
    ask("4", "tools/call", R"({"\u006eame":"echo","\u0061rguments":{"k":2}})");  // escaped names still work
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], R"({ "z" : 1.50, "a":[ "\u00e9" ] })");
    EXPECT_EQ(seen[1], std::nullopt);
    EXPECT_EQ(seen[2], "null");
    EXPECT_EQ(seen[3], R"({"k":2})");
}

TEST_F(McpTest, MegabyteMessagesPassWhole) {
    ASSERT_TRUE(server_.addTool({.name = "size", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [](CallContext&, CallToolRequest& r) -> Result<CallToolResult> {
                                    CallToolResult out = textResult(std::to_string(r.arguments->size()));
                                    out.structuredContent = Value(protocol::Raw{*r.arguments});
                                    return out;
                                }));
    start();
    initialize();
    std::string arguments = R"({"blob":")" + std::string(8 << 20, 'q') + R"("})";
    std::string answer = recvLineFor("1", "tools/call", R"({"name":"size","arguments":)" + arguments + "}");
    EXPECT_EQ(answer.size(), arguments.size() + 101);  // the framing and the text item around it
    EXPECT_NE(answer.find(R"("text":")" + std::to_string(arguments.size()) + "\""), std::string::npos);
}

TEST_F(McpTest, InputRequiredResultsAndRepeatedCalls) {
    ASSERT_TRUE(server_.addTool(
        {.name = "ask", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
        [&](CallContext&, CallToolRequest& r) -> Result<CallToolResult> {
            if (!r.requestState) {
                // The form a caller builds: an object decoded into the result type.
                return protocol::Decode<CallToolResult>(
                    R"({"resultType":"input_required","requestState":"s1",)"
                    R"("inputRequests":{"choice":{"method":"elicitation/create","params":{"mode":"form","message":"m","requestedSchema":{"type":"object"}}}}})");
            }
            auto answer = protocol::Encode(*r.inputResponses->find("choice"));
            return textResult(*r.requestState + " " + *answer);
        }));
    start();
    EXPECT_EQ(
        recvLineFor("1", "tools/call", R"({"name":"ask","arguments":{},"_meta":)" + kModernMeta + "}"),
        R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"input_required","inputRequests":{"choice":{"method":"elicitation/create","params":)"
        R"({"message":"m","mode":"form","requestedSchema":{"type":"object"}}}},"requestState":"s1",)"
        R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"nimbra-test","version":"0.0.1"}}}})");
    Value second = ask(
        "2", "tools/call",
        R"({"name":"ask","arguments":{},"requestState":"s1","inputResponses":{"choice":{"action":"accept","content":{"confirm":true}}},"_meta":)" +
            kModernMeta + "}");
    EXPECT_EQ(*second.find("result")->find("content")->array()[0].findString("text"),
              R"(s1 {"action":"accept","content":{"confirm":true}})");
    EXPECT_EQ(errorCode(ask("3", "tools/call", R"({"name":"ask","requestState":7,"_meta":)" + kModernMeta + "}")),
              -32602);
}

TEST_F(McpTest, FailuresBecomeJsonRpcErrors) {
    ASSERT_TRUE(server_.addTool({.name = "broken", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    return fault::Error::wrap("loading", fault::Error("store_busy", 503));
                                }));
    ASSERT_TRUE(server_.addTool({.name = "badjson", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    CallToolResult r;
                                    r.structuredContent = Value(protocol::Raw{"{oops"});
                                    return r;
                                }));
    start();
    initialize();
    struct Case {
        std::string method, params;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"tools/call", R"({"name":"broken"})", -32603, "loading: store_busy"},
        {"tools/call", R"({"name":"badjson"})", -32603, ""},
        {"tools/call", R"({"name":"nope"})", -32602, "Unknown tool: nope"},
        {"tools/call", R"({"arguments":{}})", -32602, ""},
        {"tools/call", R"([1])", -32602, ""},
        {"prompts/list", "", -32601, "Method not found: prompts/list"},
        {"resources/list", "", -32601, ""},  // no resources registered
    };
    int id = 10;
    for (const auto& c : cases) {
        Value r = ask(std::to_string(id), c.method, c.params);
        EXPECT_EQ(*protocol::Encode(*r.find("id")), std::to_string(id)) << c.method << c.params;
        EXPECT_EQ(errorCode(r), c.code) << c.method << c.params;
        if (!c.message.empty()) {
            EXPECT_EQ(errorMessage(r), c.message);
        }
        ++id;
    }
}

TEST_F(McpTest, MalformedLinesAreAnsweredAndTheSessionGoesOn) {
    start(SessionOptions{.maxLineBytes = 200});
    initialize();
    struct Case {
        std::string line;
        int code;
        std::string id;
    };
    const Case cases[] = {
        {"this is not json", -32700, "null"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,", -32700, "null"},
        {"[]", -32600, "null"},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32600, "null"},
        {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", -32600, "5"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, "null"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "null"},
        {R"({"jsonrpc":"2.0","id":6})", -32600, "6"},
        {R"({"jsonrpc":"2.0","method":7})", -32600, "null"},
        {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\",\"params\":{\"pad\":\"" + std::string(300, 'x') + "\"}}",
         -32600, "null"},
    };
    for (const auto& c : cases) {
        send(c.line);
        Value r = recv();
        EXPECT_EQ(errorCode(r), c.code) << c.line;
        EXPECT_EQ(*protocol::Encode(*r.find("id")), c.id) << c.line;
    }
    // Lines that need no answer get none: the next answer is the ping's.
    send("");
    send("   ");
    send(R"({"jsonrpc":"2.0","method":"notifications/unknown","params":{}})");
    send(R"({"jsonrpc":"2.0","id":99,"result":{}})");  // an answer to nothing
    EXPECT_EQ(*protocol::Encode(*ask("9", "ping").find("id")), "9");
}

TEST_F(McpTest, RequestsWithDeepMembersAreAnsweredUnderTheirOwnId) {
    // The tool answers arguments it cannot read with a coded error, as every
    // family does.
    ASSERT_TRUE(server_.addTool({.name = "read", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [](CallContext&, CallToolRequest& request) -> Result<CallToolResult> {
                                    auto arguments = protocol::Parse(request.arguments.value_or("{}"));
                                    CallToolResult r = textResult(arguments ? "read" : "arguments_invalid");
                                    r.isError = !arguments;
                                    return r;
                                }));
    start();
    initialize();
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    struct Case {
        std::string line;
        std::string id;    // the answer's id as written
        int code;          // the error code, 0 for a result
        std::string text;  // the first content text of a result, if any
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"read","arguments":{"a":)" + deep + "}}}",
         "11", 0, "arguments_invalid"},
        {R"({"jsonrpc":"2.0","id":"L","method":"tools/list","params":{"pad":)" + deep + "}}", "\"L\"", 0, ""},
        {R"({"params":{"pad":)" + deep + R"(},"method":"ping","id":12,"jsonrpc":"2.0"})", "12", 0, ""},
        {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":)" + deep + "}", "13", -32602, ""},
        {R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})", "null", -32600, ""},
        {R"({"jsonrpc":"2.0","id":14,"method":"ping","params":{"pad":)" + deep.substr(0, 15000) + "}}", "null",
         -32700, ""},
    };
    for (const auto& c : cases) {
        send(c.line);
        Value r = recv();
        EXPECT_EQ(*protocol::Encode(*r.find("id")), c.id) << c.line.substr(0, 80);
        EXPECT_EQ(errorCode(r), c.code) << c.line.substr(0, 80);
        if (!c.text.empty()) {
            ASSERT_NE(r.find("result"), nullptr);
            EXPECT_EQ(*r.find("result")->find("content")->array()[0].findString("text"), c.text);
        }
    }
    // A deep notification is read as one and gets no answer.
    send(R"({"jsonrpc":"2.0","method":"notifications/unknown","params":{"pad":)" + deep + "}}");
    EXPECT_EQ(*protocol::Encode(*ask("15", "ping").find("id")), "15");
}

TEST_F(McpTest, CancellationReachesTheRunningCall) {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> running{false};
    ASSERT_TRUE(server_.addTool({.name = "slow", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    running = true;
                                    cancelled = c.context.waitFor(std::chrono::seconds(30));
                                    if (cancelled) return failPlain("cancelled");
                                    return textResult("finished");
                                }));
    start();
    initialize();
    send(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"slow"}})");
    while (!running) std::this_thread::sleep_for(milliseconds(1));
    // Other requests are answered while the call runs.
    EXPECT_EQ(*protocol::Encode(*ask("2", "ping").find("id")), "2");
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"user"}})");
    Value r = recv();
    EXPECT_EQ(*r.findString("id"), "c1");
    EXPECT_EQ(errorMessage(r), "cancelled");
    EXPECT_TRUE(cancelled);
}

TEST_F(McpTest, ElicitationRoundTripWhileOtherMessagesFlow) {
    ASSERT_TRUE(server_.addTool({.name = "confirm", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    auto params = protocol::Parse(
                                        R"({"mode":"form","message":"ok?","requestedSchema":{"type":"object"}})");
                                    auto answer = c.request("elicitation/create", *params);
                                    if (!answer) return textResult("failed: " + answer.error().text());
                                    return textResult(*protocol::Encode(*answer));
                                }));
    start();
    initialize();
    EXPECT_TRUE(session_->supportsFormElicitation());
    EXPECT_FALSE(session_->supportsUrlElicitation());

    // Accepted: the request goes out, a ping is answered meanwhile, then the answer comes back.
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"confirm"}})");
    Value out = recv();
    EXPECT_EQ(*out.findString("method"), "elicitation/create");
    EXPECT_EQ(*out.find("params")->findString("message"), "ok?");
    std::string outId = *protocol::Encode(*out.find("id"));
    EXPECT_EQ(*protocol::Encode(*ask("2", "ping").find("id")), "2");
    send(R"({"jsonrpc":"2.0","id":)" + outId + R"(,"result":{"action":"accept","content":{"confirm":true}}})");
    Value done = recv();
    EXPECT_EQ(*done.find("result")->find("content")->array()[0].findString("text"),
              R"({"action":"accept","content":{"confirm":true}})");

    // Refused by the client: the call learns the client's error.
    send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"confirm"}})");
    out = recv();
    send(R"({"jsonrpc":"2.0","id":)" + *protocol::Encode(*out.find("id")) +
         R"(,"error":{"code":-32601,"message":"Method not found"}})");
    EXPECT_EQ(*recv().find("result")->find("content")->array()[0].findString("text"),
              "failed: mcp: the client answered with an error -32601: Method not found");

    // Cancelled while waiting: the client hears that the request is withdrawn.
    send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"confirm"}})");
    out = recv();
    std::string waitingId = *protocol::Encode(*out.find("id"));
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})");
    Value withdrawn = recv();
    EXPECT_EQ(*withdrawn.findString("method"), "notifications/cancelled");
    EXPECT_EQ(*protocol::Encode(*withdrawn.find("params")->find("requestId")), waitingId);
    EXPECT_EQ(*recv().find("result")->find("content")->array()[0].findString("text"),
              "failed: mcp: elicitation/create cancelled");
}

TEST_F(McpTest, EndOfInputEndsTheSessionAndCancelsRunningCalls) {
    std::atomic<bool> running{false};
    ASSERT_TRUE(server_.addTool({.name = "slow", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    running = true;
                                    bool cancelled = c.context.waitFor(std::chrono::seconds(30));
                                    return textResult(cancelled ? "stopped" : "finished");
                                }));
    ASSERT_TRUE(server_.addTool({.name = "ask", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext& c, CallToolRequest&) -> Result<CallToolResult> {
                                    auto r = c.request("elicitation/create", Value(protocol::Object{}));
                                    return textResult(r ? "answered" : r.error().text());
                                }));
    start();
    initialize();
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
    send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ask"}})");
    EXPECT_EQ(*recv().findString("method"), "elicitation/create");
    while (!running) std::this_thread::sleep_for(milliseconds(1));
    client_->closeWrite();
    EXPECT_TRUE(session_->wait());
    EXPECT_TRUE(session_->context().cancelled());
    // Both calls were still answered on the open output.
    std::map<std::string, std::string> answers;
    for (int i = 0; i < 2; ++i) {
        Value r = recv();
        answers[*protocol::Encode(*r.find("id"))] = *r.find("result")->find("content")->array()[0].findString("text");
    }
    EXPECT_EQ(answers["1"], "stopped");
    EXPECT_EQ(answers["2"], "mcp: the session ended before the client answered elicitation/create");
}

TEST_F(McpTest, HooksSeeEveryLineAndCanTakeMessagesOut) {
    std::vector<std::string> in, out;
    std::mutex mu;
    SessionOptions options;
    options.hooks.inbound = [&](Session&, const MessageEvent& ev) {
        std::lock_guard lock(mu);
        in.push_back(std::to_string(int(ev.kind)) + "|" + std::string(ev.method) + "|" + std::string(ev.id));
        return ev.method != "notifications/nimbra/host-session-complete";
    };
    options.hooks.outbound = [&](Session&, const MessageEvent& ev) {
        std::lock_guard lock(mu);
        out.push_back(std::to_string(int(ev.kind)) + "|" + std::string(ev.method) + "|" + std::string(ev.id));
    };
    start(std::move(options));
    initialize();
    send("garbage");
    recv();
    send("");
    send(
        R"({"jsonrpc":"2.0","id":"h","method":"notifications/nimbra/host-session-complete"})");  // taken out: no answer
    ASSERT_TRUE(session_->notify("notifications/nimbra/host-diagnostic", Value(protocol::Object{{"code", "x"}})));
    EXPECT_EQ(recvLine(), R"({"jsonrpc":"2.0","method":"notifications/nimbra/host-diagnostic","params":{"code":"x"}})");
    ask("7", "ping");
    session_->close();  // the outbound hook runs just after its write: let the session finish
    std::lock_guard lock(mu);
    EXPECT_EQ(in, (std::vector<std::string>{"0|initialize|0", "1|notifications/initialized|", "3||", "3||",
                                            "0|notifications/nimbra/host-session-complete|\"h\"", "0|ping|7"}));
    EXPECT_EQ(out, (std::vector<std::string>{"2||0", "2||null", "1|notifications/nimbra/host-diagnostic|", "2||7"}));
}

TEST_F(McpTest, ResourcesAreListedAndRead) {
    ASSERT_TRUE(server_.addResource({.uri = "ui://nimbra/compact/app.html",
                                     .name = "app",
                                     .mimeType = "text/html;profile=mcp-app",
                                     .meta = Value(protocol::Object{{"ui", Value(protocol::Object{})}}),
                                     .text = "<p>hi</p>"}));
    EXPECT_FALSE(server_.addResource({.uri = "ui://nimbra/compact/app.html", .name = "again"}));
    start();
    initialize();
    EXPECT_EQ(recvLineFor("1", "resources/list"),
              R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"ui://nimbra/compact/app.html","name":"app",)"
              R"("mimeType":"text/html;profile=mcp-app","_meta":{"ui":{}}}]}})");
    EXPECT_EQ(recvLineFor("2", "resources/read", R"({"uri":"ui://nimbra/compact/app.html"})"),
              R"({"jsonrpc":"2.0","id":2,"result":{"contents":[{"uri":"ui://nimbra/compact/app.html",)"
              R"("mimeType":"text/html;profile=mcp-app","text":"<p>hi</p>","_meta":{"ui":{}}}]}})");
    Value missing = ask("3", "resources/read", R"({"uri":"ui://none"})");
    EXPECT_EQ(errorCode(missing), -32602);
    EXPECT_EQ(*protocol::Encode(*missing.find("error")->find("data")), R"({"uri":"ui://none"})");
    EXPECT_NE(ask("4", "resources/templates/list").find("result")->find("resourceTemplates"), nullptr);
}

TEST_F(McpTest, CallsBeyondTheLimitWaitWhileTheSessionGoesOn) {
    std::atomic<int> running{0};
    Context release = Context::background();
    ASSERT_TRUE(server_.addTool({.name = "hold", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [&](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    ++running;
                                    release.waitFor(std::chrono::seconds(30));
                                    return textResult("released");
                                }));
    start(SessionOptions{.maxConcurrentCalls = 1});
    initialize();
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})");
    send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})");
    while (running.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(*protocol::Encode(*ask("3", "ping").find("id")), "3");
    EXPECT_EQ(running.load(), 1);
    release.cancel();
    EXPECT_EQ(*protocol::Encode(*recv().find("id")), "1");
    EXPECT_EQ(*protocol::Encode(*recv().find("id")), "2");
}

// The server end of a pipe that records where the session read it and what
// had been written when the session ended its output.
class EndRecordingStream final : public Stream {
public:
    explicit EndRecordingStream(MemoryStream& inner) : inner_(inner) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        reader_ = std::this_thread::get_id();
        return inner_.read(buffer);
    }
    Result<void> write(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        if (ends_ > 0) ++writesAfterEnd_;
        written_.append(bytes);
        return inner_.write(bytes);
    }
    void close() override { inner_.close(); }
    void endOutput() override {
        std::lock_guard lock(mu_);
        ++ends_;
        atEnd_ = written_;
        inner_.closeWrite();
    }

    std::thread::id reader_;
    std::mutex mu_;
    std::string written_;
    std::string atEnd_;
    int ends_ = 0;
    int writesAfterEnd_ = 0;

private:
    MemoryStream& inner_;
};

TEST_F(McpTest, ServeEndsTheOutputOnceTheLastAnswerIsOut) {
    ASSERT_TRUE(server_.addTool({.name = "slow", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    std::this_thread::sleep_for(milliseconds(30));
                                    return textResult("slow");
                                }));
    ASSERT_TRUE(server_.addTool({.name = "fast", .inputSchema = Value(protocol::Raw{R"({"type":"object"})"})},
                                [](CallContext&, CallToolRequest&) -> Result<CallToolResult> {
                                    return textResult("fast");
                                }));
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    auto call = [](const char* tool) {
        return std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")") + tool +
               "\"}}\n";
    };
    struct Case {
        const char* name;
        std::string input;
        bool readBeforeEnd;  // the client reads both answers before it ends its input
    };
    const Case cases[] = {
        {"answered on the reader", init + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n", false},
        {"a call still running when the input ends", init + call("slow"), false},
        {"a call answered before the input ends, its worker idle", init + call("fast"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, serverEnd] = memoryPipe();
        EndRecordingStream recording(*serverEnd);
        std::thread::id servingThread;
        Result<void> served;
        std::thread serving([&] {
            servingThread = std::this_thread::get_id();
            served = server_.serve(recording, Context::background());
        });
        ASSERT_TRUE(client->write(c.input));
        LineReader lines(*client);
        std::vector<std::string> ids;
        auto readAnswer = [&]() -> bool {
            auto line = lines.next();
            if (!line || line->kind != LineReader::Line::Kind::Text) return false;
            auto v = protocol::Parse(line->text);
            if (v && v->find("id") != nullptr) ids.push_back(*protocol::Encode(*v->find("id")));
            return true;
        };
        if (c.readBeforeEnd) {
            ASSERT_TRUE(readAnswer());
            ASSERT_TRUE(readAnswer());
        }
        client->closeWrite();
        serving.join();
        EXPECT_TRUE(served);
        std::lock_guard lock(recording.mu_);
        ASSERT_EQ(recording.ends_, 1);
        // The session ended its output itself: the client reads to its end.
        while (readAnswer()) {
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(recording.atEnd_, recording.written_);
        EXPECT_NE(recording.atEnd_.find(R"("id":2,"result")"), std::string::npos);
        EXPECT_EQ(recording.writesAfterEnd_, 0);
        // The session was read on the thread that served it.
        EXPECT_EQ(recording.reader_, servingThread);
    }
}

TEST_F(McpTest, CloseAndContextCancellationEndTheSession) {
    start();
    initialize();
    session_->close();  // the reader is blocked in a read: close gets it out
    EXPECT_TRUE(session_->wait());
    EXPECT_TRUE(session_->context().cancelled());

    auto [client, serverEnd] = memoryPipe();
    Context ctx = Context::background();
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(20));
        ctx.cancel();
    });
    EXPECT_TRUE(server_.serve(*serverEnd, ctx));
    canceller.join();
}

}  // namespace
}  // namespace nimbra::mcp
