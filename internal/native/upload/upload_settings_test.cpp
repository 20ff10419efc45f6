// Reading and changing the stored upload privacy choice of the directory's own
// identity and of other identities.
#include "native/upload/upload_settings.h"

#include <gtest/gtest.h>

#include "native/initialization/initialization_local.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr std::string_view kEndpoint = "https://service.example";
constexpr std::string_view kOther = "XQID10000000000000000000000000000";

class UploadSettings : public ::testing::Test {
protected:
    void SetUp() override {
        local_ = *NewStore(dir_.path(), "");
        auto init = InitializeLocalIdentity(ctx_, local_, "", true, std::nullopt);
        ASSERT_TRUE(init) << init.error().text();
        own_ = init->identity.find("id")->string();
    }

    // A store of the directory for the endpoint whose selection is active
    // for another identity.
    Store adopted() {
        Store store = *NewStore(dir_.path(), kEndpoint);
        auto r = store.With(ctx_, Access::Write, [&](const std::string& d) -> Result<void> {
            protocol::Object active{{"subjectId", Value(kOther)}, {"deviceId", Value("device-1")}};
            protocol::Object record{{"version", Value(1)},
                                    {"revision", Value(3)},
                                    {"active", Value(active)},
                                    {"permission", Value(nullptr)}};
            return uploadNativeRecordWithin(d, "native-selection:" + std::string(kEndpoint), record);
        });
        EXPECT_TRUE(r) << r.error().text();
        return store;
    }

    Value stateFile() { return *protocol::Parse(readFile(dir_ / "nimbra-local-state.json")); }
    std::size_t events() { return stateFile().find("auditEvents")->array().size(); }

    Context ctx_ = Context::background();
    TempDir dir_;
    Store local_ = *NewStore("/", "");
    std::string own_;
};

std::string code(const auto& r) {
    return r ? "ok" : std::string(r.error().code());
}

TEST_F(UploadSettings, ViewOfAFreshIdentityAndOfAnEmptyDirectory) {
    auto view = GetUploadPrivacy(ctx_, local_);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->nimbraId, own_);
    EXPECT_EQ(view->initialized, true);
    EXPECT_EQ(view->settings, UploadPrivacySettings{});
    EXPECT_TRUE(view->allowedDataTypes.empty());
    EXPECT_EQ(view->levels.size(), 4u);

    TempDir empty;
    auto none = GetUploadPrivacy(ctx_, *NewStore(empty.path(), ""));
    ASSERT_TRUE(none);
    auto text = *protocol::Encode(*none);
    EXPECT_TRUE(text.starts_with(R"({"nimbraId":null,"initialized":false,"recoveryRequired":false,"settings":)"))
        << text;

    writeFile(dir_ / ".nimbra-initialization.json", "{}");
    EXPECT_EQ(code(GetUploadPrivacy(ctx_, local_)), "local_work_identity_recovery_required");
}

TEST_F(UploadSettings, ADamagedSeparateFileFailsEveryRead) {
    for (std::string_view text : {R"({"version":2,"identities":{}})", R"({"version":1,"identities":null})",
                                  R"({"version":1.0,"identities":{}})", R"([])"}) {
        writeFile(dir_ / "nimbra-upload-privacy.json", text);
        EXPECT_EQ(code(GetUploadPrivacy(ctx_, local_)), "local_upload_privacy_file_invalid") << text;
    }
    writeFile(dir_ / "nimbra-upload-privacy.json", R"({"identities":{}})");
    EXPECT_EQ(code(GetUploadPrivacy(ctx_, local_)), "ok");
}

TEST_F(UploadSettings, OtherIdentitiesReadTheSeparateFileBeforeTheLegacyMember) {
    Store store = adopted();
    auto state = stateFile();
    state.object()["uploadPrivacyByIdentity"] = *protocol::Parse(std::string(R"({")") + std::string(kOther) +
                                                                 R"(":{"level":"history-overview","revision":2}})");
    writeFile(dir_ / "nimbra-local-state.json", *protocol::Encode(state));
    auto legacy = ReadUploadPrivacy(ctx_, store, std::nullopt);
    ASSERT_TRUE(legacy) << legacy.error().text();
    EXPECT_EQ(legacy->owner, kOther);
    EXPECT_EQ(legacy->settings.level, "history-overview");

    writeFile(dir_ / "nimbra-upload-privacy.json",
              std::string(R"({"version":1,"identities":{")") + std::string(kOther) + R"(":{"level":"work-content"}}})");
    auto separate = ReadUploadPrivacy(ctx_, store, std::nullopt);
    ASSERT_TRUE(separate);
    EXPECT_EQ(separate->settings.level, "work-content");
}

TEST_F(UploadSettings, ChangingTheOwnChoiceRecordsOneEventPerConfirmedChoice) {
    auto scope = choiceScope(ctx_, local_);
    ASSERT_TRUE(scope);
    UploadPrivacySelection archiveOne{.level = "conversation-archive",
                                      .includeFullConversations = true,
                                      .sessionIds = std::vector<std::string>{"s-1"}};
    auto changed = SetUploadPrivacyReviewed(ctx_, local_, archiveOne, *scope);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->nimbraId, own_);
    EXPECT_FALSE(changed->initialized);
    EXPECT_EQ(changed->settings.revision, 1);
    EXPECT_EQ(changed->allowedDataTypes.back(), "full-conversation");
    ASSERT_EQ(events(), 2u);
    const Value file = stateFile();
    const Value& event = file.find("auditEvents")->array().back();
    EXPECT_EQ(event.find("action")->string(), "upload_privacy.changed");
    EXPECT_EQ(*protocol::Encode(*event.find("details")),
              R"({"includeFullConversations":true,"level":"conversation-archive","selectedSessionCount":1})");

    // The same choice again, ids in another spelling: the revision stays, and
    // the confirmed choice is still recorded once more.
    auto again = SetUploadPrivacyReviewed(ctx_, local_, {.sessionIds = std::vector<std::string>{" s-1 "}}, *scope);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->settings.revision, 1);
    ASSERT_EQ(events(), 3u);
    const Value repeated = stateFile();
    EXPECT_EQ(*protocol::Encode(*repeated.find("auditEvents")->array().back().find("details")),
              R"({"includeFullConversations":true,"level":"conversation-archive","selectedSessionCount":1})");
    EXPECT_EQ(*repeated.find("uploadPrivacy"), *file.find("uploadPrivacy"));
    const std::string written = readFile(dir_ / "nimbra-local-state.json");

    EXPECT_EQ(code(SetUploadPrivacyReviewed(ctx_, local_, {.level = "all"}, *scope)), "upload_privacy_level_invalid");
    EXPECT_EQ(code(SetUploadPrivacyReviewed(ctx_, local_, {.level = "local-only"}, std::nullopt)),
              "native_connection_choice_required");
    ChoiceScope stale = *scope;
    stale.Revision = 9;
    EXPECT_EQ(code(SetUploadPrivacyReviewed(ctx_, local_, {.level = "local-only"}, stale)),
              "native_choice_binding_changed");
    EXPECT_EQ(readFile(dir_ / "nimbra-local-state.json"), written);
}

TEST_F(UploadSettings, AuditEventsStayBoundedOverManyChanges) {
    auto scope = *choiceScope(ctx_, local_);
    Value state = stateFile();
    auto& list = state.object()["auditEvents"].array();
    while (list.size() < 1000) list.push_back(Value(protocol::Object{{"action", Value("earlier")}}));
    writeFile(dir_ / "nimbra-local-state.json", *protocol::Encode(state));
    ASSERT_TRUE(SetUploadPrivacyReviewed(ctx_, local_, {.level = "history-overview"}, scope));
    ASSERT_TRUE(SetUploadPrivacyReviewed(ctx_, local_, {.level = "work-content"}, scope));
    const Value after = stateFile();
    const auto& events = after.find("auditEvents")->array();
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events.front().find("action")->string(), "earlier");  // the two oldest went
    EXPECT_EQ(events.back().find("action")->string(), "upload_privacy.changed");
    EXPECT_EQ(after.find("uploadPrivacy")->find("revision")->number().text, "2");
}

TEST_F(UploadSettings, AnotherIdentityKeepsItsChoiceInTheSeparateFile) {
    Store store = adopted();
    auto scope = choiceScope(ctx_, store);
    ASSERT_TRUE(scope) << scope.error().text();
    EXPECT_EQ(scope->Owner, kOther);
    const std::string state = readFile(dir_ / "nimbra-local-state.json");
    auto r = SetUploadPrivacyReviewed(ctx_, store, {.level = "history-overview"}, *scope);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->nimbraId, kOther);
    EXPECT_EQ(readFile(dir_ / "nimbra-local-state.json"), state);
    auto file = *protocol::Parse(readFile(dir_ / "nimbra-upload-privacy.json"));
    EXPECT_EQ(file.object().size(), 2u);
    EXPECT_EQ(file.find("version")->number().text, "1");
    EXPECT_EQ(file.find("identities")->find(kOther)->find("level")->string(), "history-overview");
    EXPECT_EQ(test::fileMode(dir_ / "nimbra-upload-privacy.json"), 0600);
}

}  // namespace
}  // namespace nimbra::native
