// nimbra_local_work_delete through the person-choice gate: the question shows
// the preview and its count, a decline changes nothing, an unknown work is
// refused without asking, and the answered question settles once.
#include <gtest/gtest.h>

#include "native/history/history_experience.h"
#include "native/history/history_test_support.h"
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

std::string sorted(const std::string& json) { return *protocol::Encode(*protocol::Parse(json)); }

Object repeat(const std::string& token, bool yes) {
    Object answer{{"action", yes ? "accept" : "decline"}};
    if (yes) answer["content"] = Value(Object{{"confirm", true}});
    return Object{{"requestState", token}, {"inputResponses", Object{{"choice", Value(std::move(answer))}}}};
}

TEST(WorkDeleteToolWithoutIdentity, Refuses) {
    test::TempDir dir;
    auto server = std::move(newLocalToolServer(*NewStore(dir.path(), "")).value());
    native::testing::TestClient client(server->server());
    EXPECT_EQ(structured(client.call("nimbra_local_work_delete", R"({"workId":"w"})")),
              R"({"error":"local_work_identity_required"})");
    EXPECT_EQ(structured(client.call("nimbra_local_work_delete", R"({"workId":"w","nimbraId":"XQID1X"})")),
              R"({"error":"local_work_identity_changed"})");
}

class WorkDeleteTool : public test::HistoryFixture {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        server_ = std::move(newLocalToolServer(store_).value());
        auto first = message("a", "kept");
        first.title = "Fix the build";
        work_ = *observe(first).findString("workId");
        args_ = R"({"workId":")" + work_ + "\"}";
    }
    std::unique_ptr<ToolServer> server_;
    std::string work_, args_;
};

TEST_F(WorkDeleteTool, RefusesBadInputAndUnknownWorkWithoutAsking) {
    native::testing::TestClient client(server_->server(), kModern, kForm);
    for (const char* args : {"{}", R"({"workId":""})", R"({"workId":"w","host":"codex"})", R"({"workId":1})"})
        EXPECT_EQ(structured(client.call("nimbra_local_work_delete", args)), R"({"error":"local_work_input_invalid"})")
            << args;
    Value unknown = client.call("nimbra_local_work_delete", R"({"workId":"unknown"})");
    EXPECT_EQ(structured(unknown), R"({"error":"local_work_unavailable"})");
    EXPECT_EQ(test::encoded(unknown).find("input_required"), std::string::npos) << test::encoded(unknown);
}

TEST_F(WorkDeleteTool, AsksWithThePreviewAndDeletesOnlyAfterYes) {
    ASSERT_TRUE(UpsertWorkExperience(ctx_, store_, {.title = "lesson", .conditions = "c", .method = "m", .workId = work_}));
    native::testing::TestClient client(server_->server(), kModern, kForm);

    Value asked = client.call("nimbra_local_work_delete", args_.c_str());
    ASSERT_EQ(*asked.findString("resultType"), "input_required") << test::encoded(asked);
    const std::string question = *asked.find("inputRequests")->find("choice")->find("params")->findString("message");
    EXPECT_EQ(question.rfind("删除下列本机工作记录、摘要及关联的 1 条私有经验中依赖此工作的修订；受影响的当前经验将停止用于"
                             "检索。宿主自己的会话和云端副本保留。",
                             0),
              0u)
        << question;
    EXPECT_NE(question.find("\n标题：Fix the build"), std::string::npos) << question;
    Value no = client.call("nimbra_local_work_delete", args_.c_str(), repeat(*asked.findString("requestState"), false));
    EXPECT_EQ(structured(no), sorted(R"({"state":"declined","sideEffect":false})"));
    EXPECT_EQ(rows("SELECT count(*) FROM work_sessions"), std::vector<std::string>{"1"});

    const std::string token = *client.call("nimbra_local_work_delete", args_.c_str()).findString("requestState");
    Value yes = client.call("nimbra_local_work_delete", args_.c_str(), repeat(token, true));
    EXPECT_EQ(structured(yes), sorted(R"({"workId":")" + work_ + R"(","nimbraId":")" + owner_ +
                                      R"(","deleted":true,"hostOriginalsAffected":false,)"
                                      R"("conversationArchiveAffected":false})"));
    EXPECT_EQ(rows("SELECT count(*) FROM work_sessions"), std::vector<std::string>{"0"});
    // The answered question settles again for the work now gone; a new call is refused.
    EXPECT_EQ(structured(client.call("nimbra_local_work_delete", args_.c_str(), repeat(token, true))), structured(yes));
    EXPECT_EQ(structured(client.call("nimbra_local_work_delete", args_.c_str())),
              R"({"error":"local_work_unavailable"})");
}

TEST_F(WorkDeleteTool, ChoiceTextCountsNoExperienceWithoutTheLibrary) {
    native::testing::TestClient client(server_->server(), kModern, kForm);
    Value asked = client.call("nimbra_local_work_delete", args_.c_str());
    const std::string question = *asked.find("inputRequests")->find("choice")->find("params")->findString("message");
    EXPECT_NE(question.find("关联的 0 条私有经验"), std::string::npos) << question;
}

}  // namespace
}  // namespace nimbra::native
