// The full server's views of its one table: which client lists what, the
// byte budget of a start-set session, widening by family with the list's
// change announced, calling a tool through, and app-only tools never offered
// to a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "identityformat/sign.h"
#include "native/runtime/runtime_test_support.h"
#include "native/initialization/initialization_local.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/server/tool_views.h"
#include "native/tool/result_budget.h"
#include "native/tool/tool_result_presentation.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/testing/window_reader.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::configurationFor;
using test::kEndpoint;

constexpr const char* kShowsApps = R"({"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})";
constexpr const char* kWholeTable = R"({"experimental":{"nimbra/wholeToolTable":{}}})";
constexpr const char* kWholeTableShowingApps =
    R"({"experimental":{"nimbra/wholeToolTable":{}},"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})";
// VS Code's initialize capabilities, as its MCP client sends them.
constexpr const char* kVsCode =
    R"({"roots":{"listChanged":true},"sampling":{},"elicitation":{"form":{},"url":{}},)"
    R"("extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})";

InteractionArtifact artifact(std::string html) {
    std::string digest = identityformat::Digest(html);
    return InteractionArtifact{
        .URI = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html", .HTML = std::move(html), .SHA256 = digest};
}

std::vector<std::string> names(const Value& list) {
    std::vector<std::string> out;
    for (const auto& t : list.find("tools")->array()) out.push_back(*t.findString("name"));
    return out;
}

std::size_t bytes(const Value& list) {
    std::size_t total = 0;
    for (const auto& t : list.find("tools")->array()) total += protocol::Encode(t)->size();
    return total;
}

class ToolViews : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = *NewStore(dir_.path(), kEndpoint);
        runtime_ = *NewRuntime(*store_, configurationFor(dir_.path()));
        auto server = NewRuntimeToolServer(*store_, runtime_, {artifact("<p>panel</p>")});
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
    }
    void TearDown() override {
        server_->Close();
        runtime_->Close();
    }
    std::unique_ptr<native::testing::TestClient> client(std::string name, std::string capabilities = "{}") {
        std::string info;
        protocol::appendQuoted(info, name);
        return std::make_unique<native::testing::TestClient>(server_->server(), "2025-06-18", std::move(capabilities),
                                                             R"({"name":)" + info + R"(,"version":"1"})");
    }
    const std::vector<mcp::Tool>& table() { return server_->server().tools(); }
    // Enables each family in turn in a session of the named client: its
    // list keeps to the byte budget and to mostTools tools, and every tool a
    // model may be offered is answered with its schema.
    void everyFamilyEnabledStaysWithin(const std::string& name, const std::string& capabilities,
                                       std::size_t mostTools);
    std::set<std::string> appOnly() {
        std::set<std::string> out;
        for (const auto& tool : server_->server().tools())
            if (appOnlyTool(tool)) out.insert(tool.name);
        return out;
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
};

TEST_F(ToolViews, EachClientListsItsViewAndNoModelIsOfferedAnAppOnlyTool) {
    const auto& table = server_->server().tools();
    std::set<std::string> app = appOnly();
    ASSERT_GE(app.size(), 14u);
    enum class View { Start, Compact, Whole };
    struct Case {
        std::string client;
        std::string capabilities;
        View view;
        bool apps;
    };
    for (const Case& c : {Case{"opencode", "{}", View::Start, false}, Case{"copilot-cli", "{}", View::Start, false},
                          Case{"mcp", R"({"sampling":{"tools":{}}})", View::Start, false},
                          Case{"claude-code", "{}", View::Start, false},
                          Case{"codex-mcp-client", "{}", View::Start, false},
                          Case{"Visual Studio Code", kVsCode, View::Start, true},
                          Case{"Visual Studio Code - Insiders", "{}", View::Start, false},
                          Case{"opencode", kShowsApps, View::Start, true},
                          // Cursor and any client not recognised: the compact set.
                          Case{"cursor-vscode", "{}", View::Compact, false}, Case{"test", "{}", View::Compact, false},
                          Case{"test", kShowsApps, View::Compact, true},
                          Case{"mcp", "{}", View::Compact, false},
                          // A name alone never gets the whole table; the declaration does.
                          Case{"test", kWholeTable, View::Whole, false},
                          Case{"test", kWholeTableShowingApps, View::Whole, true},
                          Case{"opencode", kWholeTable, View::Whole, false}}) {
        SCOPED_TRACE(c.client + " " + c.capabilities);
        auto session = client(c.client, c.capabilities);
        std::vector<std::string> listed = names(session->listTools());
        // The page of a client that shows MCP Apps calls only listed tools;
        // no other client lists one.
        for (const auto& name : app)
            EXPECT_EQ(std::ranges::find(listed, name) != listed.end(), c.apps) << name;
        std::erase_if(listed, [&](const std::string& name) { return app.contains(name); });
        if (c.view == View::Whole) {
            // The table in its order, less what this client cannot show.
            EXPECT_EQ(listed.size(), table.size() - app.size());
            continue;
        }
        const auto& families = c.view == View::Compact ? compactStartFamilies() : startFamilies();
        for (const auto& name : listed)
            EXPECT_TRUE(name == kToolsEnableName || name == kToolsCallName ||
                        std::ranges::find(families, toolFamily(name)) != families.end())
                << name;
        EXPECT_NE(std::ranges::find(listed, "nimbra_native_status"), listed.end());
        EXPECT_NE(std::ranges::find(listed, "nimbra_tools_enable"), listed.end());
        EXPECT_NE(std::ranges::find(listed, "nimbra_tools_call"), listed.end());
        // Well within the smallest limit of the hosts each set is for: 40
        // tools (Cursor, TRAE) for the compact set, 50 (Windsurf) otherwise.
        EXPECT_LE(listed.size(), c.view == View::Compact ? 20u : 48u);
        if (c.view == View::Compact) {
            EXPECT_EQ(std::ranges::find(listed, "nimbra_local_work_list"), listed.end());
        } else {
            EXPECT_NE(std::ranges::find(listed, "nimbra_local_work_list"), listed.end());
        }
    }
}

TEST_F(ToolViews, TheServerSaysItsListChanges) {
    auto session = client("opencode");
    Value init = session->request("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                                R"("clientInfo":{"name":"opencode","version":"1"}})");
    EXPECT_EQ(*protocol::Encode(*init.find("result")->find("capabilities")->find("tools")), R"({"listChanged":true})");
}

TEST_F(ToolViews, AStartSessionStaysWithinItsBudgetWhateverFamilyItEnables) {
    struct Case {
        std::string client;
        std::string capabilities;
        std::size_t mostTools;
    };
    // The host with the smallest budget, the one with the largest, and the
    // clients with a smaller most of listed tools.
    for (const Case& c : {Case{"codex-mcp-client", "{}", table().size()},
                          Case{"opencode", "{}", table().size()},
                          Case{"Visual Studio Code", kVsCode, mcp::kVsCodeListedTools},
                          Case{"cursor-vscode", "{}", mcp::kCompactListedTools},
                          Case{"some-agent", "{}", mcp::kCompactListedTools}}) {
        SCOPED_TRACE(c.client);
        everyFamilyEnabledStaysWithin(c.client, c.capabilities, c.mostTools);
    }
}

// The listing without the app-only tools, which no model is offered.
Value offeredToModels(const Value& list, const std::set<std::string>& app) {
    protocol::Array tools;
    for (const auto& t : list.find("tools")->array())
        if (!app.contains(*t.findString("name"))) tools.push_back(t);
    return Value(protocol::Object{{"tools", Value(std::move(tools))}});
}

void ToolViews::everyFamilyEnabledStaysWithin(const std::string& name, const std::string& capabilities,
                                             std::size_t mostTools) {
    auto session = client(name, capabilities);
    std::set<std::string> app = appOnly();
    bool showsApps = capabilities.find("io.modelcontextprotocol/ui") != std::string::npos;
    mcp::KnownClient known = mcp::RecognizeClient(
        Value(protocol::Object{{"name", Value(name)}, {"version", Value("1")}}), mcp::ClientCapabilities{});
    Value start = session->listTools();
    EXPECT_LE(bytes(offeredToModels(start, app)), kListedToolBytes);
    const Value* schema = nullptr;
    for (const auto& t : start.find("tools")->array())
        if (*t.findString("name") == kToolsEnableName) schema = t.find("inputSchema");
    ASSERT_NE(schema, nullptr);
    const auto& families = schema->find("properties")->find("families")->find("items")->find("enum")->array();
    ASSERT_GT(families.size(), 30u);
    std::set<std::string> reached;
    for (const Value& family : families) {
        SCOPED_TRACE(family.string());
        Value answer = session->call(std::string(kToolsEnableName),
                                     ("{\"families\":[\"" + family.string() + "\"]}").c_str());
        ASSERT_FALSE(answer.find("isError")) << *protocol::Encode(answer);
        const Value& got = *answer.find("structuredContent");
        ASSERT_FALSE(got.find("tools")->array().empty());
        Value all = session->listTools();
        Value list = offeredToModels(all, app);
        EXPECT_LE(bytes(list), kListedToolBytes);
        std::vector<std::string> listed = names(list);
        EXPECT_LE(listed.size(), mostTools);
        // The page's tools stay listed where the client shows it.
        EXPECT_EQ(names(all).size() - listed.size(), showsApps ? app.size() : 0u);
        // The answer keeps to the result budget; the schemas it leaves out
        // are named, and asking for them answers each (a single schema over
        // the budget alone still comes).
        std::set<std::string> withSchema;
        for (const auto& tool : got.find("tools")->array())
            if (tool.find("inputSchema")) withSchema.insert(*tool.findString("name"));
        if (withSchema.size() > 1) {
            EXPECT_LE(modelReadBytes(known, got), resultBudget(known));
        }
        if (const Value* left = got.find("schemasLeft")) {
            for (const Value& name : left->array()) {
                Value again = session->call(std::string(kToolsEnableName),
                                            ("{\"families\":[\"" + family.string() + "\"],\"schemasFor\":[\"" +
                                             name.string() + "\"]}").c_str());
                ASSERT_FALSE(again.find("isError")) << *protocol::Encode(again);
                for (const auto& tool : again.find("structuredContent")->find("tools")->array())
                    if (*tool.findString("name") == name.string() && tool.find("inputSchema"))
                        withSchema.insert(name.string());
            }
        }
        for (const auto& tool : got.find("tools")->array()) {
            std::string name = *tool.findString("name");
            EXPECT_EQ(toolFamily(name), family.string());
            EXPECT_TRUE(withSchema.contains(name)) << name;
            reached.insert(name);
            // Listed now, unless the family cannot fit and is called through.
            if (!got.find("callThrough")) {
                EXPECT_NE(std::ranges::find(listed, name), listed.end()) << name;
            }
        }
    }
    // Every tool a model may be offered is reachable by some family.
    for (const auto& tool : server_->server().tools())
        if (!app.contains(tool.name) && tool.name != kToolsEnableName && tool.name != kToolsCallName) {
            EXPECT_TRUE(reached.contains(tool.name)) << tool.name;
        }
}

TEST_F(ToolViews, EnablingAnnouncesTheChangeBeforeItAnswersAndEarlierFamiliesMakeRoom) {
    auto session = client("copilot-cli");
    std::vector<std::string> start = names(session->listTools());
    EXPECT_EQ(std::ranges::find(start, "nimbra_chat_messages"), start.end());

    session->call(std::string(kToolsEnableName), R"({"families":["chat"]})");
    EXPECT_EQ(session->notifications(), std::vector<std::string>{"notifications/tools/list_changed"});
    std::vector<std::string> withChat = names(session->listTools());
    EXPECT_TRUE(std::ranges::any_of(withChat, [](const auto& n) { return toolFamily(n) == "chat"; }));

    // Enabling what is listed already changes nothing and says nothing.
    session->call(std::string(kToolsEnableName), R"({"families":["chat"]})");
    EXPECT_EQ(session->notifications().size(), 1u);

    // The two largest families cannot stay beside chat: the newest stay.
    session->call(std::string(kToolsEnableName), R"({"families":["identity","help"]})");
    Value list = session->listTools();
    EXPECT_LE(bytes(list), kListedToolBytes);
    std::vector<std::string> now = names(list);
    EXPECT_TRUE(std::ranges::any_of(now, [](const auto& n) { return toolFamily(n) == "identity"; }));
    EXPECT_FALSE(std::ranges::any_of(now, [](const auto& n) { return toolFamily(n) == "chat"; }));
    // The start set never leaves.
    for (const auto& name : start) EXPECT_NE(std::ranges::find(now, name), now.end()) << name;
}

TEST_F(ToolViews, AToolCalledThroughAnswersAsItsOwnCall) {
    auto session = client("opencode");
    Value direct = session->call("nimbra_host_notifications_status", R"({})");
    Value through = session->call(std::string(kToolsCallName), R"({"name":"nimbra_host_notifications_status","arguments":{}})");
    EXPECT_EQ(*protocol::Encode(through), *protocol::Encode(direct));
    Value noArguments = session->call(std::string(kToolsCallName), R"({"name":"nimbra_native_status"})");
    EXPECT_EQ(*protocol::Encode(noArguments), *protocol::Encode(session->call("nimbra_native_status", "{}")));

    std::string appTool = *appOnly().begin();
    struct Case {
        std::string arguments;
        std::string code;
    };
    for (const Case& c : {Case{R"({"name":"nimbra_no_such_tool"})", "native_tool_unknown"},
                          Case{R"({"name":")" + appTool + R"("})", "native_tool_unknown"},
                          Case{R"({"name":"nimbra_tools_call","arguments":{"name":"nimbra_native_status"}})",
                               "native_tool_unknown"},
                          Case{R"({"name":"nimbra_tools_enable","arguments":{"families":["chat"]}})",
                               "native_tool_unknown"},
                          Case{R"({"name":"nimbra_native_status","arguments":[]})", "native_tools_input_invalid"},
                          Case{R"({"name":"nimbra_native_status","extra":1})", "native_tools_input_invalid"},
                          Case{R"({"arguments":{}})", "native_tools_input_invalid"},
                          Case{R"([])", "native_tools_input_invalid"}}) {
        SCOPED_TRACE(c.arguments);
        Value r = session->call(std::string(kToolsCallName), c.arguments.c_str());
        EXPECT_TRUE(r.find("isError") && r.find("isError")->asBool());
        EXPECT_EQ(*r.find("structuredContent")->findString("error"), c.code);
    }
    // The called tool's own check still applies.
    Value refused =
        session->call(std::string(kToolsCallName), R"({"name":"nimbra_local_work_list","arguments":{"limit":0}})");
    EXPECT_EQ(*refused.find("structuredContent")->findString("error"), "local_work_input_invalid");
}

// A read past the budget called through names every next window through
// nimbra_tools_call, which a compact client has, and so reads whole; the
// same read called directly names the tool itself.
TEST_F(ToolViews, AWindowOfACallThroughNamesItsNextCallThroughTheSameTool) {
    // A local identity, which the work history needs.
    auto made = InitializeFromCommandLine(Context::background(), *store_);
    ASSERT_TRUE(made) << made.error().text();
    auto session = client("some-agent");
    Value noted = session->call(std::string(kToolsCallName),
                                R"({"name":"nimbra_local_work_note","arguments":{"host":"codex","sessionId":"s1","text":"hello"}})");
    ASSERT_NE(noted.find("structuredContent")->findString("workId"), nullptr) << *protocol::Encode(noted);
    const std::string workId = *noted.find("structuredContent")->findString("workId");
    std::string method;
    for (int i = 0; protocol::CodePointCount(method) < 7900; ++i) method += "第" + std::to_string(i) + "步：先在预发环境复现。";
    method = method.substr(0, method.rfind("。") + std::string_view("。").size());
    Value saved = session->call(
        std::string(kToolsCallName),
        (R"({"name":"nimbra_local_experience_upsert","arguments":{"workId":")" + workId +
         R"(","title":"构建缓存","conditions":"持续集成","method":")" + method + R"(","outcome":"通过"}})")
            .c_str());
    ASSERT_NE(saved.find("structuredContent")->findString("id"), nullptr) << protocol::Encode(saved)->substr(0, 300);
    const std::string id = *saved.find("structuredContent")->findString("id");
    for (const bool through : {true, false}) {
        SCOPED_TRACE(through ? "through" : "direct");
        const Value arguments(protocol::Object{{"id", Value(id)}});
        const Value first =
            through ? Value(protocol::Object{{"name", Value(std::string(kToolsCallName))},
                                             {"arguments", Value(protocol::Object{{"name", Value("nimbra_local_experience_get")},
                                                                                  {"arguments", arguments}})}})
                    : Value(protocol::Object{{"name", Value("nimbra_local_experience_get")}, {"arguments", arguments}});
        auto whole = native::testing::ReadWhole(
            [&](const Value& call) {
                EXPECT_EQ(*call.findString("name"), through ? std::string(kToolsCallName) : "nimbra_local_experience_get");
                Value got = session->call(*call.findString("name"), protocol::Encode(*call.find("arguments"))->c_str());
                EXPECT_LE(modelReadBytes(mcp::KnownClient::Unknown,
                                         *protocol::Decode<mcp::CallToolResult>(*protocol::Encode(got))),
                          resultBudget(mcp::KnownClient::Unknown));
                return *protocol::Decode<mcp::CallToolResult>(*protocol::Encode(got));
            },
            first);
        ASSERT_EQ(whole.refused, "");
        EXPECT_GT(whole.answers.size(), 1u);
        EXPECT_EQ(*whole.record.findString("method"), method);
    }
}

TEST_F(ToolViews, AFamilyOutsideTheTableIsRefusedByTheSchema) {
    auto session = client("opencode");
    for (const char* arguments : {R"({"families":["nosuch"]})", R"({"families":[]})", R"({})",
                                  R"({"families":["chat","hub","task","ci"]})"}) {
        SCOPED_TRACE(arguments);
        Value r = session->call(std::string(kToolsEnableName), arguments);
        EXPECT_EQ(*r.find("structuredContent")->findString("error"), "native_tools_input_invalid");
    }
    EXPECT_TRUE(session->notifications().empty());
}

// Every refusal of the two discovery tools is a clear error with a sentence
// that says what to do, presented for the session's client as every other
// tool's answer is: the JSON copy where that client needs it, never twice.
TEST_F(ToolViews, TheDiscoveryToolsRefuseBadInputClearlyInEachClientsPresentation) {
    std::string appTool = *appOnly().begin();
    std::string hubTool;
    for (const auto& tool : server_->server().tools())
        if (toolFamily(tool.name) == "hub" && hubTool.empty()) hubTool = tool.name;
    ASSERT_FALSE(hubTool.empty());
    const std::string unknownSentence = "没有可以这样调用的工具";
    const std::string invalidSentence = "工具发现的参数不符合要求";
    struct Case {
        std::string tool;
        std::string arguments;
        std::string code;
        std::string line;  // the readable first line begins so
        std::string second = {};  // and the second line, when there is one
    };
    const std::string call(kToolsCallName);
    const std::string enable(kToolsEnableName);
    const std::vector<Case> cases = {
        {call, R"({"name":"nimbra_no_such_tool"})", "native_tool_unknown", unknownSentence},
        {call, R"({"name":")" + appTool + R"("})", "native_tool_unknown", unknownSentence},
        {call, R"({"name":"nimbra_tools_call","arguments":{"name":"nimbra_native_status"}})", "native_tool_unknown",
         unknownSentence},
        {call, R"({"name":"nimbra_tools_enable","arguments":{"families":["chat"]}})", "native_tool_unknown",
         unknownSentence},
        {call, R"({"name":"nimbra_native_status\u200b"})", "native_tool_unknown", unknownSentence},
        {call, "{\"name\":\"nimbra_chat_cr\xC3\xA9" "ate\"}", "native_tool_unknown", unknownSentence},
        {call, "{\"name\":\"\xEF\xBD\x8Eimbra_native_status\"}", "native_tool_unknown", unknownSentence},
        {call, R"({"name":"nimbra_native_status\u202e"})", "native_tool_unknown", unknownSentence},
        {call, R"({"name":"nimbra_native_\u0000status"})", "native_tool_unknown", unknownSentence},
        {call, R"({"name":""})", "native_tool_unknown", unknownSentence},
        {call, R"({"name":"nimbra_native_status\ud800"})", "native_tools_input_invalid", invalidSentence},
        {call, R"({"name":"nimbra_native_status\udc00x"})", "native_tools_input_invalid", invalidSentence},
        {call, "{\"name\":\"nimbra_native_status\xFF\"}", "native_tools_input_invalid", invalidSentence},
        {call, "{\"name\":\"nimbra_native_status\xED\xA0\x80\"}", "native_tools_input_invalid", invalidSentence},
        {call, "{\"name\":\"nimbra_native_status\",\"arguments\":{\"x\":\"\xC0\xAF\"}}", "native_tools_input_invalid",
         invalidSentence},
        {call, R"({"name":"nimbra_native_status","arguments":[]})", "native_tools_input_invalid", invalidSentence},
        {call, R"({"name":"nimbra_native_status","arguments":"{}"})", "native_tools_input_invalid", invalidSentence},
        {call, R"({"name":"nimbra_native_status","extra":1})", "native_tools_input_invalid", invalidSentence},
        {call, R"({"name":7})", "native_tools_input_invalid", invalidSentence},
        {call, R"({"arguments":{}})", "native_tools_input_invalid", invalidSentence},
        {call, R"([])", "native_tools_input_invalid", invalidSentence},
        {call, R"("nimbra_native_status")", "native_tools_input_invalid", invalidSentence},
        {enable, R"({"families":["chat"],"schemasFor":[")" + hubTool + R"("]})", "native_tools_input_invalid",
         invalidSentence, "schemasFor 中的 " + hubTool + " 属于工具族 hub，不在这次的 families 中；请把 hub 加进 families。"},
        {enable, R"({"families":["chat"],"schemasFor":["nimbra_chat_no_such"]})", "native_tools_input_invalid",
         invalidSentence, "schemasFor 中的 nimbra_chat_no_such 不是这次 families 中的工具。"},
        {enable, R"({"families":["chat"],"schemasFor":["nimbra_tools_call"]})", "native_tools_input_invalid",
         invalidSentence, "schemasFor 中的 nimbra_tools_call 不是这次 families 中的工具。"},
    };
    struct Client {
        std::string name;
        std::string capabilities;
        JsonCopy copy;
    };
    for (const Client& c : {Client{"claude-code", "{}", JsonCopy::Item}, Client{"codex-mcp-client", "{}", JsonCopy::None},
                            Client{"opencode", "{}", JsonCopy::Item}, Client{"copilot-cli", "{}", JsonCopy::None},
                            Client{"mcp", R"({"sampling":{"tools":{}}})", JsonCopy::Joined},
                            Client{"test", "{}", JsonCopy::Item}}) {
        auto session = client(c.name, c.capabilities);
        for (const Case& k : cases) {
            SCOPED_TRACE(c.name + " " + k.tool + " " + k.arguments);
            Value r = session->call(k.tool, k.arguments.c_str());
            ASSERT_TRUE(r.find("isError") && r.find("isError")->asBool()) << *protocol::Encode(r);
            const Value* content = r.find("structuredContent");
            ASSERT_TRUE(content) << *protocol::Encode(r);
            EXPECT_EQ(*content->findString("error"), k.code);
            const std::string json = *protocol::Encode(*content);
            const auto& items = r.find("content")->array();
            ASSERT_EQ(items.size(), c.copy == JsonCopy::Item ? 2u : 1u) << *protocol::Encode(r);
            std::string readable = *items[0].findString("text");
            if (c.copy == JsonCopy::Joined) {
                ASSERT_TRUE(readable.ends_with("\n\n" + json)) << readable;
                readable.resize(readable.size() - json.size() - 2);
            }
            if (c.copy == JsonCopy::Item) {
                EXPECT_EQ(*items[1].findString("text"), json);
            }
            // The sentence stands alone: no JSON glued to it.
            EXPECT_TRUE(readable.starts_with(k.line)) << readable;
            EXPECT_EQ(readable.find('{'), std::string::npos) << readable;
            EXPECT_NE(readable.find("nimbra_tools_enable"), std::string::npos) << readable;
            if (!k.second.empty()) {
                EXPECT_TRUE(readable.ends_with("\n\n" + k.second)) << readable;
            }
        }
    }
    // Nothing refused widened the list.
    EXPECT_TRUE(client("opencode")->notifications().empty());
}

TEST(ToolFamily, IsTheWordAfterThePrefix) {
    EXPECT_EQ(toolFamily("nimbra_chat_send"), "chat");
    EXPECT_EQ(toolFamily("nimbra_command"), "command");
    EXPECT_EQ(toolFamily("other_tool"), "other_tool");
}

}  // namespace
}  // namespace nimbra::native
