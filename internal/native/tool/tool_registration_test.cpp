// The registration path: schema publication, argument validation and results.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "jsonschema/schema.h"
#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;

mcp::Tool tool(std::string name, const char* schema) {
    return mcp::Tool{.name = std::move(name), .description = "test", .inputSchema = *protocol::Parse(schema)};
}

class Registration : public ::testing::Test {
protected:
    Registration() : server_(mcp::Implementation{.name = "test", .version = "1"}) {
        // Echoes the exact arguments it received.
        addNativeTool(server_,
                      tool("echo", R"({"type":"object","properties":{"mode":{"oneOf":[{"const":1},{"const":2}]},)"
                                   R"("text":{"type":"string"}},"additionalProperties":false})"),
                      "local_work_input_invalid", [](mcp::CallContext&, mcp::CallToolRequest& r) {
                          return toolResult(Value(protocol::Raw{*r.arguments}));
                      });
        addNativeTool(server_, tool("fails", R"({"type":"object"})"), "local_archive_input_invalid",
                      [](mcp::CallContext&, mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                          auto wrapped = fault::Error::wrap("reading", fault::Error("request_timeout", 504));
                          return toolError(fault::Error::wrap("outer", wrapped));
                      });
        addNativeTool(server_, tool("plain", R"({"type":"object"})"), "x_invalid",
                      [](mcp::CallContext&, mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                          return toolError(fault::Error::plain("disk on fire"));
                      });
    }
    mcp::Server server_;
};

TEST_F(Registration, AbsentAndEmptyArgumentsReachTheHandlerAsEmptyObject) {
    testing::TestClient client(server_);
    for (const char* args : {static_cast<const char*>(nullptr), "{}"}) {
        Value result = client.call("echo", args);
        EXPECT_EQ(*protocol::Encode(*result.find("structuredContent")), "{}");
        EXPECT_FALSE(result.find("isError"));
    }
}

TEST_F(Registration, ValidationUsesTheFamilysOwnSchema) {
    testing::TestClient client(server_);
    // The published schema relaxes oneOf/const into anyOf ranges, but 3 is still refused.
    // The answer is the code alone; its text names the argument to fix, quoted,
    // and never repeats the value.
    struct Case {
        std::string arguments;
        std::string argument;
    };
    const std::string longKey(300, 'k');
    const Case cases[] = {
        {R"({"mode":3})", R"("/mode"（)"},
        {R"({"extra":1})", R"("/extra"（no value is allowed here）)"},
        {R"({"text":5})", R"("/text"（expected string, got number）)"},
        {"[1]", "整个参数对象（expected object, got array）"},
        {R"({"a\nb~/":1})", R"("/a\nb~0~1"（no value is allowed here）)"},
        {"{\"" + longKey + "\":1}", "\"/" + std::string(199, 'k') + "…\"（no value is allowed here）"},
    };
    for (const auto& c : cases) {
        Value result = client.call("echo", c.arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << c.arguments;
        EXPECT_EQ(*protocol::Encode(*result.find("structuredContent")), R"({"error":"local_work_input_invalid"})");
        const std::string text = *result.find("content")->array()[0].findString("text");
        EXPECT_EQ(text.rfind("这次操作所需的内容不完整或不符合要求。\n\n需要检查的参数：" + c.argument, 0), 0u) << text;
        ASSERT_EQ(result.find("content")->array().size(), 2u);
        EXPECT_EQ(*result.find("content")->array()[1].findString("text"), R"({"error":"local_work_input_invalid"})");
    }
    auto required = jsonschema::Compile(*protocol::Parse(R"({"type":"object","required":["roomId"]})"));
    jsonschema::Failure failure;
    EXPECT_FALSE(required->validate(*protocol::Parse("{}"), failure));
    EXPECT_EQ(failure.pointer, "/roomId");
    EXPECT_EQ(failure.what, R"(member "roomId" is missing)");
    Value ok = client.call("echo", R"({"mode":2,"text":"标题"})");
    EXPECT_EQ(*protocol::Encode(*ok.find("structuredContent")), R"({"mode":2,"text":"标题"})");
    EXPECT_EQ(*ok.find("content")->array()[0].findString("text"), "内容：标题");
}

TEST_F(Registration, ToolErrorsReportTheFirstCodedError) {
    testing::TestClient client(server_);
    Value timeout = client.call("fails", "{}");
    EXPECT_EQ(*protocol::Encode(*timeout.find("structuredContent")), R"({"error":"request_timeout"})");
    EXPECT_EQ(*timeout.find("content")->array()[0].findString("text"), "请求超时，尚未收到结果。");
    // A host that shows its model only the text still reads the code.
    EXPECT_EQ(*timeout.find("content")->array()[1].findString("text"), R"({"error":"request_timeout"})");
    Value plain = client.call("plain", "{}");
    EXPECT_EQ(*protocol::Encode(*plain.find("structuredContent")), R"({"error":"internal_error"})");
}

TEST_F(Registration, ListingServesTheProjectedSchema) {
    testing::TestClient client(server_);
    Value listed = client.listTools();
    const Value& echo = listed.find("tools")->array()[0];
    EXPECT_EQ(*protocol::Encode(*echo.find("inputSchema")),
              R"({"additionalProperties":false,"properties":{"mode":{"anyOf":[{"maximum":1,"minimum":1,"type":"integer"},)"
              R"({"maximum":2,"minimum":2,"type":"integer"}]},"text":{"type":"string"}},"type":"object"})");
}

TEST(RegistrationDeathTest, MalformedBuiltInSchemaStopsTheProcess) {
    mcp::Server server(mcp::Implementation{.name = "test", .version = "1"});
    EXPECT_DEATH(addNativeTool(server, tool("bad", R"({"type":"object","propertys":{}})"), "x",
                               [](mcp::CallContext&, mcp::CallToolRequest&) { return toolResult(Value()); }),
                 "invalid Native tool schema");
}

TEST(Presentation, StructuredContentKeepsTheExactTextAndFollowsTheLinesAsJSON) {
    struct Case {
        const char* text;
        bool isError;
        const char* structured;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"({"state":"pending","n":1.50})", false, R"({"state":"pending","n":1.50})", {"正在处理。"}},
        {"[]", false, R"({"items":[]})", {"没有返回条目。"}},
        {R"("hi")", false, R"({"value":"hi"})", {"hi"}},
        {"2.50", false, R"({"value":2.50})", {"2.50"}},
        // No readable line: no text of lines at all, the JSON stands alone.
        {"null", false, R"({"value":null})", {}},
        {R"({"workId":"w-1","title":"  "})", false, R"({"workId":"w-1","title":"  "})", {}},
        // Errors carry their code in the copy; their lines never show fields.
        {R"({"error":"local_work_unavailable","workId":"w"})", true, R"({"error":"local_work_unavailable","workId":"w"})",
         {"这次操作遇到问题，原因尚不明确。"}},
        // The copy is compact, whatever the handler wrote.
        {"{ \"a\" : [ 1 , 2 ] }", false, R"({"a":[1,2]})", {}},
    };
    for (const auto& c : cases) {
        mcp::CallToolResult r;
        r.isError = c.isError;
        r.content.push_back(mcp::Content{.text = c.text, .annotations = Value(protocol::Object{{"audience", "user"}})});
        auto out = presentNativeToolResult(r);
        EXPECT_EQ(*protocol::Encode(*out.structuredContent), c.structured) << c.text;
        ASSERT_EQ(out.content.size(), c.lines.size() + 1) << c.text;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(out.content[i].text, c.lines[i]) << c.text;
            EXPECT_TRUE(out.content[i].annotations.has_value()) << c.text;
        }
        EXPECT_EQ(out.content.back().text, c.structured) << c.text;
        EXPECT_EQ(out.content.back().type, "text");
        EXPECT_EQ(out.isError, c.isError);
        // Presenting again changes nothing.
        EXPECT_EQ(*protocol::Encode(presentNativeToolResult(out)), *protocol::Encode(out)) << c.text;
    }
}

TEST(Presentation, ResultsShapedByTheirHandlerKeepTheirContentAndGainOnlyTheCopy) {
    const Value structured = *protocol::Parse(R"({"kind":"nimbra-local-work-panel","error":null,"localOnly":true})");
    // A text written for the agent and the handler's own structured content.
    mcp::CallToolResult written;
    written.content.push_back(mcp::Content{.text = "本机内容暂时无法读取。"});
    written.structuredContent = structured;
    written.meta = Value(protocol::Object{{"private", "body"}});
    auto out = presentNativeToolResult(written);
    ASSERT_EQ(out.content.size(), 2u);
    EXPECT_EQ(out.content[0].text, "本机内容暂时无法读取。");
    EXPECT_EQ(out.content[1].text, *protocol::Encode(structured));
    EXPECT_EQ(out.content[1].text.find("private"), std::string::npos);  // _meta never reaches the text
    // Structured content without any content item.
    mcp::CallToolResult bare;
    bare.structuredContent = structured;
    out = presentNativeToolResult(bare);
    ASSERT_EQ(out.content.size(), 1u);
    EXPECT_EQ(out.content[0].text, *protocol::Encode(structured));
    // No structured content and a text that is not JSON: unchanged.
    mcp::CallToolResult plain;
    plain.content.push_back(mcp::Content{.text = "当前内容暂不可用。"});
    EXPECT_EQ(presentNativeToolResult(plain).content.size(), 1u);
    // Input-required answers and texts that are not one JSON value pass unchanged.
    mcp::CallToolResult asking;
    asking.requestState = "s";
    asking.structuredContent = structured;
    EXPECT_TRUE(presentNativeToolResult(asking).content.empty());
    mcp::CallToolResult twoValues;
    twoValues.content.push_back(mcp::Content{.text = "{} {}"});
    ASSERT_EQ(presentNativeToolResult(twoValues).content.size(), 1u);
    EXPECT_EQ(presentNativeToolResult(twoValues).content[0].text, "{} {}");
}

// The hosts as their MCP clients declare themselves, and what each was
// measured to hand its model of a tool result.
struct Host {
    const char* name;
    const char* capabilities;
    const char* clientInfo;
    // The text the host's model reads of a result (content items and
    // structured content as the host joins them).
    std::function<std::string(const Value& result)> modelReads;
};

std::vector<std::string> texts(const Value& result) {
    std::vector<std::string> out;
    for (const auto& item : result.find("content")->array())
        if (const std::string* t = item.findString("text")) out.push_back(*t);
    return out;
}
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : std::string(between)) + p;
    return out;
}
bool isError(const Value& result) {
    const Value* e = result.find("isError");
    return e && e->isBool() && e->asBool();
}
std::string structured(const Value& result) {
    const Value* s = result.find("structuredContent");
    return s ? *protocol::Encode(*s) : "";
}

const std::vector<Host>& hosts() {
    static const std::vector<Host> all = {
        {"opencode", R"({"roots":{}})", R"({"name":"opencode","version":"1.19.5"})",
         [](const Value& r) { return joined(texts(r), "\n\n"); }},
        {"claude-code", R"({"roots":{"listChanged":true},"elicitation":{"form":{},"url":{}}})",
         R"({"name":"claude-code","title":"Claude Code","version":"2.1.358"})",
         [](const Value& r) { return isError(r) ? joined(texts(r), "\n") : structured(r); }},
        {"codex", R"({"experimental":{"codex/auth-change":{}},"elicitation":{"form":{},"url":{}}})",
         R"({"name":"codex-mcp-client","title":"Codex","version":"0.177.3"})",
         [](const Value& r) { return structured(r); }},
        {"copilot-cli", R"({"sampling":{},"elicitation":{"form":{},"url":{}}})",
         R"({"name":"copilot-cli","version":"1.0.102"})",
         [](const Value& r) {
             return (isError(r) ? "MCP server 'nimbra': " : "") + joined(texts(r), "") + "\n\n" + structured(r);
         }},
        {"hermes", R"({"sampling":{"tools":{}}})", R"({"name":"mcp","version":"0.1.0"})",
         [](const Value& r) {
             if (isError(r)) return "error: " + joined(texts(r), "");
             return "result: " + joined(texts(r), "\n") + "\nstructuredContent: " + structured(r);
         }},
        // VS Code (read from its MCP client): the structured content alone,
        // the text items only of a result without one.
        {"vscode-copilot", R"({"roots":{"listChanged":true},"sampling":{},"elicitation":{"form":{},"url":{}}})",
         R"({"name":"Visual Studio Code","version":"1.109.0"})",
         [](const Value& r) { return r.find("structuredContent") ? structured(r) : joined(texts(r), "\n"); }},
        // Cursor's client cannot be read: taken to read the text items alone,
        // as the copy for an unknown client assumes.
        {"cursor", R"({"roots":{}})", R"({"name":"cursor-vscode","version":"1.0.0"})",
         [](const Value& r) { return joined(texts(r), "\n\n"); }},
    };
    return all;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ClientPresentationTest : public ::testing::Test {
protected:
    ClientPresentationTest() : server_(mcp::Implementation{.name = "test", .version = "1"}) {
        addNativeTool(server_, tool("noted", R"({"type":"object","properties":{},"additionalProperties":false})"),
                      "local_work_input_invalid", [](mcp::CallContext&, mcp::CallToolRequest&) {
                          return toolResult(*protocol::Parse(R"({"workId":"w-7f3a","title":"修复解析器"})"));
                      });
        addNativeTool(server_, tool("fails", R"({"type":"object"})"), "local_archive_input_invalid",
                      [](mcp::CallContext&, mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                          return toolError(fault::Error("local_work_unavailable", 409));
                      });
        // A read whose result has the given size in bytes: {"workId":…,"note":"xx…"}
        // with its readable line.
        // A read that lists the given number of short items, each
        // {"id":"i-<n>","state":"pending"}.
        mcp::Tool listed = tool("listed", R"({"type":"object","properties":{"count":{"type":"integer"}}})");
        listed.annotations = mcp::ToolAnnotations{.readOnlyHint = true};
        addNativeTool(server_, std::move(listed), "local_work_input_invalid",
                      [](mcp::CallContext&, mcp::CallToolRequest& r) {
                          auto count = std::stoul(protocol::Parse(*r.arguments)->find("count")->number().text);
                          protocol::Array items;
                          for (std::size_t i = 0; i < count; ++i)
                              items.push_back(Value(protocol::Object{{"id", Value("i-" + std::to_string(i))},
                                                                     {"state", Value("pending")}}));
                          return toolResult(Value(protocol::Object{{"items", Value(std::move(items))}}));
                      });
        // A write (no read-only mark) that echoes a long note and many items.
        addNativeTool(server_, tool("written", R"({"type":"object","properties":{"count":{"type":"integer"}}})"),
                      "local_work_input_invalid", [](mcp::CallContext&, mcp::CallToolRequest& r) {
                          auto count = std::stoul(protocol::Parse(*r.arguments)->find("count")->number().text);
                          protocol::Array items;
                          for (std::size_t i = 0; i < count; ++i)
                              items.push_back(Value(protocol::Object{{"id", Value("i-" + std::to_string(i))},
                                                                     {"text", Value(std::string(400, 't'))}}));
                          return toolResult(Value(protocol::Object{{"workId", Value("w-7f3a")},
                                                                   {"revision", Value(3)},
                                                                   {"state", Value("prepared")},
                                                                   {"note", Value(std::string(60000, 'n'))},
                                                                   {"items", Value(std::move(items))}}));
                      });
        mcp::Tool sized = tool("sized", R"({"type":"object","properties":{"bytes":{"type":"integer"}}})");
        sized.annotations = mcp::ToolAnnotations{.readOnlyHint = true};
        addNativeTool(server_, std::move(sized),
                      "local_work_input_invalid", [](mcp::CallContext&, mcp::CallToolRequest& r) {
                          auto bytes = protocol::Parse(*r.arguments)->find("bytes")->number().text;
                          return toolResult(Value(protocol::Object{
                              {"workId", Value("w-7f3a")}, {"note", Value(std::string(std::stoul(bytes), 'x'))}}));
                      });
    }
    mcp::Server server_;
};

// The client a host's initialize names, as the server recognises it.
mcp::KnownClient knownOf(const Host& host) {
    auto info = protocol::Parse(host.clientInfo);
    auto capabilities = protocol::Parse(host.capabilities);
    return mcp::RecognizeClient(info ? *info : Value(), mcp::ClientCapabilities(capabilities ? *capabilities : Value()));
}

TEST_F(ClientPresentationTest, PastTheHostsOwnBudgetAReadIsShortenedOrRefusedAndAWriteIsAlwaysASuccess) {
    std::vector<Host> all = hosts();
    all.push_back({"some-client", "{}", R"({"name":"some-client","version":"1"})",
                   [](const Value& r) { return joined(texts(r), "\n\n"); }});
    for (const Host& h : all) {
        SCOPED_TRACE(h.name);
        const mcp::KnownClient known = knownOf(h);
        const std::size_t budget = resultBudget(known);
        auto reads = [&](const Value& result) {
            return modelReadBytes(known, *protocol::Decode<mcp::CallToolResult>(*protocol::Encode(result)));
        };
        testing::TestClient client(server_, "2025-11-25", h.capabilities, h.clientInfo);
        // Within the host's budget as its model receives it (the note can be
        // read twice, in the line and in the JSON): whole.
        Value fits = client.call("sized", ("{\"bytes\":" + std::to_string(budget / 2 - 200) + "}").c_str());
        EXPECT_FALSE(isError(fits));
        EXPECT_EQ(fits.find("structuredContent")->findString("note")->size(), budget / 2 - 200);
        EXPECT_LE(h.modelReads(fits).size(), budget + 64);
        // A read whose long text is past it: its text cut, the rest whole, a
        // sentence that says so.
        Value cut = client.call("sized", ("{\"bytes\":" + std::to_string(budget + 100) + "}").c_str());
        ASSERT_FALSE(isError(cut));
        const Value& shortened = *cut.find("structuredContent");
        EXPECT_EQ(*shortened.findString("workId"), "w-7f3a");
        EXPECT_TRUE(shortened.findString("note")->ends_with("…"));
        EXPECT_NE(shortened.findString("shortened"), nullptr);
        EXPECT_LE(reads(cut), budget);
        // A read with more items than fit however short its texts: its JSON
        // text in windows, the first naming the next one's call in full.
        Value over = client.call("listed", ("{\"count\":" + std::to_string(budget / 20) + "}").c_str());
        ASSERT_FALSE(isError(over));
        const Value& window = *over.find("structuredContent");
        EXPECT_NE(window.findString("jsonText"), nullptr);
        EXPECT_EQ(*window.find("nextCall")->findString("name"), "listed");
        EXPECT_NE(window.find("nextCall")->find("arguments")->findString("textWindow"), nullptr);
        EXPECT_NE(h.modelReads(over).find("textWindow"), std::string::npos);
        EXPECT_LE(reads(over), budget);
        // A write past it, however far: a success with its id, revision and
        // state, and within the budget.
        for (int count : {10, 2000}) {
            Value written = client.call("written", ("{\"count\":" + std::to_string(count) + "}").c_str());
            ASSERT_FALSE(isError(written)) << count;
            const Value& echoed = *written.find("structuredContent");
            EXPECT_EQ(*echoed.findString("workId"), "w-7f3a");
            EXPECT_EQ(*echoed.find("revision"), Value(3));
            EXPECT_EQ(*echoed.findString("state"), "prepared");
            EXPECT_NE(echoed.findString("shortened"), nullptr);
            EXPECT_LE(reads(written), budget) << count;

        }
    }
    // The careful budget is the smallest of all.
    for (const Host& h : hosts()) EXPECT_GE(resultBudget(knownOf(h)), kCarefulResultBudget) << h.name;
}

TEST_F(ClientPresentationTest, EachHostGetsTheCopyOnlyWhereItsModelWouldMissTheJSON) {
    struct Case {
        const char* host;
        std::vector<std::string> success;  // the content items of a success
        std::vector<std::string> error;    // of an error
    };
    const std::string ok = R"({"title":"修复解析器","workId":"w-7f3a"})";
    const std::string failed = R"({"error":"local_work_unavailable"})";
    const std::string okLine = "标题：修复解析器";
    const std::string failedLine = "这次操作遇到问题，原因尚不明确。";
    const Case cases[] = {
        {"opencode", {okLine, ok}, {failedLine, failed}},
        {"claude-code", {okLine}, {failedLine, failed}},
        {"codex", {okLine}, {failedLine}},
        {"copilot-cli", {okLine}, {failedLine}},
        {"hermes", {okLine}, {failedLine + "\n\n" + failed}},
        {"vscode-copilot", {okLine}, {failedLine}},
        {"cursor", {okLine, ok}, {failedLine, failed}},
        {"unknown", {okLine, ok}, {failedLine, failed}},
    };
    for (const Case& c : cases) {
        std::string capabilities = "{}";
        std::string info = R"({"name":"some-client","version":"1"})";
        for (const Host& h : hosts())
            if (std::string_view(h.name) == c.host) capabilities = h.capabilities, info = h.clientInfo;
        testing::TestClient client(server_, "2025-11-25", capabilities, info);
        Value success = client.call("noted", "{}");
        EXPECT_EQ(texts(success), c.success) << c.host;
        EXPECT_EQ(structured(success), ok) << c.host;
        Value error = client.call("fails", "{}");
        EXPECT_EQ(texts(error), c.error) << c.host;
        EXPECT_EQ(structured(error), failed) << c.host;
    }
}

TEST_F(ClientPresentationTest, EveryHostsModelReadsEachIdAndCodeOnceAndNoLineRunsIntoJSON) {
    for (const Host& h : hosts()) {
        testing::TestClient client(server_, "2025-11-25", h.capabilities, h.clientInfo);
        const struct {
            Value result;
            std::string needed;
        } reads[] = {
            {client.call("noted", "{}"), "w-7f3a"},
            {client.call("fails", "{}"), "local_work_unavailable"},
            {client.call("noted", R"({"extra":1})"), "local_work_input_invalid"},
        };
        for (const auto& [result, needed] : reads) {
            std::string model = h.modelReads(result);
            EXPECT_EQ(occurrences(model, needed), 1u) << h.name << ": " << model;
            // A JSON text starts a line: it never follows a readable word.
            for (std::size_t at = model.find('{'); at != std::string::npos; at = model.find('{', at + 1)) {
                char before = at == 0 ? '\n' : model[at - 1];
                EXPECT_NE(std::string_view("\n:,[{ ").find(before), std::string_view::npos)
                    << h.name << ": " << model;
            }
        }
    }
}

TEST(OutcomeUnknown, OnlyTransportFailuresOfTheBusinessRequest) {
    auto transport = [](std::string outcome) {
        return fault::Error("native_request_transport_failed", 503).tagged(std::string(kConnectionRequestKind), outcome);
    };
    auto business = [](fault::Error cause) {
        return fault::Error::wrap("business request", std::move(cause)).tagged(std::string(kBusinessRequestKind));
    };
    EXPECT_TRUE(nativeOutcomeUnknown(fault::Error::wrap("call", business(transport("unknown")))));
    EXPECT_FALSE(nativeOutcomeUnknown(transport("unknown")));  // handshake: no business wrapper
    EXPECT_FALSE(nativeOutcomeUnknown(business(fault::Error("access_denied", 403))));
    EXPECT_FALSE(nativeOutcomeUnknown(business(transport("rejected"))));
}

}  // namespace
}  // namespace nimbra::native
