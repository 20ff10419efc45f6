// The upload preview tools on the full tool server: each level, archives
// selected or not, bad arguments, no identity, a stopped connection.
#include "native/uploadtools/upload_preview.h"
#include "native/server/runtime_assembly.h"
#include "native/sync/sync_conversation_projection.h"

#include <gtest/gtest.h>

#include "native/archive/archive_capture.h"
#include "native/archive/archive_settings.h"
#include "native/server/tool_server.h"
#include "native/sync/sync_test_support.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class UploadPreview : public test::SyncFixture {
protected:
    void SetUp() override {
        test::SyncFixture::SetUp();
        auto server = NewRuntimeToolServer(store_, runtime_, {});
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
        client_ = std::make_unique<native::testing::TestClient>(server_->server());
    }
    void TearDown() override {
        client_.reset();
        server_->Close();
        test::SyncFixture::TearDown();
    }
    std::string call(const std::string& tool, const std::string& args) {
        Value result = client_->call(tool, args.c_str());
        return *protocol::Encode(*result.find("structuredContent"));
    }
    std::string work(const std::string& args) { return call("nimbra_local_work_upload_preview", args); }
    std::string archive(const std::string& args) { return call("nimbra_local_archive_upload_preview", args); }

    // Archives session s2 of codex with one message; its archiveSessionId.
    std::string archived(const std::string& text) {
        ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", "s2"}}};
        EXPECT_TRUE(configureArchive(ctx_, store_, std::nullopt, input));
        auto captured = CaptureArchiveMessage(
            ctx_, store_,
            *decodeArchiveCapture(R"({"host":"codex","sessionId":"s2","messageId":"m1","message":{"role":"user"},)"
                                  R"("parts":[{"type":"text","text":")" +
                                  text + R"("}]})"));
        EXPECT_TRUE(captured) << captured.error().text();
        return captured ? *captured->findString("archiveSessionId") : "";
    }

    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
};

TEST_F(UploadPreview, EachLevelShowsWhatWouldLeave) {
    const std::string id = observe("o1", "first step");
    const std::string args = R"({"workId":")" + id + R"("})";
    EXPECT_EQ(
        work(args),
        R"({"data":null,"omittedDataTypes":["history-metadata","environment-versions","work-summary","work-content"],"uploadStarted":false})");
    saveLevel("history-overview");
    Value overview = *protocol::Parse(work(args));
    EXPECT_EQ(*protocol::Encode(*overview.find("omittedDataTypes")), R"(["work-summary","work-content"])");
    EXPECT_FALSE(overview.find("data")->find("observations"));
    EXPECT_EQ(*overview.find("data")->find("nimbraId"), Value(owner_));
    saveLevel("work-content");
    Value content = *protocol::Parse(work(R"({"host":"codex","sessionId":"s1","nimbraId":"XQ-other"})"));
    EXPECT_EQ(content.find("data")->find("observations")->array().size(), 1u);
    EXPECT_EQ(*protocol::Encode(*content.find("omittedDataTypes")), "[]");
    // Nothing was written for private sync.
    EXPECT_FALSE(std::filesystem::exists(syncPath()));
}

TEST_F(UploadPreview, RefusesBadArgumentsAndUnknownWork) {
    for (const char* bad : {R"({"workId":""})", R"({"workId":"w","limit":0})", R"({"workId":"w","limit":201})",
                            R"({"workId":"w","x":1})", R"({"workId":"w","afterSequence":-1})"})
        EXPECT_EQ(work(bad), R"({"error":"local_upload_preview_input_invalid"})") << bad;
    for (const char* bad : {R"({})", R"({"archiveSessionId":"x"})",
                            R"({"archiveSessionId":"00000000-0000-0000-0000-000000000000","limit":101})"})
        EXPECT_EQ(archive(bad), R"({"error":"local_upload_preview_input_invalid"})") << bad;
    EXPECT_EQ(work(R"({"host":"codex"})"), R"({"error":"local_work_input_invalid"})");
    EXPECT_EQ(work(R"({})"), R"({"error":"local_work_input_invalid"})");
    EXPECT_EQ(work(R"({"workId":"w-unknown"})"), R"({"error":"local_work_upload_source_required"})");
    EXPECT_EQ(archive(R"({"archiveSessionId":"00000000-0000-0000-0000-000000000000"})"),
              R"({"error":"local_archive_session_unavailable"})");
}

TEST_F(UploadPreview, OnlyASelectedConversationAtTheArchiveLevelProjects) {
    const std::string id = archived("hello there");
    const std::string args = R"({"archiveSessionId":")" + id + R"("})";
    saveLevel("work-content");
    EXPECT_EQ(archive(args), R"({"error":"upload_privacy_conversation_scope_not_allowed"})");
    saveLevel("conversation-archive", {"00000000-0000-0000-0000-000000000001"});
    EXPECT_EQ(archive(args), R"({"error":"upload_privacy_conversation_scope_not_allowed"})");
    saveLevel("conversation-archive", {id});
    Value shown = *protocol::Parse(archive(args));
    EXPECT_EQ(*shown.find("uploadStarted"), Value(false));
    std::vector<std::string> keys;
    for (const auto& [key, value] : shown.find("data")->object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"completeConversation", "coverage", "messages", "nextAfter", "nimbraId",
                                              "session"}));
    EXPECT_EQ(shown.find("data")->find("messages")->array().size(), 1u);
}

TEST_F(UploadPreview, AnswersWhileTheConnectionIsStopped) {
    const std::string id = observe("o1", "first step");
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    saveLevel("work-content");
    EXPECT_NE(work(R"({"workId":")" + id + R"("})").find("\"uploadStarted\":false"), std::string::npos);
    runtime_->Close();
    EXPECT_EQ(work(R"({"workId":")" + id + R"("})"), R"({"error":"native_runtime_closed"})");
}

TEST(UploadPreviewWithoutIdentity, NeedsALocalIdentity) {
    test::TempDir dir;
    Store store = *NewStore(dir.path(), test::kEndpoint);
    auto runtime = *NewRuntime(store, test::configurationFor(dir.path()));
    auto projected = PreviewLocalUpload(*runtime, Context::background(), false, *protocol::Parse(R"({"workId":"w"})"));
    ASSERT_FALSE(projected);
    EXPECT_EQ(projected.error().code(), "local_identity_required");
    runtime->Close();
}

TEST(ConversationProjection, RefusesCredentials) {
    UploadPrivacySettings settings;
    settings.level = "conversation-archive";
    settings.includeFullConversations = true;
    settings.sessionIds = {"a1"};
    auto refused = ProjectConversationForUpload(
        settings,
        *protocol::Parse(
            R"({"session":{"archiveSessionId":"a1"},"messages":[{"text":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"}],"localOnly":true})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_work_credentials_excluded");
    EXPECT_EQ(
        *protocol::Encode(*ProjectConversationForUpload(
            settings, *protocol::Parse(R"({"session":{"archiveSessionId":"a1"},"messages":[],"localOnly":true})"))),
        R"({"data":{"messages":[],"session":{"archiveSessionId":"a1"}},"uploadStarted":false})");
}

}  // namespace
}  // namespace nimbra::native
