// A test-only MCP server over standard input and output with a few fixture
// tools, driven by the end-to-end tests through the MCP client libraries.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>

#include "fault/cancel.h"
#include "mcp/server.h"
#include "protocol/json.h"

namespace {

using nimbra::Context;
using nimbra::Result;
using nimbra::mcp::CallContext;
using nimbra::mcp::CallToolRequest;
using nimbra::mcp::CallToolResult;
using nimbra::mcp::Content;
using nimbra::protocol::Raw;
using nimbra::protocol::Value;

std::atomic<int> cancelledCalls{0};

// The question every confirmation asks: one boolean, as a person-choice gate would.
constexpr const char* kConfirmRequest =
    R"({"mode":"form","message":"Allow the fixture action?","requestedSchema":{"type":"object",)"
    R"("properties":{"confirm":{"type":"boolean","title":"允许这里显示的内容与范围"}},)"
    R"("additionalProperties":false,"required":["confirm"]}})";

CallToolResult jsonResult(std::string json, bool isError = false) {
    CallToolResult r;
    r.content.push_back(Content{.text = json});
    r.structuredContent = Value(Raw{std::move(json)});
    r.isError = isError;
    return r;
}

Value arguments(const CallToolRequest& request) {
    auto parsed = nimbra::protocol::Parse(request.arguments.value_or("{}"));
    return parsed ? std::move(*parsed) : Value();
}

Result<CallToolResult> echo(CallContext&, CallToolRequest& request) {
    Value args = arguments(request);
    const std::string* text = args.findString("text");
    if (!args.isAnyObject() || text == nullptr) return jsonResult(R"({"error":"fixture_input_invalid"})", true);
    CallToolResult r = jsonResult(*request.arguments);
    r.content[0].text = *text;
    return r;
}

// Asks like the person-choice gate: an input request under 2026-07-28, else a
// form elicitation when the client offers one.
Result<CallToolResult> confirm(CallContext& call, CallToolRequest& request) {
    if (nimbra::mcp::isModernVersion(call.protocolVersion)) {
        if (!request.requestState) {
            return nimbra::protocol::Decode<CallToolResult>(
                std::string(R"({"resultType":"input_required","requestState":"fixture-confirm",)") +
                R"("inputRequests":{"choice":{"method":"elicitation/create","params":)" + kConfirmRequest + "}}}");
        }
        if (*request.requestState != "fixture-confirm" || !request.inputResponses ||
            request.inputResponses->find("choice") == nullptr)
            return jsonResult(R"({"error":"fixture_choice_invalid"})", true);
        return jsonResult(R"({"via":"input","answer":)" +
                          *nimbra::protocol::Encode(*request.inputResponses->find("choice")) + "}");
    }
    if (!call.clientCapabilities.formElicitation()) return jsonResult(R"({"error":"fixture_no_elicitation"})", true);
    auto answer = call.request("elicitation/create", *nimbra::protocol::Parse(kConfirmRequest));
    if (!answer) return jsonResult(R"({"error":"fixture_elicitation_failed"})", true);
    return jsonResult(R"({"via":"form","answer":)" + *nimbra::protocol::Encode(*answer) + "}");
}

Result<CallToolResult> slow(CallContext& call, CallToolRequest& request) {
    Value args = arguments(request);
    long ms = 30000;
    if (const Value* v = args.find("ms"); v != nullptr && v->isNumber()) ms = std::stol(v->number().text);
    if (call.context.waitFor(std::chrono::milliseconds(ms))) {
        ++cancelledCalls;
        return nimbra::failPlain("fixture: slow call cancelled");
    }
    return jsonResult(R"({"slept":)" + std::to_string(ms) + "}");
}

Result<CallToolResult> stats(CallContext&, CallToolRequest&) {
    return jsonResult(R"({"cancelled":)" + std::to_string(cancelledCalls.load()) + "}");
}

Result<CallToolResult> note(CallContext& call, CallToolRequest& request) {
    Value args = arguments(request);
    const std::string* text = args.findString("text");
    auto sent = call.session.notify("notifications/fixture/note",
                                    Value(nimbra::protocol::Object{{"text", text ? *text : std::string()}}));
    if (!sent) return std::unexpected(sent.error());
    return jsonResult(R"({"sent":true})");
}

Value schema(const char* text) {
    return Value(Raw{text});
}

}  // namespace

int main() {
    // A client that goes away makes writes fail instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto stream = nimbra::mcp::FdStream::open(0, 1);
    if (!stream) {
        std::cerr << "fixture: " << stream.error().text() << '\n';
        return 1;
    }
    nimbra::mcp::Server server({"nimbra-fixture", "Nimbra fixture", "0.0.1"},
                               {.instructions = "Fixture tools for the MCP layer's end-to-end tests."});
    using nimbra::mcp::Tool;
    using nimbra::mcp::ToolAnnotations;
    const std::pair<Tool, nimbra::mcp::ToolHandler> tools[] = {
        {{.name = "echo",
          .title = "Echo",
          .description = "Returns the text it is given.",
          .inputSchema = schema(
              R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"],"additionalProperties":false})"),
          .annotations = ToolAnnotations{.readOnlyHint = true}},
         echo},
        {{.name = "confirm",
          .description = "Asks the person to confirm and returns the answer.",
          .inputSchema = schema(R"({"type":"object","additionalProperties":false})"),
          .annotations = ToolAnnotations{}},
         confirm},
        {{.name = "slow",
          .description = "Waits until cancelled or for ms milliseconds.",
          .inputSchema = schema(R"({"type":"object","properties":{"ms":{"type":"integer","minimum":0}}})"),
          .meta = schema(R"({"fixture":{"kind":"slow"}})")},
         slow},
        {{.name = "stats",
          .description = "Counts the slow calls that were cancelled.",
          .inputSchema = schema(R"({"type":"object"})")},
         stats},
        {{.name = "note",
          .description = "Sends the notification notifications/fixture/note.",
          .inputSchema = schema(R"({"type":"object","properties":{"text":{"type":"string"}}})")},
         note},
    };
    for (const auto& [tool, handler] : tools) {
        if (auto r = server.addTool(tool, handler); !r) {
            std::cerr << "fixture: " << r.error().text() << '\n';
            return 1;
        }
    }
    if (auto r = server.addResource({.uri = "fixture://readme",
                                     .name = "readme",
                                     .mimeType = "text/plain",
                                     .text = "Fixture server for the MCP layer."});
        !r) {
        std::cerr << "fixture: " << r.error().text() << '\n';
        return 1;
    }
    auto served = server.serve(**stream, Context::background());
    if (!served) {
        std::cerr << "fixture: " << served.error().text() << '\n';
        return 1;
    }
    return 0;
}
