// The help tools as a host sees them: the sixteen registrations, the main
// road of a session through the MCP client, and refusals before and inside
// the handler.
#include "native/help/help_tools.h"

#include "native/help/help_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class HelpTools : public testing::HelpFixture {
protected:
    Value answer(const char* tool, const std::string& arguments) {
        Value result = client_->call(tool, arguments.c_str());
        return *result.find("structuredContent");
    }
};

TEST_F(HelpTools, RegistersTheSixteenToolsInNameOrderWithEveryHint) {
    struct Hints {
        const char* name;
        bool readOnly, destructive, openWorld;
    } expected[] = {
        {"nimbra_help_action_preview", true, false, false}, {"nimbra_help_compose", false, false, false},
        {"nimbra_help_execute_action", false, false, true}, {"nimbra_help_forget", false, true, false},
        {"nimbra_help_get", true, false, false},            {"nimbra_help_pause", false, false, false},
        {"nimbra_help_prepare_action", false, false, true}, {"nimbra_help_publish", false, false, true},
        {"nimbra_help_query", false, false, true},          {"nimbra_help_reconcile", false, false, true},
        {"nimbra_help_reconcile_action", false, false, true}, {"nimbra_help_refresh", false, false, true},
        {"nimbra_help_return", false, false, true},         {"nimbra_help_review", true, false, true},
        {"nimbra_help_select", false, false, false},        {"nimbra_help_start", false, false, false},
    };
    const Value listed = client_->listTools();
    const auto& tools = listed.find("tools")->array();
    ASSERT_EQ(tools.size(), std::size(expected));
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const Value& tool = tools[i];
        EXPECT_EQ(*tool.findString("name"), expected[i].name);
        const Value& hints = *tool.find("annotations");
        EXPECT_EQ(hints.find("readOnlyHint")->asBool(), expected[i].readOnly) << expected[i].name;
        EXPECT_EQ(hints.find("destructiveHint")->asBool(), expected[i].destructive) << expected[i].name;
        EXPECT_EQ(hints.find("openWorldHint")->asBool(), expected[i].openWorld) << expected[i].name;
        EXPECT_FALSE(hints.find("title") || hints.find("idempotentHint") || tool.find("title")) << expected[i].name;
    }
    const Value& query = tools[8];
    EXPECT_EQ(*query.findString("description"),
              "Find published methods and relevant participants for blocked work. Pass {\"query\":\"problem "
              "keywords\"} for a read-only lookup. Use requests for specific sources; no help session is required.");
    EXPECT_EQ(encoded(*query.find("inputSchema")->find("properties")->find("query")),
              R"({"description":"Keywords describing the current blocker. Finds published methods and relevant )"
              R"(participants.","maxLength":200,"minLength":1,"type":"string"})");
}

TEST_F(HelpTools, StartsReadsPausesAndForgetsASession) {
    Value started = answer("nimbra_help_start", R"({"localTaskRef":"conversation-7"})");
    ASSERT_TRUE(started.findString("id")) << encoded(started);
    const std::string id = *started.findString("id");
    EXPECT_EQ(*started.findString("pauseState"), "active");
    EXPECT_FALSE(started.find("paths") || started.find("warnings"));
    EXPECT_TRUE(started.find("localOnly")->asBool());

    const std::string session = R"({"sessionId":")" + id + R"(")";
    Value got = answer("nimbra_help_get", session + "}");
    EXPECT_EQ(*got.findString("localTaskRef"), "conversation-7");

    const std::string file = read(sessionFile(id));
    Value stale = answer("nimbra_help_pause", session + R"(,"expectedRevision":3,"state":"paused"})");
    EXPECT_EQ(*stale.findString("error"), "help_session_changed");
    EXPECT_EQ(*stale.findString("recovery"), "reread-session-and-use-current-revision");
    EXPECT_EQ(*stale.findString("message"), "求助会话已更新，请重新读取。");
    EXPECT_EQ(read(sessionFile(id)), file);

    Value paused = answer("nimbra_help_pause", session + R"(,"expectedRevision":1,"state":"paused"})");
    EXPECT_EQ(*paused.findString("pauseState"), "paused");
    EXPECT_EQ(encoded(*paused.find("revision")), "2");

    Value forgotten = answer("nimbra_help_forget", session + "}");
    EXPECT_TRUE(forgotten.find("deleted")->asBool());
    EXPECT_EQ(*answer("nimbra_help_get", session + "}").findString("error"), "help_session_not_found");
    // Nothing of a local session went to the service.
    EXPECT_TRUE(sent().empty());
}

TEST_F(HelpTools, RefusesBeforeAndInsideTheHandlerWithTheirOwnShapes) {
    // The published schema refuses first: only the tool's code.
    EXPECT_EQ(encoded(answer("nimbra_help_get", R"({"sessionId":"nope"})")), R"({"error":"help_operation_failed"})");
    EXPECT_EQ(encoded(answer("nimbra_help_query", R"({"query":""})")), R"({"error":"help_query_input_invalid"})");
    std::string astral;
    for (int i = 0; i < 101; ++i) astral += "😀";
    // 101 code points pass the schema; 202 UTF-16 units fail the check.
    Value counted = answer("nimbra_help_query", R"({"query":")" + astral + R"("})");
    EXPECT_EQ(*counted.findString("error"), "help_query_input_invalid");
    EXPECT_TRUE(counted.find("recovery"));
    // A refused operation inside the handler answers the help error with its message.
    Value missing = answer("nimbra_help_action_preview", R"({"sessionId":")" + started() + R"(","operationId":")" +
                                                             uuid(1) + R"("})");
    EXPECT_EQ(*missing.findString("error"), "help_action_unavailable");
    EXPECT_TRUE(missing.find("recovery"));
}

}  // namespace
}  // namespace nimbra::native
