// The local-only tool server: its identity, its local tools, their
// schemas and invalid-input codes.
#include "native/server/tool_server.h"

#include <gtest/gtest.h>

#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = NewStore(dir_.path(), "");
        ASSERT_TRUE(store);
        auto server = newLocalToolServer(*store);
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
    }
    void writeIdentity(const std::string& id) {
        test::writeFile(dir_.path() + "/nimbra-id.json", R"({"id":")" + id + R"("})");
    }
    // The client reads results into maps, so member order is not compared here.
    std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }
    static std::string sorted(const char* json) { return *protocol::Encode(*protocol::Parse(json)); }
    std::string line(const Value& result) {
        const auto& content = result.find("content")->array();
        return content.empty() ? "" : *content[0].findString("text");
    }

    test::TempDir dir_;
    std::unique_ptr<ToolServer> server_;
};

TEST_F(LocalServer, ListsTheInitializationAndLocalToolsInOrder) {
    native::testing::TestClient client(server_->server());
    auto init = client.request("initialize",
                               R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
    const Value* result = init.find("result");
    EXPECT_EQ(*result->find("serverInfo")->findString("name"), "nimbra-integration-mcp");
    EXPECT_EQ(result->findString("instructions")->size(), 305u);
    auto tools = client.listTools().find("tools")->array();
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(*t.findString("name"));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "nimbra_local_work_pending", "nimbra_local_work_export", "nimbra_native_initialize_preview",
                         "nimbra_native_initialize", "nimbra_local_experience_search", "nimbra_local_experience_get",
                         "nimbra_local_experience_upsert", "nimbra_local_work_note", "nimbra_local_work_summary",
                         "nimbra_local_archive_list", "nimbra_local_archive_export", "nimbra_local_archive_cleanup",
                         "nimbra_local_work_delete", "nimbra_local_archive_delete", "nimbra_local_work_list",
                         "nimbra_local_work_get",
                         "nimbra_local_archive_settings", "nimbra_local_archive_configure",
                         // the integration pack, last, in ascending byte order
                         "nimbra_case_confirm_local_proof_draft", "nimbra_case_create_escalation_draft",
                         "nimbra_case_preview_disclosure", "nimbra_command", "nimbra_connection_preview",
                         "nimbra_connection_status", "nimbra_consent_revoke", "nimbra_history_list_local_drafts",
                         "nimbra_identity_describe_xqid", "nimbra_identity_status", "nimbra_integration_initialize",
                         "nimbra_integration_list_modules", "nimbra_integration_preview_initialization",
                         "nimbra_integration_status", "nimbra_local_archive_upload_preview",
                         "nimbra_local_settings_save", "nimbra_local_upload_privacy_get",
                         "nimbra_local_upload_privacy_set", "nimbra_local_work_upload_preview",
                         "nimbra_local_worker_identity_create", "nimbra_open_official_website"}));
    for (std::size_t i : {0, 1, 4, 5, 9, 10, 14})
        EXPECT_EQ(*protocol::Encode(*tools[i].find("annotations")), R"({"readOnlyHint":true})") << names[i];
    for (std::size_t i : {6, 7, 8, 11, 12, 13, 17}) EXPECT_EQ(*protocol::Encode(*tools[i].find("annotations")), "{}") << names[i];
}

TEST_F(LocalServer, ArgumentsAreCheckedWithTheToolsCode) {
    native::testing::TestClient client(server_->server());
    struct Case {
        const char* tool;
        const char* args;
        const char* code;
    };
    const Case cases[] = {
        {"nimbra_local_work_list", R"({"limit":0})", "local_work_input_invalid"},
        {"nimbra_local_work_list", R"({"limit":101})", "local_work_input_invalid"},
        {"nimbra_local_work_list", R"({"after":"1a"})", "local_work_input_invalid"},
        {"nimbra_local_work_get", R"({"after":"1"})", "local_work_input_invalid"},
        {"nimbra_local_work_get", R"({"limit":0})", "local_work_input_invalid"},
        {"nimbra_local_work_get", R"({"workId":""})", "local_work_input_invalid"},
        {"nimbra_local_work_get", "{}", "local_work_input_invalid"},  // no session named
        {"nimbra_local_archive_settings", R"({"nimbraId":""})", "local_archive_input_invalid"},
        {"nimbra_local_archive_configure", R"({"enabled":true})", "local_archive_input_invalid"},
        {"nimbra_local_archive_configure", R"({"enabled":true,"sessions":[]})", "local_archive_session_scope_required"},
        {"nimbra_local_archive_configure", R"({"enabled":false,"sessions":[],"autoCleanAfterDays":0})",
         "local_archive_input_invalid"},
        {"nimbra_local_archive_configure", R"({"enabled":false,"sessions":[]})", "local_identity_required"},
    };
    for (const auto& c : cases) {
        Value result = client.call(c.tool, c.args);
        EXPECT_EQ(structured(result), std::string(R"({"error":")") + c.code + "\"}") << c.tool << " " << c.args;
    }
    std::string sessions = R"({"enabled":true,"sessions":[)";
    for (int i = 0; i < 501; ++i) sessions += std::string(i ? "," : "") + R"({"host":"h","sessionId":"s"})";
    EXPECT_EQ(structured(client.call("nimbra_local_archive_configure", (sessions + "]}").c_str())),
              R"({"error":"local_archive_input_invalid"})");
    EXPECT_EQ(line(client.call("nimbra_local_archive_settings", R"({"x":1})")),
              "这次操作所需的内容不完整或不符合要求。\n\n需要检查的参数：\"/x\"（no value is allowed here）");
    // Arguments that are no JSON at all end the request with a parse error.
    Value unreadable = client.call("nimbra_local_work_list", "{\"limit\":");
    ASSERT_TRUE(unreadable.find("error")) << *protocol::Encode(unreadable);
    EXPECT_EQ(unreadable.find("error")->find("code")->number().text, "-32700");
}

TEST_F(LocalServer, ATextPastItsLimitInUtf16UnitsIsRefusedNamingTheMemberTheLimitAndTheUnit) {
    native::testing::TestClient client(server_->server());
    auto repeated = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    auto note = [&](const std::string& text) {
        return client.call("nimbra_local_work_note",
                           (R"({"host":"codex","sessionId":"s1","text":")" + text + R"("})").c_str());
    };
    // 3,918 characters of Chinese and emoji are 4,001 UTF-16 code units.
    const std::string over = repeated("\U0001F409", 83) + repeated("\u6f84", 3835);
    Value refused = note(over);
    EXPECT_EQ(structured(refused), R"({"error":"local_work_input_invalid"})");
    EXPECT_EQ(line(refused), "这次操作所需的内容不完整或不符合要求。\n\n需要检查的参数：\"/text\""
                             "（text is too long: at most 4000 UTF-16 code units）");
    // 2,000 emoji are exactly 4,000 units: past the schema, to the note itself.
    Value within = note(repeated("\U0001F409", 2000));
    EXPECT_NE(structured(within), R"({"error":"local_work_input_invalid"})");

    // The published schema says the unit beside the limit it keeps.
    const Value listed = client.listTools();
    bool seen = false;
    for (const Value& tool : listed.find("tools")->array()) {
        if (*tool.findString("name") != "nimbra_local_work_note") continue;
        const Value* text = tool.find("inputSchema")->find("properties")->find("text");
        EXPECT_EQ(text->find("maxLength")->number().text, "4000");
        EXPECT_EQ(*text->findString("description"), "At most 4000 UTF-16 code units.");
        seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(LocalServer, ReadsAnswerForTheOwner) {
    native::testing::TestClient client(server_->server());
    EXPECT_EQ(structured(client.call("nimbra_local_work_list", nullptr)),
              sorted(R"({"nimbraId":null,"items":[],"nextAfter":null})"));
    writeIdentity("XQID10000000000000000000000000000");
    EXPECT_EQ(structured(client.call("nimbra_local_work_list", R"({"limit":5})")),
              sorted(R"({"nimbraId":"XQID10000000000000000000000000000","items":[],"nextAfter":null})"));
    EXPECT_EQ(structured(client.call("nimbra_local_work_list", R"({"nimbraId":"XQID1OTHER"})")),
              R"({"error":"local_work_identity_changed"})");
    EXPECT_EQ(structured(client.call("nimbra_local_work_get", R"({"host":"codex","sessionId":"s1"})")),
              R"({"value":null})");
    EXPECT_EQ(structured(client.call("nimbra_local_archive_settings", "{}")),
              sorted(R"({"nimbraId":"XQID10000000000000000000000000000","settings":{"enabled":false,"sessions":[],)"
                     R"("autoCleanAfterDays":null},"localOnly":true,"uploadStarted":false})"));
    EXPECT_EQ(structured(client.call("nimbra_local_archive_configure",
                                     R"({"nimbraId":"XQID1OTHER","enabled":false,"sessions":[]})")),
              R"({"error":"local_identity_mismatch"})");
}

}  // namespace
}  // namespace nimbra::native
