// The full server's views of its one table: which client lists what, the
// byte budget of a start-set session, widening by family with the list's
// change announced, calling a tool through, and app-only tools never offered
// to a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "identityformat/sign.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/server/tool_views.h"
#include "native/tool/result_budget.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::configurationFor;
using test::kEndpoint;

constexpr const char* kShowsApps = R"({"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})";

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
    struct Case {
        std::string client;
        std::string capabilities;
        bool start;
        bool apps;
    };
    for (const Case& c : {Case{"opencode", "{}", true, false}, Case{"copilot-cli", "{}", true, false},
                          Case{"mcp", R"({"sampling":{"tools":{}}})", true, false},
                          Case{"claude-code", "{}", true, false}, Case{"codex-mcp-client", "{}", true, false},
                          Case{"test", "{}", false, false}, Case{"test", kShowsApps, false, true},
                          Case{"opencode", kShowsApps, true, false}}) {
        SCOPED_TRACE(c.client + " " + c.capabilities);
        auto session = client(c.client, c.capabilities);
        std::vector<std::string> listed = names(session->listTools());
        if (!c.apps) {
            for (const auto& name : listed) EXPECT_FALSE(app.contains(name)) << name;
        }
        if (c.start) {
            for (const auto& name : listed)
                EXPECT_TRUE(name == kToolsEnableName || name == kToolsCallName ||
                            std::ranges::find(startFamilies(), toolFamily(name)) != startFamilies().end())
                    << name;
            EXPECT_NE(std::ranges::find(listed, "nimbra_native_status"), listed.end());
            EXPECT_NE(std::ranges::find(listed, "nimbra_tools_enable"), listed.end());
        } else {
            // The table in its order, less what this client cannot show.
            EXPECT_EQ(listed.size(), table.size() - (c.apps ? 0 : app.size()));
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
    // The host with the smallest budget and the one with the largest.
    struct Host {
        const char* name;
        mcp::KnownClient client;
    };
    for (const Host& host : {Host{"codex-mcp-client", mcp::KnownClient::Codex},
                             Host{"opencode", mcp::KnownClient::OpenCode}}) {
    SCOPED_TRACE(host.name);
    auto session = client(host.name);
    Value start = session->listTools();
    EXPECT_LE(bytes(start), kListedToolBytes);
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
        Value list = session->listTools();
        EXPECT_LE(bytes(list), kListedToolBytes);
        std::vector<std::string> listed = names(list);
        // The answer keeps to the result budget; the schemas it leaves out
        // are named, and asking for them answers each (a single schema over
        // the budget alone still comes).
        std::set<std::string> withSchema;
        for (const auto& tool : got.find("tools")->array())
            if (tool.find("inputSchema")) withSchema.insert(*tool.findString("name"));
        if (withSchema.size() > 1) {
            EXPECT_LE(modelReadBytes(host.client, got), resultBudget(host.client));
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
    std::set<std::string> app = appOnly();
    for (const auto& tool : server_->server().tools())
        if (!app.contains(tool.name) && tool.name != kToolsEnableName && tool.name != kToolsCallName) {
            EXPECT_TRUE(reached.contains(tool.name)) << tool.name;
        }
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

TEST(ToolFamily, IsTheWordAfterThePrefix) {
    EXPECT_EQ(toolFamily("nimbra_chat_send"), "chat");
    EXPECT_EQ(toolFamily("nimbra_command"), "command");
    EXPECT_EQ(toolFamily("other_tool"), "other_tool");
}

}  // namespace
}  // namespace nimbra::native
