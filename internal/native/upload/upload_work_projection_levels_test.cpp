// The work and conversation projections for upload: the members each level
// keeps, the vocabularies and the technical identifiers of environment facts.
#include "native/upload/upload_work_projection.h"

#include "native/sync/sync_conversation_projection.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Value;

Value record(const char* json) {
    return *protocol::Parse(json);
}

UploadPrivacySettings level(std::string_view id) {
    UploadPrivacySettings settings;
    settings.level = std::string(id);
    return settings;
}

constexpr const char* kWork =
    R"({"work":{"host":"codex","sessionId":"s-1","workType":"development","role":"owner","outcome":"partial",
        "sourceKind":"user-model","workId":"w1","nimbraId":"XQID1","startedAt":"a","updatedAt":"b","title":"T","summary":""},
        "environments":[{"id":"e","version":2,"facts":{"host":"codex","platform":"d:/tools","runtime":"node/20",
        "tools":["git","node/20","bash"]}}],"observations":[{"sequence":1}]})";

TEST(WorkProjection, EachLevelKeepsItsMembers) {
    Value local = *ProjectWorkForUpload(level("local-only"), record(kWork));
    EXPECT_EQ(*local.find("data"), Value(nullptr));
    EXPECT_EQ(*local.find("omittedDataTypes"),
              Value(Array{"history-metadata", "environment-versions", "work-summary", "work-content"}));
    EXPECT_EQ(*ProjectWorkForUpload(level("no-such-level"), record(kWork)), local);

    Value overview = *ProjectWorkForUpload(level("history-overview"), record(kWork));
    const Value& data = *overview.find("data");
    EXPECT_EQ(data.find("summary"), nullptr);
    EXPECT_EQ(data.find("observations"), nullptr);
    EXPECT_EQ(*overview.find("omittedDataTypes"), Value(Array{"work-summary", "work-content"}));
    EXPECT_EQ(*data.find("source"), record(R"({"host":"codex","sessionId":"s-1"})"));
    EXPECT_EQ(*data.find("resultSource"), Value("user-model"));
    EXPECT_EQ(
        *data.find("environments"),
        record(R"([{"id":"e","version":2,"facts":{"host":"codex","runtime":"node/20","tools":["git","bash"]}}])"));

    Value content = *ProjectWorkForUpload(level("work-content"), record(kWork));
    EXPECT_EQ(*content.find("omittedDataTypes"), Value(Array{}));
    // An empty summary text is never the user's model's, whatever the work says.
    EXPECT_EQ(*content.find("data")->find("summary")->findString("sourceKind"), "host-observations");
    EXPECT_EQ(content.find("data")->find("observations")->array().size(), 1u);
    EXPECT_EQ(*content.find("uploadStarted"), Value(false));
}

TEST(WorkProjection, RefusesRecordsWithoutWorkAndDataWithCredentials) {
    EXPECT_EQ(ProjectWorkForUpload(level("local-only"), record("{}")).error().code(),
              "local_work_upload_source_required");
    EXPECT_EQ(ProjectWorkForUpload(level("work-content"), Value(nullptr)).error().code(),
              "local_work_upload_source_required");
    Value secret = record(R"({"work":{"host":"codex"},"observations":[{"text":"password=hunter22hunter22"}]})");
    EXPECT_EQ(ProjectWorkForUpload(level("work-content"), secret).error().code(), "local_work_credentials_excluded");
}

TEST(WorkProjection, UnknownVocabularyAndSessionIdsAreLeftOut) {
    Value data = *ProjectWorkForUpload(level("history-overview"),
                                       record(R"({"work":{"host":"Codex","sessionId":"a.b","role":7}})"))
                      ->find("data");
    EXPECT_EQ(*data.find("source"), record(R"({"host":"unknown"})"));
    EXPECT_EQ(*data.find("role"), Value("unknown"));
    EXPECT_EQ(*data.find("workType"), Value("unknown"));
    EXPECT_EQ(data.find("workId"), nullptr);
    EXPECT_TRUE(uploadTechnicalID("linux-x64"));
    EXPECT_FALSE(uploadTechnicalID("D:/tools"));
    EXPECT_FALSE(uploadTechnicalID("a/b/c"));
    EXPECT_FALSE(uploadTechnicalID(std::string(129, 'a')));
    Array tools;
    for (int i = 0; i < 300; ++i) tools.push_back(Value("t" + std::to_string(i)));
    Value reduced =
        uploadEnvironmentVersions(Value(protocol::Object{{"facts", Value(protocol::Object{{"tools", Value(tools)}})}}));
    EXPECT_EQ(reduced.find("facts")->find("tools")->array().size(), 256u);
}

}  // namespace
}  // namespace nimbra::native

namespace nimbra::native {
namespace {

TEST(ConversationProjection, OnlyASelectedFullConversationAtTheArchiveLevel) {
    const Value window = *protocol::Parse(
        R"({"nimbraId":"X","session":{"archiveSessionId":"a"},"messages":[{"text":"hi"}],"nextAfter":null,
            "coverage":"c","completeConversation":false,"localOnly":true})");
    auto settings = [](const char* level, bool full, std::vector<std::string> ids) {
        UploadPrivacySettings s;
        s.level = level;
        s.includeFullConversations = full;
        s.sessionIds = std::move(ids);
        return s;
    };
    for (const auto& refused : {settings("work-content", false, {}), settings("conversation-archive", false, {}),
                                settings("conversation-archive", true, {"b"})})
        EXPECT_EQ(ProjectConversationForUpload(refused, window).error().code(),
                  "upload_privacy_conversation_scope_not_allowed");
    Value projected = *ProjectConversationForUpload(settings("conversation-archive", true, {"a"}), window);
    EXPECT_EQ(projected.find("data")->find("localOnly"), nullptr);
    EXPECT_EQ(*projected.find("data")->find("coverage"), Value("c"));
    EXPECT_EQ(*projected.find("uploadStarted"), Value(false));
    Value secret = window;
    secret.object()["messages"] = *protocol::Parse(R"([{"text":"password=hunter22hunter22"}])");
    EXPECT_EQ(ProjectConversationForUpload(settings("conversation-archive", true, {"a"}), secret).error().code(),
              "local_work_credentials_excluded");
}

}  // namespace
}  // namespace nimbra::native
