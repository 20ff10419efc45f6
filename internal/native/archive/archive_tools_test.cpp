// The archive tools: what they refuse before the operation runs, who they act
// for, and the deletion through the person's choice.
#include <gtest/gtest.h>

#include "native/archive/archive_test_support.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

constexpr const char* kModern = "2026-07-28";
constexpr const char* kForm = R"({"elicitation":{}})";

std::string structured(const Value& result) {
    const Value* sc = result.find("structuredContent");
    return sc ? *protocol::Encode(*sc) : std::string("<none>");
}

// The same JSON with its members in the order a client's structured content has.
std::string sorted(const std::string& json) {
    return *protocol::Encode(*protocol::Parse(json));
}

std::string error(const char* code) {
    return std::string(R"({"error":")") + code + "\"}";
}

Object repeat(const std::string& token, bool yes) {
    Object answer{{"action", yes ? "accept" : "decline"}};
    if (yes) answer["content"] = Value(Object{{"confirm", true}});
    return Object{{"requestState", token}, {"inputResponses", Object{{"choice", Value(std::move(answer))}}}};
}

TEST(ArchiveToolsWithoutIdentity, RefuseOrAnswerEmpty) {
    test::TempDir dir;
    auto server = std::move(newLocalToolServer(*NewStore(dir.path(), "")).value());
    native::testing::TestClient client(server->server());
    const std::string id = "6f1c1a60-0d7e-4a44-9d7a-2f0c2e7f4b11";
    EXPECT_EQ(structured(client.call("nimbra_local_archive_delete", (R"({"archiveSessionId":")" + id + "\"}").c_str())),
              error("local_archive_identity_required"));
    EXPECT_EQ(structured(client.call("nimbra_local_archive_delete",
                                     (R"({"archiveSessionId":")" + id + R"(","nimbraId":"XQID1X"})").c_str())),
              error("local_archive_identity_changed"));
    EXPECT_EQ(structured(client.call("nimbra_local_archive_cleanup", "{}")),
              sorted(R"({"nimbraId":null,"deletedMessages":0,"localOnly":true})"));
    EXPECT_EQ(structured(client.call("nimbra_local_archive_cleanup", R"({"nimbraId":"XQID1X"})")),
              error("local_archive_identity_changed"));
    EXPECT_EQ(structured(client.call("nimbra_local_archive_list", "{}")),
              sorted(R"({"nimbraId":null,"items":[],"nextAfter":null,"localOnly":true})"));
    EXPECT_FALSE(std::filesystem::exists(dir / "conversation-archive"));
}

class ArchiveTools : public test::ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        server_ = std::move(newLocalToolServer(store_).value());
    }
    std::unique_ptr<ToolServer> server_;
};

TEST_F(ArchiveTools, RefuseInvalidInputBeforeTheOperation) {
    native::testing::TestClient client(server_->server());
    const char* cases[][2] = {
        {"nimbra_local_archive_export", R"({"archiveSessionId":"6f1c1a60-0d7e-0a44-9d7a-2f0c2e7f4b11"})"},
        {"nimbra_local_archive_export", R"({"archiveSessionId":"6f1c1a60-0d7e-9a44-9d7a-2f0c2e7f4b11"})"},
        {"nimbra_local_archive_export", R"({"archiveSessionId":"6f1c1a60-0d7e-4a44-7d7a-2f0c2e7f4b11"})"},
        {"nimbra_local_archive_export", "{}"},
        {"nimbra_local_archive_export", R"({"archiveSessionId":"ffffffff-ffff-ffff-ffff-ffffffffffff","limit":0})"},
        {"nimbra_local_archive_export",
         R"({"archiveSessionId":"ffffffff-ffff-ffff-ffff-ffffffffffff","afterSequence":-1})"},
        {"nimbra_local_archive_list", R"({"limit":101})"},
        {"nimbra_local_archive_list", R"({"after":1})"},
        {"nimbra_local_archive_cleanup", R"({"limit":1})"},
        {"nimbra_local_archive_delete", R"({"archiveSessionId":"nope"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(structured(client.call(c[0], c[1])), error("local_archive_input_invalid")) << c[0] << " " << c[1];
    // The nil and the all-f UUID pass the pattern and name no session.
    for (const char* id : {"00000000-0000-0000-0000-000000000000", "FFFFFFFF-ffff-ffff-ffff-ffffffffffff"}) {
        const std::string args = R"({"archiveSessionId":")" + std::string(id) + "\"}";
        EXPECT_EQ(structured(client.call("nimbra_local_archive_export", args.c_str())),
                  error("local_archive_session_unavailable"));
        EXPECT_EQ(structured(client.call("nimbra_local_archive_delete", args.c_str())),
                  error("local_archive_session_unavailable"));
    }
}

TEST_F(ArchiveTools, ListExportAndCleanup) {
    configure({"s1"});
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"m1","message":{"text":"hi"}})"));
    native::testing::TestClient client(server_->server());
    Value list = client.call("nimbra_local_archive_list", R"({"limit":1})");
    const std::string id = sessionOf("s1");
    EXPECT_EQ(*list.find("structuredContent")->find("items")->array().at(0).findString("archiveSessionId"), id);
    Value page = client.call("nimbra_local_archive_export", (R"({"archiveSessionId":")" + id + "\"}").c_str());
    EXPECT_EQ(test::encoded(*page.find("structuredContent")->find("messages")->array().at(0).find("message")),
              R"({"text":"hi"})");
    EXPECT_EQ(structured(client.call("nimbra_local_archive_cleanup", "{}")),
              sorted(R"({"nimbraId":")" + owner_ + R"(","deletedMessages":0,"localOnly":true})"));
}

TEST_F(ArchiveTools, DeleteAsksThePersonFirst) {
    configure({"s1"});
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"m1"})"));
    const std::string id = sessionOf("s1");
    const std::string args = R"({"archiveSessionId":")" + id + "\"}";
    native::testing::TestClient client(server_->server(), kModern, kForm);

    Value declined = client.call("nimbra_local_archive_delete", args.c_str());
    ASSERT_EQ(*declined.findString("resultType"), "input_required") << test::encoded(declined);
    const std::string question = *declined.find("inputRequests")->find("choice")->find("params")->findString("message");
    EXPECT_EQ(
        question.rfind("删除下列本机保存的会话，并停止保存它的新消息。宿主自己的会话、工作记录和云端副本保留。", 0), 0u)
        << question;
    Value no =
        client.call("nimbra_local_archive_delete", args.c_str(), repeat(*declined.findString("requestState"), false));
    EXPECT_EQ(structured(no), sorted(R"({"state":"declined","sideEffect":false})"));
    EXPECT_EQ(rows("SELECT count(*) FROM archive_sessions"), std::vector<std::string>{"1"});

    Value asked = client.call("nimbra_local_archive_delete", args.c_str());
    const std::string token = *asked.findString("requestState");
    Value yes = client.call("nimbra_local_archive_delete", args.c_str(), repeat(token, true));
    EXPECT_EQ(structured(yes), sorted(R"({"nimbraId":")" + owner_ + R"(","archiveSessionId":")" + id +
                                      R"(","deletedMessages":1,"hostOriginalsChanged":false,)"
                                      R"("cloudReplicasChanged":false,"localOnly":true})"));
    EXPECT_EQ(rows("SELECT count(*) FROM archive_sessions"), std::vector<std::string>{"0"});
    // Repeating the answered call for the conversation now gone settles the
    // same choice again instead of a new refusal.
    EXPECT_EQ(structured(client.call("nimbra_local_archive_delete", args.c_str(), repeat(token, true))),
              structured(yes));
    EXPECT_EQ(structured(client.call("nimbra_local_archive_delete", args.c_str())),
              error("local_archive_session_unavailable"));
}

}  // namespace
}  // namespace nimbra::native
