// The review texts and the combined settings save against the service double:
// golden texts of the six reviewed writes, the label fallbacks, the scope
// checks, and the save's journal, its steps, its refusals and its repeat.
#include "native/uploadtools/upload_review.h"
#include "native/privatesync/private_sync.h"

#include <gtest/gtest.h>

#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/archive/archive_test_support.h"
#include "native/history/history_capture.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_double_fixture.h"
#include "native/sync/sync_work_store.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"
#include "native/upload/local_settings.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

using test::kAccount;
constexpr const char* kChoice = "7d444840-9dc0-41d3-9a0c-0305e82c3301";
constexpr const char* kUnknownArchive = "0b6c1a52-2f4e-4c4e-9d1a-000000000009";

class UploadReview : public test::SyncDoubleFixture {
protected:
    void SetUp() override {
        SyncDoubleFixture::SetUp();
        if (stopped()) return;
        accounts(std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":")" + double_->endpoint() +
                 R"(","displayName":"Own","uid":"own-1"}])");
    }
    void TearDown() override {
        testhooks::beforeLocalSettingsStep = nullptr;
        SyncDoubleFixture::TearDown();
    }

    std::string observe(const std::string& session, const std::string& excerpt) {
        return observeWork(session, "src-" + session, excerpt);
    }
    // Captures sessions on codex locally; their archived ids in input order.
    std::vector<std::string> capture(const std::vector<std::string>& sessions) {
        ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{}};
        for (const auto& s : sessions) input.sessions->push_back({"codex", s});
        auto done = configureArchive(ctx_, store_, std::nullopt, input);
        EXPECT_TRUE(done) << done.error().text();
        std::vector<std::string> ids;
        for (const auto& s : sessions) {
            auto found = ArchiveFindSession(ctx_, store_, ArchiveQuery{.host = "codex", .sessionId = s});
            ids.push_back(found && found->isAnyObject() ? *found->findString("archiveSessionId") : "");
        }
        return ids;
    }
    Result<std::string> review(std::string_view tool, const std::string& input,
                               const std::optional<Value>& status = std::nullopt,
                               const std::optional<ChoiceScope>& expected = std::nullopt) {
        return uploadReviewMessage(ctx_, *runtime_, tool, *protocol::Parse(input), status, expected);
    }
    std::string text(std::string_view tool, const std::string& input,
                     const std::optional<Value>& status = std::nullopt) {
        auto got = review(tool, input, status);
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : "";
    }
    std::string settingsInput(const std::string& mode, const std::string& sessions, const std::string& level,
                              const std::string& extra = "") {
        return std::string(R"({"choiceId":")") + kChoice + R"(","level":")" + level + R"(","conversationMode":")" +
               mode + R"(","sessions":)" + sessions + R"(,"autoCleanAfterDays":null)" + extra + "}";
    }
    Result<Value> save(const std::string& input) {
        auto decoded = protocol::Decode<NativeLocalSettingsInput>(input);
        if (!decoded) return std::unexpected(decoded.error());
        return SaveLocalSettingsReviewed(*runtime_, ctx_, *decoded, scope());
    }
    UploadPrivacySettings privacy() { return ReadUploadPrivacy(ctx_, store_, std::nullopt)->settings; }
    Value archiveChoice() { return *ArchiveUpload(*runtime_).Settings(ctx_)->find("choice"); }
    Value record(const std::string& choiceId) {
        Value out;
        auto done = store_.With(ctx_, Access::Read, [&](const std::string& directory) -> Result<void> {
            TRY(readJSON(connectionRecordPath(directory,
                                              "local-settings:" + double_->endpoint() + ":" + owner_ + ":" + choiceId),
                         out));
            return {};
        });
        EXPECT_TRUE(done);
        return out;
    }
    int64_t accountCalls() const {
        int64_t n = 0;
        for (const Value log = double_->log(); const Value& entry : log.array())
            if (const std::string* path = entry.findString("path"); path && *path == "/v2/account-archives/accounts")
                ++n;
        return n;
    }
};

TEST_F(UploadReview, texts_of_the_six_writes_are_exact) {
    const std::string work = observe("s1", "first step");
    const std::vector<std::string> ids = capture({"s1", "s2"});
    const Value workView = *WorkGet(ctx_, store_, WorkQuery{.workId = work, .limit = 1})->find("work");
    const std::string title = *workView.findString("title");
    const std::string updated = *workView.findString("updatedAt");
    const Value described = *ArchiveDescribe(ctx_, store_, ArchiveQuery{.archiveSessionId = ids[0]});
    const std::string archiveAt = *described.findString("updatedAt");

    EXPECT_EQ(text("nimbra_work_sync_choice", std::string(R"({"choiceId":"c","enabled":true,"targetAccountId":")") +
                                                  kAccount + R"(","workIds":[")" + work +
                                                  R"(","w-missing"],"includeExisting":true,"includeFutureWork":true,)"
                                                  R"("restoreWorkIds":["w-missing"]})"),
              "目标账户：Own（own-1）\n\n履历保存到账户：开启\n\n所选工作：\n• " + title + " · codex · " + updated +
                  " · 工作标识：" + work +
                  "\n• 第 2 项工作（当前无法读取标题） · 工作标识：w-missing\n\n"
                  "包含所选工作的已有记录。\n\n也包括之后产生的工作。\n\n重新保存此前删除的云端工作：\n"
                  "• 第 1 项工作（当前无法读取标题） · 工作标识：w-missing\n\n只保存到上述本人账户；不改变公开查询。");

    EXPECT_EQ(
        text("nimbra_archive_sync_choice", std::string(R"({"choiceId":"c","enabled":false,"archiveSessionIds":[")") +
                                               ids[0] + R"(",")" + kUnknownArchive + R"("]})"),
        "目标账户：未选择\n\n原会话保存到账户：关闭\n\n所选原会话：\n• " + title + " · codex · 0 条消息 · " +
            archiveAt + " · 原件标识：" + ids[0] + "\n• 第 2 份原会话（当前无法读取摘要） · 原件标识：" +
            kUnknownArchive + "\n\n只保存明确选中的原会话到上述本人账户；不改变公开查询。");

    EXPECT_EQ(
        text("nimbra_local_settings_save",
             std::string(R"({"choiceId":")") + kChoice +
                 R"(","level":"conversation-archive","conversationMode":"cloud","sessions":[)"
                 R"({"host":"codex","sessionId":"s1"},{"host":"codex","sessionId":"s9"}],)"
                 R"("autoCleanAfterDays":30,"restoreArchiveSessionIds":[")" +
                 kUnknownArchive + R"("]})"),
        "允许上传的类型：原会话：可另选允许上传的完整会话\n\n目标账户：未选择\n\n原会话保存：保存在本机与所选本人账户"
        "\n\n所选会话：\n• " +
            title +
            " · codex · 会话标识：s1\n• 第 2 项会话（codex） · 会话标识：s9\n\n"
            "自动清理：超过 30 天的本机捕获原件；保存时会执行到期清理。\n\n"
            "重新保存此前删除的云端原会话：\n• 第 1 份原会话（当前无法读取摘要） · 原件标识：" +
            kUnknownArchive + "\n\n宿主自己的原会话不因这项选择被删除。");

    EXPECT_EQ(text("nimbra_local_settings_save", settingsInput("local", "[]", "local-only")),
              "允许上传的类型：仅本机，不允许上传\n\n原会话保存：仅保存在本机\n\n没有选定原会话。\n\n"
              "自动清理：不启用。\n\n宿主自己的原会话不因这项选择被删除。");

    EXPECT_EQ(text("nimbra_local_upload_privacy_set", R"({"level":"work-content"})"),
              "允许上传的类型：工作内容：可上传所选工作的正文及概况\n\n完整会话：不允许上传\n\n"
              "这里只保存允许上传的类型和范围，不启动上传；不改变公开查询。");
    EXPECT_EQ(
        text("nimbra_local_upload_privacy_set",
             R"({"level":"conversation-archive","includeFullConversations":true,"sessionIds":[")" + ids[1] + R"("]})"),
        "允许上传的类型：原会话：可另选允许上传的完整会话\n\n完整会话：仅允许上传以下所选会话\n\n所选会话：\n"
        "• codex · 0 条消息 · " +
            *ArchiveDescribe(ctx_, store_, ArchiveQuery{.archiveSessionId = ids[1]})->findString("updatedAt") +
            " · 原件标识：" + ids[1] + "\n\n这里只保存允许上传的类型和范围，不启动上传；不改变公开查询。");

    EXPECT_EQ(
        text("nimbra_work_cloud_delete", std::string(R"({"targetAccountId":")") + kAccount + R"(","workId":"w-gone"})",
             *protocol::Parse(R"({"state":"stored"})")),
        "目标账户：Own（own-1）\n\n删除这份云端工作：\n• 第 1 项工作（当前无法读取标题） · 工作标识：w-gone\n\n"
        "本机工作和宿主原件保留；删除后该来源不会自动重新上传。\n\n当前云端状态：已保存");

    EXPECT_EQ(text("nimbra_archive_cloud_delete",
                   std::string(R"({"targetAccountId":")") + kAccount + R"(","id":")" + kUnknownArchive + R"("})",
                   *protocol::Parse(R"({"state":"pending","archive":{"title":"Old chat","updatedAt":"2026-01-02"}})")),
              std::string("目标账户：Own（own-1）\n\n删除这份云端原会话：Old chat · 原件标识：") + kUnknownArchive +
                  "\n\n云端副本更新时间：2026-01-02\n\n本机和宿主原件保留；删除后该来源不会自动重新上传。\n\n"
                  "当前云端状态：暂不可确定");
    EXPECT_EQ(text("nimbra_archive_cloud_delete", std::string(R"({"id":")") + kUnknownArchive + R"("})"),
              std::string("删除这份云端原会话：所选云端原会话（当前未取得名称） · 原件标识：") + kUnknownArchive +
                  "\n\n本机和宿主原件保留；删除后该来源不会自动重新上传。");
}

TEST_F(UploadReview, account_labels_fall_back_and_lists_with_other_members_count_as_empty) {
    const std::string choice = std::string(R"({"enabled":true,"targetAccountId":")") + kAccount +
                               R"(","workIds":["w1",2],"includeExisting":"yes"})";
    const std::string tail =
        "\n\n履历保存到账户：开启\n\n没有选定现有工作。\n\n不选择已有记录。\n\n只保存到上述本人账户；不改变公开查询。";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":")" + double_->endpoint() +
             R"(","displayName":"Own"}])",
         std::string("Own（账户标识：") + kAccount + "）"},
        {std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":")" + double_->endpoint() +
             R"(","uid":"own-1"}])",
         "own-1"},
        {std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":"https://other.test","displayName":"X"}])",
         std::string("账户标识：") + kAccount},
        {"[]", std::string("账户标识：") + kAccount},
    };
    for (const auto& [list, label] : cases) {
        accounts(list);
        EXPECT_EQ(text("nimbra_work_sync_choice", choice), "目标账户：" + label + tail) << list;
    }
    double_->fault("POST", "/v2/account-archives/accounts", R"("status":503,"json":{"error":"busy"},"times":1)");
    EXPECT_EQ(text("nimbra_work_sync_choice", choice), std::string("目标账户：账户标识：") + kAccount + tail);
}

TEST_F(UploadReview, refusals_come_before_the_person_is_asked) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"nimbra_local_upload_privacy_set", R"({"level":"conversation-archive","includeFullConversations":true})",
         "upload_privacy_session_scope_required"},
        {"nimbra_local_upload_privacy_set", R"({"level":"work-content","includeFullConversations":true})",
         "upload_privacy_conversation_level_required"},
        {"nimbra_local_upload_privacy_set", R"({"level":"everything"})", "upload_privacy_level_invalid"},
        {"nimbra_work_sync_choice", R"({"nimbraId":"someone-else","workIds":[]})", "local_identity_changed"},
    };
    for (const auto& [tool, input, code] : cases) {
        auto got = review(tool, input);
        ASSERT_FALSE(got) << input;
        EXPECT_EQ(got.error().code(), code) << input;
        EXPECT_EQ(got.error().status(), 409);
    }
    EXPECT_TRUE(review("nimbra_work_sync_choice", R"({"nimbraId":"","workIds":[]})"));

    ChoiceScope moved = scope();
    moved.Revision += 1;
    auto changed = review("nimbra_work_sync_choice", R"({"workIds":[]})", std::nullopt, moved);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "native_connection_selection_changed");

    double_->control("/control/log/clear", "{}");
    auto other = review("nimbra_local_work_delete", R"({"workId":"w1","targetAccountId":"x"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "");
    EXPECT_FALSE(uploadReviewHandled("nimbra_local_work_delete"));
    EXPECT_EQ(accountCalls(), 0);
}

TEST_F(UploadReview, cloud_settings_select_exactly_the_chosen_sessions_and_a_repeat_writes_nothing) {
    const std::vector<std::string> others = capture({"s0"});
    observe("s1", "one");
    const std::string input = settingsInput(
        "cloud",
        R"([{"host":"codex","sessionId":"s1"},{"host":"codex","sessionId":"s2"},{"host":"codex","sessionId":"s1"}])",
        "conversation-archive", std::string(R"(,"targetAccountId":")") + kAccount + "\"");
    auto done = save(input);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*protocol::Encode(*done), R"({"saved":true})");

    auto s1 = ArchiveFindSession(ctx_, store_, ArchiveQuery{.host = "codex", .sessionId = "s1"});
    auto s2 = ArchiveFindSession(ctx_, store_, ArchiveQuery{.host = "codex", .sessionId = "s2"});
    std::set<std::string> chosen{*s1->findString("archiveSessionId"), *s2->findString("archiveSessionId")};
    EXPECT_FALSE(chosen.contains(others[0]));
    const UploadPrivacySettings settings = privacy();
    EXPECT_EQ(settings.level, "conversation-archive");
    EXPECT_TRUE(settings.includeFullConversations);
    EXPECT_EQ(std::set<std::string>(settings.sessionIds.begin(), settings.sessionIds.end()), chosen);
    EXPECT_EQ(settings.sessionIds.size(), 2u);
    const Value choice = archiveChoice();
    EXPECT_EQ(*choice.find("enabled"), Value(true));
    EXPECT_EQ(*choice.findString("targetAccountId"), kAccount);
    std::set<std::string> selected;
    for (const Value& id : choice.find("archiveSessionIds")->array()) selected.insert(id.string());
    EXPECT_EQ(selected, chosen);
    EXPECT_EQ(*protocol::Encode(*record(kChoice).find("completed")), "true");

    double_->control("/control/log/clear", "{}");
    const int64_t revision = privacy().revision;
    auto again = save(input);
    ASSERT_TRUE(again);
    EXPECT_EQ(*protocol::Encode(*again), R"({"saved":true})");
    EXPECT_EQ(accountCalls(), 0);
    EXPECT_EQ(privacy().revision, revision);

    auto otherLevel = save(settingsInput("off", "[]", "work-content"));
    ASSERT_FALSE(otherLevel);
    EXPECT_EQ(otherLevel.error().code(), "local_settings_original_choice_changed");
}

TEST_F(UploadReview, settings_refusals_write_nothing) {
    capture({"s1"});
    // Another endpoint's account is not a target: refused before any write.
    accounts(std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":"https://other.test"}])");
    auto refused = save(settingsInput("cloud", R"([{"host":"codex","sessionId":"s1"}])", "conversation-archive",
                                      std::string(R"(,"targetAccountId":")") + kAccount + "\""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "account_target_unavailable");
    EXPECT_TRUE(record(kChoice).isNull());
    EXPECT_EQ(privacy().level, "local-only");

    const std::vector<std::string> invalid = {
        settingsInput("local", "[]", "local-only"),
        settingsInput("cloud", R"([{"host":"codex","sessionId":"s1"}])", "work-content",
                      std::string(R"(,"targetAccountId":")") + kAccount + "\""),
        settingsInput("cloud", R"([{"host":"codex","sessionId":"s1"}])", "conversation-archive"),
        settingsInput("off", "[]", "local-only", R"(,"restoreArchiveSessionIds":["{x}"])"),
    };
    for (const std::string& input : invalid) {
        auto got = save(input);
        ASSERT_FALSE(got) << input;
        EXPECT_EQ(got.error().code(), "local_settings_invalid") << input;
        EXPECT_EQ(got.error().status(), 409);
    }
    auto named = save(settingsInput("off", "[]", "local-only", R"(,"nimbraId":"someone-else")"));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().code(), "local_identity_changed");
}

TEST_F(UploadReview, a_narrowing_save_that_fails_part_way_keeps_the_wider_state_and_its_repeat_completes) {
    ASSERT_TRUE(save(settingsInput("cloud", R"([{"host":"codex","sessionId":"s1"}])", "conversation-archive",
                                   std::string(R"(,"targetAccountId":")") + kAccount + "\"")));
    const std::string narrowChoice = "7d444840-9dc0-41d3-9a0c-0305e82c3302";
    std::string narrow = settingsInput("off", "[]", "work-content");
    narrow.replace(narrow.find(kChoice), 36, narrowChoice);

    testhooks::beforeLocalSettingsStep = [](int step) -> Result<void> {
        if (step == 2) return fail("local_upload_privacy_file_invalid", 409);
        return {};
    };
    auto failed = save(narrow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "local_upload_privacy_file_invalid");
    // The capture step ran; the upload level and archive sync stay as wide as before.
    const Value capture = *protocol::Decoded(*ArchiveSettings(ctx_, store_));
    EXPECT_EQ(*capture.find("settings")->find("enabled"), Value(false));
    EXPECT_EQ(privacy().level, "conversation-archive");
    EXPECT_EQ(*archiveChoice().find("enabled"), Value(true));
    EXPECT_EQ(*protocol::Encode(*record(narrowChoice).find("completed")), "false");

    testhooks::beforeLocalSettingsStep = nullptr;
    auto repeated = save(narrow);
    ASSERT_TRUE(repeated) << repeated.error().text();
    EXPECT_EQ(privacy().level, "work-content");
    EXPECT_FALSE(privacy().includeFullConversations);
    EXPECT_EQ(*archiveChoice().find("enabled"), Value(false));
    EXPECT_EQ(*protocol::Encode(*record(narrowChoice).find("completed")), "true");
    EXPECT_TRUE(
        protocol::JSONEqual(*record(narrowChoice).find("input"),
                            *protocol::Parse(std::string(R"({"choiceId":")") + narrowChoice +
                                             R"(","level":"work-content","conversationMode":"off","sessions":[],)"
                                             R"("autoCleanAfterDays":null,"restoreArchiveSessionIds":[]})")));
}

TEST_F(UploadReview, a_combined_save_wakes_an_armed_scheduler_once) {
    struct Counting final : SyncTimerSource {
        int armed = 0;
        struct None final : SyncTimer {
            void Stop() override {}
        };
        std::unique_ptr<SyncTimer> After(std::chrono::milliseconds, std::function<void()>) override {
            ++armed;
            return std::make_unique<None>();
        }
    };
    auto timers = std::make_shared<Counting>();
    PrivateSync::of(*runtime_).setTimers(timers);
    PrivateSync::of(*runtime_).Resume(std::chrono::minutes(5));
    ASSERT_EQ(timers->armed, 1);
    ASSERT_TRUE(save(settingsInput("cloud", R"([{"host":"codex","sessionId":"s1"}])", "conversation-archive",
                                   std::string(R"(,"targetAccountId":")") + kAccount + "\"")));
    EXPECT_EQ(timers->armed, 2);
}

// The tools through a real MCP session whose person accepts or declines.
class UploadTools : public UploadReview {
protected:
    void SetUp() override {
        UploadReview::SetUp();
        if (IsSkipped()) return;
        server_ = std::move(*NewRuntimeToolServer(store_, runtime_, {}));
        client_ = std::make_unique<native::testing::TestClient>(server_->server(), "2025-06-18",
                                                                R"({"elicitation":{"form":{}}})");
        client_->onRequest([this](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            ++asked_;
            const std::string* message = params.findString("message");
            shown_ = message ? *message : "";
            if (beforeAnswer_) beforeAnswer_();
            return Value(protocol::Object{
                {"result", Value(protocol::Object{{"action", answer_},
                                                  {"content", Value(protocol::Object{{"confirm", true}})}})}});
        });
    }
    void TearDown() override {
        client_.reset();
        if (server_) server_->Close();
        UploadReview::TearDown();
    }
    Value call(const std::string& tool, const std::string& args) {
        return *protocol::Decoded(client_->call(tool, args.c_str()));
    }
    std::string structured(const std::string& tool, const std::string& args) {
        Value result = call(tool, args);
        const Value* content = result.find("structuredContent");
        return content ? *protocol::Encode(*content) : *protocol::Encode(result);
    }
    std::string workChoice(bool enabled = true) const {
        return std::string(R"({"choiceId":")") + kChoice + R"(","enabled":)" + (enabled ? "true" : "false") +
               R"(,"targetAccountId":")" + kAccount + R"(","workIds":[],"includeFutureWork":true})";
    }
    int64_t sentTo(std::string_view path) const {
        int64_t n = 0;
        for (const Value log = double_->log(); const Value& entry : log.array())
            if (const std::string* p = entry.findString("path"); p && *p == path) ++n;
        return n;
    }

    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
    int asked_ = 0;
    std::string shown_;
    std::string answer_ = "accept";
    std::function<void()> beforeAnswer_;
};

TEST_F(UploadTools, a_decline_runs_nothing_and_an_accepted_choice_shows_its_exact_text) {
    ASSERT_TRUE(SetUploadPrivacyReviewed(ctx_, store_, UploadPrivacySelection{.level = "work-content"}, scope()));
    answer_ = "decline";
    double_->control("/control/log/clear", "{}");
    EXPECT_EQ(structured("nimbra_work_sync_choice", workChoice()), R"({"sideEffect":false,"state":"declined"})");
    EXPECT_EQ(asked_, 1);
    EXPECT_NE(shown_.find("履历保存到账户：开启\n\n没有选定现有工作。"), std::string::npos) << shown_;
    EXPECT_EQ(*WorkUpload(*runtime_).Settings(ctx_)->find("choice")->find("enabled"), Value(false));
    // Only the account label was read for the text; nothing was written.
    EXPECT_EQ(sentTo("/v2/account-archives/accounts"), 1);

    answer_ = "accept";
    Value accepted = call("nimbra_work_sync_choice", workChoice());
    EXPECT_FALSE(accepted.find("isError")) << *protocol::Encode(accepted);
    EXPECT_EQ(*WorkUpload(*runtime_).Settings(ctx_)->find("choice")->find("enabled"), Value(true));
}

TEST_F(UploadTools, a_scope_changed_before_acceptance_writes_nothing) {
    ASSERT_TRUE(SetUploadPrivacyReviewed(ctx_, store_, UploadPrivacySelection{.level = "work-content"}, scope()));
    beforeAnswer_ = [this] { ASSERT_TRUE(runtime_->Disconnect(ctx_)); };
    Value result = call("nimbra_work_sync_choice", workChoice());
    EXPECT_EQ(asked_, 1);
    ASSERT_TRUE(result.find("isError") && result.find("isError")->asBool()) << *protocol::Encode(result);
    const std::string code = *result.find("structuredContent")->findString("error");
    EXPECT_TRUE(code == "native_connection_selection_changed" || code == "native_choice_binding_changed") << code;
    EXPECT_EQ(*WorkUpload(*runtime_).Settings(ctx_)->find("choice")->find("enabled"), Value(false));
}

TEST_F(UploadTools, a_failing_status_read_before_a_delete_shows_nothing) {
    double_->fault("POST", "/v2/account-work/status", R"("status":409,"json":{"error":"work_sync_busy"},"times":1)");
    EXPECT_EQ(structured("nimbra_work_cloud_delete",
                         std::string(R"({"targetAccountId":")") + kAccount + R"(","workId":"w1"})"),
              R"({"error":"work_sync_busy"})");
    EXPECT_EQ(asked_, 0);
}

TEST_F(UploadTools, schemas_refuse_with_the_tool_code_and_list_limits_are_not_filled_in) {
    const std::string nil = "00000000-0000-0000-0000-000000000000";
    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"nimbra_archive_cloud_export",
         std::string(R"({"targetAccountId":")") + kAccount + R"(","id":")" + kAccount +
             R"(","sequence":9007199254740992})",
         "archive_sync_input_invalid"},
        {"nimbra_local_settings_save",
         std::string(R"({"choiceId":")") + kChoice +
             R"(","level":"local-only","conversationMode":"off","sessions":[]})",
         "local_settings_invalid"},
        {"nimbra_work_sync_choice",
         R"({"choiceId":"7d444840-9dc0-01d3-9a0c-0305e82c3301","enabled":true,"workIds":[]})",
         "work_sync_input_invalid"},
        {"nimbra_archive_sync_choice",
         R"({"choiceId":"7d444840-9dc0-41d3-ca0c-0305e82c3301","enabled":true,"archiveSessionIds":[]})",
         "archive_sync_input_invalid"},
        {"nimbra_work_cloud_list", std::string(R"({"targetAccountId":")") + kAccount + R"(","limit":51})",
         "work_sync_input_invalid"},
        {"nimbra_local_upload_privacy_set", R"({"level":"all"})", "local_upload_privacy_input_invalid"},
    };
    for (const auto& [tool, args, code] : refused)
        EXPECT_EQ(structured(tool, args), R"({"error":")" + code + R"("})") << tool << " " << args;
    EXPECT_EQ(asked_, 0);

    answer_ = "decline";
    EXPECT_EQ(
        structured("nimbra_local_settings_save", R"({"choiceId":")" + nil +
                                                     R"(","level":"local-only","conversationMode":"off","sessions":[],)"
                                                     R"("autoCleanAfterDays":null})"),
        R"({"sideEffect":false,"state":"declined"})");

    double_->control("/control/log/clear", "{}");
    call("nimbra_work_cloud_list", std::string(R"({"targetAccountId":")") + kAccount + R"("})");
    call("nimbra_archive_cloud_list", std::string(R"({"targetAccountId":")") + kAccount + R"("})");
    int lists = 0;
    for (const Value log = double_->log(); const Value& entry : log.array()) {
        const std::string path = *entry.findString("path");
        Value body = *protocol::Parse(*entry.findString("body"));
        if (path == "/v2/account-work/list") {
            EXPECT_EQ(*protocol::Encode(*body.find("limit")), "20");
            ++lists;
        }
        if (path == "/v2/account-archives/list") {
            EXPECT_EQ(body.find("limit"), nullptr);
            ++lists;
        }
    }
    EXPECT_EQ(lists, 2);
}

}  // namespace
}  // namespace nimbra::native
