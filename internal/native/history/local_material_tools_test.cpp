// The note and summary tools: who they act for, what they refuse before the
// operation runs, and what they answer.
#include <gtest/gtest.h>

#include "native/history/history_test_support.h"
#include "native/tool/material.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;

std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }

std::string error(const char* code) { return std::string(R"({"error":")") + code + "\"}"; }

TEST(MaterialOwner, NamesTheDomainInItsRefusals) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    auto ctx = Context::background();
    EXPECT_EQ(code(materialOwner(ctx, store, "", "work")), "local_work_identity_required");
    EXPECT_EQ(code(materialOwner(ctx, store, "XQID1X", "archive")), "local_archive_identity_changed");
    test::writeFile(dir / "nimbra-id.json", R"({"id":"XQID1OWNER"})");
    EXPECT_EQ(*materialOwner(ctx, store, "", "work"), "XQID1OWNER");
    EXPECT_EQ(*materialOwner(ctx, store, "XQID1OWNER", "work"), "XQID1OWNER");
    EXPECT_EQ(code(materialOwner(ctx, store, "XQID1X", "work")), "local_work_identity_changed");
    test::writeFile(dir / ".nimbra-reset.json", "{}");
    EXPECT_EQ(code(materialOwner(ctx, store, "", "work")), "local_work_identity_recovery_required");
}

class WorkTools : public test::HistoryFixture {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        server_ = std::move(newLocalToolServer(store_).value());
        client_ = std::make_unique<native::testing::TestClient>(server_->server());
    }
    Value call(const char* tool, const std::string& args) { return client_->call(tool, args.c_str()); }

    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
};

TEST_F(WorkTools, RefuseInvalidInputBeforeAnyWrite) {
    std::string ids = "[";
    for (int i = 0; i < 501; ++i) ids += std::string(i ? "," : "") + "\"id\"";
    ids += "]";
    const std::string summary = R"("workId":"w","expectedRevision":0,"throughSequence":1,"title":"t")";
    const std::string cases[][2] = {
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s"})"},
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s","text":""})"},
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s","text":"t","sourceKind":"host-event"})"},
        {"nimbra_local_work_note", R"({"host":"h","sessionId":"s","text":"t","extra":1})"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":")" + std::string(12001, 's') + "\"}"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","outcome":"won"})"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","sourceObservationIds":)" + ids + "}"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","execution":{"host":"h"}})"},
        {"nimbra_local_work_summary", "{" + summary + R"(,"summary":"s","expectedRevision":-1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(structured(call(c[0].c_str(), c[1])), error("local_work_input_invalid")) << c[0] << " " << c[1];
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
}

TEST_F(WorkTools, ANoteAndItsSummary) {
    Value note = call("nimbra_local_work_note", R"({"host":"codex","sessionId":"s1","text":"hello"})");
    ASSERT_FALSE(note.find("isError") && note.find("isError")->asBool()) << structured(note);
    const Value* content = note.find("structuredContent");
    EXPECT_EQ(*content->findString("nimbraId"), owner_);
    EXPECT_EQ(*content->find("observation")->find("source")->findString("kind"), "model-report");
    const std::string workId = *content->findString("workId");
    EXPECT_EQ(structured(call("nimbra_local_work_summary",
                              R"({"workId":")" + workId +
                                  R"(","expectedRevision":0,"throughSequence":1,"title":"t","summary":"s",)"
                                  R"("nimbraId":"XQID1OTHER"})")),
              error("local_work_identity_changed"));
    Value stored = call("nimbra_local_work_summary", R"({"workId":")" + workId +
                                                         R"(","expectedRevision":0,"throughSequence":1,)"
                                                         R"("title":"t","summary":"s","model":"m",)"
                                                         R"("execution":{"host":"codex","sessionId":"s1"}})");
    EXPECT_EQ(integer(*stored.find("structuredContent")->find("revision")), 1);
    EXPECT_EQ(rows("SELECT model, execution_json FROM work_summaries"),
              std::vector<std::string>{R"(m|{"host":"codex","sessionId":"s1"})"});
    EXPECT_EQ(structured(call("nimbra_local_work_summary",
                              R"({"workId":"nope","expectedRevision":0,"throughSequence":1,"title":"t","summary":"s"})")),
              error("local_work_unavailable"));
}

}  // namespace
}  // namespace nimbra::native
