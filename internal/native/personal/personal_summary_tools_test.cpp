// The personal summary tools over MCP against the service double: the
// catalog, the normalised input of every service tool, the local tools, and
// the person's choice around the five reviewed tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "identityformat/sign.h"
#include "native/choice/tool_runtime.h"
#include "native/personal/personal_summary_store.h"
#include "native/personal/personal_summary_tools.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"
#include "native/tool/tool_families.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;

Value json(std::string_view text) {
    return *protocol::Decode<Value>(text);
}
std::string encode(const Value& value) {
    return *protocol::Encode(value);
}

constexpr const char* kRoom = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
constexpr const char* kSummary = "3f2c1d4e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kContent =
    R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"9","complete":true},)"
    R"("fragments":[{"id":"0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9","kind":"personal-note","text":"note",)"
    R"("sourceRefs":[]}],"keyMessageRefs":[]})";

std::string put(std::string_view extra = "") {
    return std::string(R"({"versionId":"6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d","summaryId":")") + kSummary +
           R"(","roomId":")" + kRoom + R"(","baseRevision":0,"preferenceRevision":1,"content":)" + kContent +
           std::string(extra) + "}";
}

TEST(PersonalSummaryNormalize, FillsDefaultsAndRefusesWhatTheSchemaRefuses) {
    const struct {
        const char* tool;
        std::string input;
        std::string normalised;  // empty: refused
    } cases[] = {
        {"nimbra_personal_summary_list", "{}", R"({"limit":10})"},
        {"nimbra_personal_summary_list", R"({"limit":20})", R"({"limit":20})"},
        {"nimbra_personal_summary_list", R"({"limit":21})", ""},
        {"nimbra_personal_summary_list", R"({"limit":0})", ""},
        {"nimbra_personal_summary_list", R"({"after":"x"})", ""},
        {"nimbra_personal_summary_preferences", "{}", "{}"},
        {"nimbra_personal_summary_preferences", R"({"x":1})", ""},
        {"nimbra_personal_summary_preferences_save",
         R"({"expectedRevision":0,"endpoint":"https://service.test","enabled":true})",
         R"({"enabled":true,"endpoint":"https://service.test","expectedRevision":0,"includeExisting":true,"roomIds":null})"},
        {"nimbra_personal_summary_preferences_save",
         R"({"expectedRevision":9007199254740992,"endpoint":"https://service.test","enabled":true})", ""},
        {"nimbra_personal_summary_put", put(), encode(json(put(R"(,"resolveVersionIds":[])")))},
        {"nimbra_personal_summary_put", put(R"(,"extra":1)"), ""},
        {"nimbra_summary_sync_choice", R"({"enabled":false})",
         R"({"enabled":false,"includeExisting":true,"roomIds":null})"},
        {"nimbra_summary_sync_choice", R"({"enabled":true,"roomIds":[")" + std::string(kRoom) + R"("]})",
         R"({"enabled":true,"includeExisting":true,"roomIds":[")" + std::string(kRoom) + R"("]})"},
        {"nimbra_summary_local_save", R"({"roomId":")" + std::string(kRoom) + R"(","content":)" + kContent + "}",
         encode(json(R"({"roomId":")" + std::string(kRoom) + R"(","expectedLocalRevision":0,"content":)" + kContent +
                     "}"))},
        {"nimbra_summary_local_save",
         R"({"roomId":")" + std::string(kRoom) +
             R"(","content":{"generator":{"kind":"manual"},"coverage":{"fromSequence":"9","throughSequence":"1","complete":true},"fragments":[],"keyMessageRefs":[]}})",
         ""},
        {"nimbra_summary_sync_resolve",
         R"({"summaryId":")" + std::string(kSummary) + R"(","expectedLocalRevision":0,"content":)" + kContent + "}",
         ""},
        {"nimbra_summary_no_such_tool", "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        auto normalised = psNormalize(c.tool, json(c.input));
        if (c.normalised.empty()) {
            ASSERT_FALSE(normalised);
            EXPECT_EQ(normalised.error().code(), "invalid_personal_summary_request");
            EXPECT_EQ(normalised.error().status(), 400);
        } else {
            ASSERT_TRUE(normalised) << normalised.error().text();
            EXPECT_EQ(encode(*normalised), encode(json(c.normalised)));
        }
    }
}

TEST(PersonalSummaryReview, NamesOneEffectPerTool) {
    EXPECT_EQ(psReviewMessage("nimbra_summary_sync_choice"), "更新个人摘要的私有云同步选择。");
    EXPECT_EQ(psReviewMessage("nimbra_summary_sync_resolve"), "保存下列个人摘要的合并版本；已开启私有同步时排队上传。");
    EXPECT_EQ(psReviewMessage("nimbra_summary_cloud_delete"), "删除下列个人摘要的云端副本；本机摘要保留。");
    EXPECT_EQ(psReviewMessage("nimbra_personal_summary_delete"), "删除下列个人摘要的云端副本；本机摘要保留。");
    EXPECT_EQ(psReviewMessage("nimbra_personal_summary_preferences_save"), "更新下列笔记的云端保存设置。");
    EXPECT_EQ(psReviewMessage("nimbra_summary_local_save"), "");
}

// The family on an MCP server whose client answers every choice with
// answer_, and the double behind a real runtime.
class PersonalSummaryTools : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (ready()) start(true);
    }
    void start(bool seeded) {
        if (seeded) identity_ = double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        runtime_ = *NewRuntime(*NewStore(dir_.path(), config.endpoint), config,
                               ConnectionOptions{.HTTPClient = double_->client(10s)});
        tools_ = *newToolRuntime(*NewStore(dir_.path(), config.endpoint));
        server_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "test", .version = "1"});
        stop_ = registerPersonalSummaryTools(*server_, tools_, runtime_);
        client_ = std::make_unique<testing::TestClient>(*server_, "2025-06-18", R"({"elicitation":{"form":{}}})");
        client_->onRequest([this](const std::string&, const Value& params) {
            asked_.push_back(*params.findString("message"));
            if (whileAsked_) whileAsked_();
            Object answer{{"action", Value(answer_)}};
            if (answer_ == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", true}}));
            return Value(Object{{"result", Value(std::move(answer))}});
        });
    }
    void TearDown() override {
        client_.reset();
        if (stop_) stop_();
        if (runtime_) runtime_->Close();
    }

    Value call(const char* tool, const std::string& arguments) { return client_->call(tool, arguments.c_str()); }
    static std::string structured(const Value& result) { return encode(*result.find("structuredContent")); }
    static std::string refusal(const Value& result) {
        if (!result.find("isError")) return "";
        return *result.find("structuredContent")->findString("error");
    }
    std::vector<Value> sent() {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string().starts_with("/v2/personal-summaries/")) out.push_back(entry);
        return out;
    }
    static Value body(const Value& entry) {
        return json(*identityformat::DecodeBase64URL(entry.find("bodyBase64url")->string()));
    }
    // The upload level that lets summaries and notes leave the device.
    void allowSummaries() {
        const Context ctx = Context::background();
        auto saved = SetUploadPrivacyReviewed(ctx, runtime_->store(), UploadPrivacySelection{.level = "work-content"},
                                              *choiceScope(ctx, runtime_->store()));
        ASSERT_TRUE(saved) << saved.error().text();
    }
    bool recordWritten() {
        for (const auto& file : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (file.path().filename().string().find("personal-summary") != std::string::npos) return true;
        return false;
    }

    test::TempDir dir_;
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<toolRuntime> tools_;
    std::unique_ptr<mcp::Server> server_;
    stopFunction stop_;
    std::unique_ptr<testing::TestClient> client_;
    std::string answer_ = "accept";
    std::function<void()> whileAsked_;
    std::vector<std::string> asked_;
};

TEST_F(PersonalSummaryTools, ListsNineteenToolsInNameOrderWithTheEightReadsMarked) {
    std::vector<std::string> names;
    std::set<std::string> readOnly;
    int apostrophes = 0;
    const Value listed = client_->listTools();
    for (const Value& tool : listed.find("tools")->array()) {
        names.push_back(*tool.findString("name"));
        const Value* annotations = tool.find("annotations");
        ASSERT_EQ(annotations->object().size(), 1u) << names.back();
        if (annotations->find("readOnlyHint")->asBool()) readOnly.insert(names.back());
        if (tool.findString("description")->find("\u2019") != std::string::npos) ++apostrophes;
    }
    ASSERT_EQ(names.size(), 19u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(readOnly, (std::set<std::string>{"nimbra_personal_summary_get", "nimbra_personal_summary_list",
                                               "nimbra_personal_summary_preferences", "nimbra_personal_summary_receipt",
                                               "nimbra_personal_summary_sources", "nimbra_summary_local_get",
                                               "nimbra_summary_local_list", "nimbra_summary_local_status"}));
    EXPECT_EQ(apostrophes, 3);
}

TEST_F(PersonalSummaryTools, ServiceToolsSendTheNormalisedInputAndLeaveTheRecordAlone) {
    const struct {
        const char* tool;
        std::string arguments;
        std::string path;
        std::string body;
    } cases[] = {
        {"nimbra_personal_summary_preferences", "{}", "/v2/personal-summaries/preferences/read", "{}"},
        {"nimbra_personal_summary_list", "{}", "/v2/personal-summaries/list", R"({"limit":10})"},
        {"nimbra_personal_summary_put", put(), "/v2/personal-summaries/put", put(R"(,"resolveVersionIds":[])")},
        {"nimbra_personal_summary_get", R"({"summaryId":")" + std::string(kSummary) + R"("})",
         "/v2/personal-summaries/get", R"({"summaryId":")" + std::string(kSummary) + R"("})"},
    };
    allowSummaries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        double_->control("/control/log/clear", "{}");
        const Value answer = call(c.tool, c.arguments);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << structured(answer);
        EXPECT_EQ(*calls[0].findString("path"), c.path);
        EXPECT_EQ(encode(body(calls[0])), encode(json(c.body)));
    }
    double_->control("/control/log/clear", "{}");
    EXPECT_EQ(refusal(call("nimbra_personal_summary_list", R"({"limit":21})")), "invalid_personal_summary_request");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(asked_.empty());
    EXPECT_FALSE(recordWritten());
}

TEST_F(PersonalSummaryTools, EachReviewedToolNamesItsEffectAndADeclineRunsNothing) {
    answer_ = "decline";
    const std::string summary = R"({"summaryId":")" + std::string(kSummary) + R"("})";
    const struct {
        const char* tool;
        std::string arguments;
        const char* message;
    } cases[] = {
        {"nimbra_personal_summary_preferences_save",
         R"({"expectedRevision":0,"endpoint":")" + double_->endpoint() + R"(","enabled":true})",
         "更新下列笔记的云端保存设置。"},
        {"nimbra_personal_summary_delete", R"({"summaryId":")" + std::string(kSummary) + R"(","expectedRevision":2})",
         "删除下列个人摘要的云端副本；本机摘要保留。"},
        {"nimbra_summary_sync_choice", R"({"enabled":true})", "更新个人摘要的私有云同步选择。"},
        {"nimbra_summary_sync_resolve",
         R"({"summaryId":")" + std::string(kSummary) + R"(","expectedLocalRevision":1,"content":)" + kContent + "}",
         "保存下列个人摘要的合并版本；已开启私有同步时排队上传。"},
        {"nimbra_summary_cloud_delete", summary, "删除下列个人摘要的云端副本；本机摘要保留。"},
    };
    double_->control("/control/log/clear", "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        asked_.clear();
        Value declined = call(c.tool, c.arguments);
        EXPECT_EQ(structured(declined), R"({"sideEffect":false,"state":"declined"})");
        ASSERT_EQ(asked_.size(), 1u);
        EXPECT_TRUE(asked_[0].starts_with(c.message)) << asked_[0];
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(recordWritten());
}

TEST_F(PersonalSummaryTools, TheReviewObjectCarriesTheNormalisedInputAndTheBinding) {
    auto op = NativePersonalSummaries::of(*runtime_).begin(Context::background());
    ASSERT_TRUE(op) << op.error().text();
    const Value input =
        *psNormalize("nimbra_personal_summary_preferences_save",
                     json(R"({"expectedRevision":0,"endpoint":"https://service.test","enabled":true})"));
    const Value review = psReviewObject(op->lease, input);
    EXPECT_EQ(encode(review), encode(json(R"({"input":)" + encode(input) + R"(,"authorizationContext":{"subjectId":")" +
                                          identity_.subject + R"(","endpoint":")" + double_->endpoint() +
                                          R"(","bindingId":null,"generation":null}})")));
    EXPECT_NE(encode(review).find(R"("roomIds":null)"), std::string::npos);
    EXPECT_NE(encode(review).find(R"("includeExisting":true)"), std::string::npos);
}

TEST_F(PersonalSummaryTools, AnAcceptedPreferencesSaveSendsWhatWasShown) {
    const std::string arguments =
        R"({"expectedRevision":0,"endpoint":")" + double_->endpoint() + R"(","enabled":false})";
    double_->control("/control/log/clear", "{}");
    call("nimbra_personal_summary_preferences_save", arguments);
    ASSERT_EQ(asked_.size(), 1u);
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(*calls[0].findString("path"), "/v2/personal-summaries/preferences/save");
    EXPECT_EQ(encode(body(calls[0])),
              encode(*psNormalize("nimbra_personal_summary_preferences_save", json(arguments))));
}

TEST_F(PersonalSummaryTools, ABindingThatAppearsWhileThePersonDecidesIsRefused) {
    whileAsked_ = [this] { ASSERT_TRUE(runtime_->Restore(Context::background())); };
    double_->control("/control/log/clear", "{}");
    Value answer = call("nimbra_personal_summary_preferences_save",
                        R"({"expectedRevision":0,"endpoint":")" + double_->endpoint() + R"(","enabled":true})");
    EXPECT_EQ(refusal(answer), "summary_binding_changed");
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PersonalSummaryTools, ToolsFailAfterTheFamilyStopped) {
    stop_();
    EXPECT_EQ(refusal(call("nimbra_personal_summary_preferences", "{}")), "native_runtime_closed");
    EXPECT_EQ(refusal(call("nimbra_summary_local_list", "{}")), "native_runtime_closed");
}

TEST_F(PersonalSummaryTools, LocalToolsSaveReadListAndCount) {
    Value status = call("nimbra_summary_local_status", "{}");
    EXPECT_TRUE(status.find("structuredContent")->find("promptNeeded")->asBool()) << structured(status);
    Value saved =
        call("nimbra_summary_local_save", R"({"roomId":")" + std::string(kRoom) + R"(","content":)" + kContent + "}");
    ASSERT_FALSE(saved.find("isError")) << structured(saved);
    const Value& record = *saved.find("structuredContent");
    const std::string id = *record.findString("summaryId");
    EXPECT_EQ(encode(*record.find("localRevision")), "1");
    EXPECT_EQ(*record.findString("syncState"), "local");
    Value got = call("nimbra_summary_local_get", R"({"summaryId":")" + id + R"("})");
    EXPECT_EQ(*got.find("structuredContent")->findString("summaryId"), id) << structured(got);
    EXPECT_FALSE(got.find("structuredContent")->find("sharedToRoom")->asBool());
    Value listed = call("nimbra_summary_local_list", "{}");
    ASSERT_EQ(listed.find("structuredContent")->find("items")->array().size(), 1u) << structured(listed);
    status = call("nimbra_summary_local_status", "{}");
    EXPECT_EQ(encode(*status.find("structuredContent")->find("summaryCount")), "1");
    EXPECT_EQ(
        refusal(call("nimbra_summary_local_save", R"({"roomId":")" + std::string(kRoom) +
                                                      R"(","expectedLocalRevision":1,"content":)" + kContent + "}")),
        "local_summary_conflict");
    EXPECT_TRUE(sent().empty());
}

TEST_F(PersonalSummaryTools, ACloudCopyIsPulledAndDeletedAtTheRevisionTheServiceReported) {
    ASSERT_TRUE(runtime_->Restore(Context::background()));
    allowSummaries();
    // The service's choice and one cloud copy, through the service tools.
    Value saved = call("nimbra_personal_summary_preferences_save",
                       R"({"expectedRevision":0,"endpoint":")" + double_->endpoint() + R"(","enabled":true})");
    ASSERT_FALSE(saved.find("isError")) << structured(saved);
    ASSERT_FALSE(call("nimbra_personal_summary_put", put()).find("isError"));
    Value chosen = call("nimbra_summary_sync_choice", R"({"enabled":true})");
    ASSERT_FALSE(chosen.find("isError")) << structured(chosen);

    Value pulled = call("nimbra_summary_sync_pull", R"({"summaryId":")" + std::string(kSummary) + R"("})");
    ASSERT_FALSE(pulled.find("isError")) << structured(pulled);
    Value local = call("nimbra_summary_local_list", "{}");
    const Value& first = local.find("structuredContent")->find("items")->array()[0];
    EXPECT_EQ(encode(first),
              encode(json(R"({"summaryId":")" + std::string(kSummary) + R"(","roomId":")" + kRoom +
                          R"(","endpoint":")" + double_->endpoint() + R"(","updatedAt":)" +
                          encode(*first.find("updatedAt")) + R"(,"localRevision":1,"syncState":"synced"})")));

    double_->control("/control/log/clear", "{}");
    double_->fault("POST", "/v2/personal-summaries/delete",
                   R"("status":409,"json":{"error":"summary_revision_conflict"},"times":1)");
    const std::string summary = R"({"summaryId":")" + std::string(kSummary) + R"("})";
    EXPECT_EQ(refusal(call("nimbra_summary_cloud_delete", summary)), "summary_revision_conflict");
    local = call("nimbra_summary_local_list", "{}");
    EXPECT_EQ(*local.find("structuredContent")->find("items")->array()[0].findString("syncState"), "synced");

    double_->control("/control/log/clear", "{}");
    Value deleted = call("nimbra_summary_cloud_delete", summary);
    ASSERT_FALSE(deleted.find("isError")) << structured(deleted);
    EXPECT_EQ(structured(deleted),
              R"({"revision":2,"state":"deleted","summaryId":")" + std::string(kSummary) + R"("})");
    auto calls = sent();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(*calls[0].findString("path"), "/v2/personal-summaries/get");
    EXPECT_EQ(*calls[1].findString("path"), "/v2/personal-summaries/delete");
    EXPECT_EQ(encode(body(calls[1])), R"({"expectedRevision":1,"summaryId":")" + std::string(kSummary) + R"("})");
    local = call("nimbra_summary_local_list", "{}");
    EXPECT_EQ(*local.find("structuredContent")->find("items")->array()[0].findString("syncState"), "cloud-deleted");

    // A deleted copy has no current content: pulling it changes nothing.
    Value again = call("nimbra_summary_sync_pull", summary);
    ASSERT_FALSE(again.find("isError")) << structured(again);
    EXPECT_EQ(*again.find("structuredContent")->find("current")->findString("state"), "deleted");
    local = call("nimbra_summary_local_list", "{}");
    EXPECT_EQ(*local.find("structuredContent")->find("items")->array()[0].findString("syncState"), "cloud-deleted");
}

TEST_F(PersonalSummaryTools, PullTakesNothingFromABrokenViewOrUncheckedSources) {
    ASSERT_TRUE(runtime_->Restore(Context::background()));
    allowSummaries();
    ASSERT_FALSE(call("nimbra_personal_summary_preferences_save",
                      R"({"expectedRevision":0,"endpoint":")" + double_->endpoint() + R"(","enabled":true})")
                     .find("isError"));
    const std::string message = "7c2c1d4e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
    std::string cited = put();
    const std::string note = R"("kind":"personal-note","text":"note","sourceRefs":[])";
    cited.replace(cited.find(note), note.size(),
                  R"("kind":"derived","text":"note","sourceRefs":[{"messageId":")" + message + R"(","revision":1}])");
    Value stored = call("nimbra_personal_summary_put", cited);
    ASSERT_FALSE(stored.find("isError")) << structured(stored);
    const std::string summary = R"({"summaryId":")" + std::string(kSummary) + R"("})";

    double_->fault("POST", "/v2/personal-summaries/get", R"("remove":["sharedToRoom"],"times":1)");
    EXPECT_EQ(refusal(call("nimbra_summary_sync_pull", summary)), "summary_cloud_response_mismatch");

    double_->control("/control/state", R"({"personalSummaries":{"sources":{")" + message +
                                           R"(:1":{"available":true,"temporarilyUnavailable":true}}}})");
    Value pulled = call("nimbra_summary_sync_pull", summary);
    ASSERT_FALSE(pulled.find("isError")) << structured(pulled);
    EXPECT_TRUE(pulled.find("structuredContent")->find("current")->find("sourcesTemporarilyUnavailable")->asBool());
    EXPECT_TRUE(call("nimbra_summary_local_list", "{}").find("structuredContent")->find("items")->array().empty());
}

TEST_F(PersonalSummaryTools, BindingRefreshSendsADeclinedChoiceMadeBeforeAnyBinding) {
    // Declined while no binding existed: no endpoint.
    answer_ = "accept";
    ASSERT_FALSE(call("nimbra_summary_sync_choice", R"({"enabled":false})").find("isError"));
    {
        auto op = NativePersonalSummaries::of(*runtime_).begin(Context::background());
        ASSERT_TRUE(op);
        auto cleared = op->lease.update(op->context(), [](Value& state) -> Result<void> {
            state.find("preference")->object().insert_or_assign("endpoint", Value());
            return {};
        });
        ASSERT_TRUE(cleared) << cleared.error().text();
    }
    ASSERT_TRUE(runtime_->Restore(Context::background()));
    double_->control("/control/log/clear", "{}");
    Value refreshed = call("nimbra_summary_binding_refresh", "{}");
    ASSERT_FALSE(refreshed.find("isError")) << structured(refreshed);
    std::vector<Value> saves;
    for (const Value& entry : sent())
        if (*entry.findString("path") == "/v2/personal-summaries/preferences/save") saves.push_back(body(entry));
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_FALSE(saves[0].find("enabled")->asBool());
    EXPECT_EQ(*saves[0].findString("endpoint"), double_->endpoint());
    Value status = call("nimbra_summary_local_status", "{}");
    EXPECT_EQ(*status.find("structuredContent")->find("preference")->findString("state"), "declined");
}

class PersonalSummaryWithoutIdentity : public PersonalSummaryTools {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (ready()) start(false);
    }
};

TEST_F(PersonalSummaryWithoutIdentity, CloudDeleteFailsBeforeThePersonIsAsked) {
    Value answer = call("nimbra_summary_cloud_delete", R"({"summaryId":")" + std::string(kSummary) + R"("})");
    EXPECT_EQ(refusal(answer), "native_identity_required");
    EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace nimbra::native
