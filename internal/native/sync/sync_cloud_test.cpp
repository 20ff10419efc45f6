// The calls on owned cloud copies against the service double over TLS: the
// request bodies and limits, and the journalled deletion of archive and work
// copies across lost answers, failed clean-ups and two deletes at once.
#include "native/sync/sync_double_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;
using test::kAccount;
using test::kOtherAccount;

class ArchiveCloud : public test::ArchiveDoubleFixture {};

TEST_F(ArchiveCloud, ArchiveCopiesAreListedReadExportedAndCleanedUp) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    clearLog();
    const auto call = [&](std::string_view kind, std::string_view action, UploadCloudQuery query) {
        return uploadCloudCall(ctx_, *runtime_, kind, action, std::nullopt, query);
    };
    const UploadCloudQuery archive{.TargetAccountID = kAccount};
    auto listed = call("archive", "list", archive);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->find("items")->array().size(), 1u);
    ASSERT_TRUE(call("work", "list", {.TargetAccountID = kAccount}));
    auto exported = call("archive", "export", {.TargetAccountID = kAccount, .ID = job});
    ASSERT_TRUE(exported) << exported.error().text();
    EXPECT_EQ(*exported->findString("content"), *archivesState().find("archives")->find(job)->findString("joined"));
    ASSERT_TRUE(call("archive", "cleanup", {.TargetAccountID = kAccount, .ID = "not checked"}));
    EXPECT_EQ(bodies("/v2/account-archives/list"), std::vector<std::string>{"{}"});
    EXPECT_EQ(bodies("/v2/account-work/list"), std::vector<std::string>{R"({"limit":20})"});
    EXPECT_EQ(bodies("/v2/account-archives/export"),
              std::vector<std::string>{R"({"id":")" + job + R"(","sequence":0})"});
    EXPECT_EQ(bodies("/v2/account-archives/cleanup"), std::vector<std::string>{"{}"});

    EXPECT_EQ(test::code(call("work", "list", {.TargetAccountID = kAccount, .Limit = 51})), "work_sync_input_invalid");
    EXPECT_EQ(test::code(call("archive", "list", {.TargetAccountID = kAccount, .Limit = 101})),
              "archive_sync_input_invalid");
    EXPECT_EQ(test::code(call("archive", "get", {.TargetAccountID = kAccount, .ID = "x"})),
              "archive_sync_input_invalid");
    EXPECT_EQ(test::code(call("archive", "export", {.TargetAccountID = kAccount, .ID = job, .Sequence = -1})),
              "archive_sync_input_invalid");
    EXPECT_EQ(test::code(call("work", "get", {.TargetAccountID = kAccount})), "work_sync_input_invalid");
}

TEST_F(ArchiveCloud, ALostArchiveDeleteIsSettledFromTheStatusAndAFailedCleanUpFinishedLater) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    const UploadCloudQuery query{.TargetAccountID = kAccount, .ID = job};

    fault("/v2/account-archives/delete", R"("apply":true,"drop":true)");
    const Value lost = *engine().DeleteCloudReviewed(ctx_, scope(), query);
    EXPECT_EQ(*lost.findString("state"), "unknown");
    EXPECT_EQ(*lost.find("reconciliationRequired"), Value(true));
    EXPECT_EQ(*test::deletionRecord(store_, owner_, job).findString("state"), "unknown");

    // The clean-up fails once: the record stays confirmed with its clean-up pending.
    test::sqliteRows(dbPath(), "ALTER TABLE sync_chunks RENAME TO held");
    clearLog();
    EXPECT_FALSE(engine().DeleteCloudReviewed(ctx_, scope(), query));
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(*test::deletionRecord(store_, owner_, job).find("cleanupPending"), Value(true));

    // The next pass settles it without a delete and marks the job deleted.
    test::sqliteRows(dbPath(), "ALTER TABLE held RENAME TO sync_chunks");
    clearLog();
    const Value pass = flush();
    EXPECT_EQ(states(pass), "deleted");
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(*test::deletionRecord(store_, owner_, job).find("cleanupPending"), Value(false));
    EXPECT_EQ(jobs(), std::vector<std::string>{"deleted||0"});
    // Reconcile-only on a finished deletion is superseded.
    EXPECT_EQ(*engine().deleteCloud(ctx_, scope(), true, query)->findString("state"), "superseded");
}

TEST_F(ArchiveCloud, ADeleteOfAnArchiveCopyThatNeverTookEffectIsSentOnceMore) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    const UploadCloudQuery query{.TargetAccountID = kAccount, .ID = job};
    fault("/v2/account-archives/delete", R"("drop":true)");
    EXPECT_EQ(*engine().DeleteCloudReviewed(ctx_, scope(), query)->findString("state"), "unknown");

    // The pass only reconciles: unresolved, the job unchanged, nothing uploaded.
    clearLog();
    const Value pass = flush();
    ASSERT_EQ(states(pass), "unknown");
    const Value item = pass.find("items")->array()[0];
    EXPECT_EQ(*item.findString("error"), "cloud_delete_result_unresolved");
    EXPECT_EQ(*item.find("reconciliationRequired"), Value(true));
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(jobs(), std::vector<std::string>{"ready||0"});

    clearLog();
    auto again = engine().DeleteCloudReviewed(ctx_, scope(), query);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again->findString("id"), job);
    EXPECT_EQ(*again->find("deleted"), Value(true));
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "delete"}));
    EXPECT_EQ(jobs(), std::vector<std::string>{"deleted||0"});
    // Deleted again later while still gone: the clean-up runs again, no delete.
    clearLog();
    ASSERT_TRUE(engine().DeleteCloudReviewed(ctx_, scope(), query));
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
}

TEST_F(ArchiveCloud, TheDeletionJournalMovesOnlyAsFarAsTheStatusShows) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    const std::string copy = *protocol::Encode(*archivesState().find("archives")->find(job));
    const UploadCloudQuery query{.TargetAccountID = kAccount, .ID = job};
    const std::string input = std::string(R"({"targetAccountId":")") + kAccount + R"(","id":")" + job + "\"}";
    const std::string unknown = R"({"state":"unknown","input":)" + input + R"(,"owner":")" + owner_ +
                                R"(","createdAt":"2026-01-01T00:00:00.000Z","localScopeId":""})";
    const auto confirmed = [&](bool pending) {
        return R"({"state":"confirmed","input":)" + input + R"(,"owner":")" + owner_ + R"(","receipt":{"id":")" + job +
               R"(","deleted":true},"cleanupPending":)" + (pending ? "true" : "false") + R"(,"localScopeId":""})";
    };
    const struct {
        const char* name;
        std::string record;  // empty: none
        bool present;
        bool reconcile;
        const char* want;  // the result's state, "receipt", or an error code
        std::vector<std::string> sent;
        const char* after;  // the record's state and clean-up afterwards
    } cases[] = {
        {"first delete", "", true, false, "receipt", {"delete"}, "confirmed/false"},
        {"reconcile without record", "", true, true, "cloud_delete_original_operation_unavailable", {}, "none"},
        {"unknown, copy gone", unknown, false, false, "receipt", {"status"}, "confirmed/false"},
        {"unknown, copy present, reconcile", unknown, true, true, "unknown", {"status"}, "unknown/"},
        {"unknown, copy present, delete again", unknown, true, false, "receipt", {"status", "delete"},
         "confirmed/false"},
        {"clean-up pending, reconcile", confirmed(true), true, true, "receipt", {}, "confirmed/false"},
        {"finished, reconcile", confirmed(false), true, true, "superseded", {}, "confirmed/false"},
        {"finished, copy still gone", confirmed(false), false, false, "receipt", {"status"}, "confirmed/false"},
        {"finished, copy back", confirmed(false), true, false, "receipt", {"status", "delete"}, "confirmed/false"},
        {"another query's record", R"({"state":"unknown","input":{"targetAccountId":"x"},"owner":")" + owner_ + "\"}",
         true, false, "cloud_delete_original_operation_changed", {}, "unknown/"},
    };
    const std::string key = uploadCloudDeleteKey(store_.endpoint(), owner_, "archive", query);
    for (const auto& c : cases) {
        ASSERT_TRUE(store_.With(ctx_, Access::Write, [&](const std::string& directory) -> Result<void> {
            std::filesystem::remove(connectionRecordPath(directory, key));
            if (c.record.empty()) return {};
            return uploadNativeRecordWithin(directory, key, *protocol::Parse(c.record));
        }));
        double_->control("/control/state", R"({"accountArchives":{"archives":{")" + job + "\":" + copy +
                                               R"(},"forceAbsent":)" + (c.present ? "[]" : "[\"" + job + "\"]") +
                                               "}}");
        clearLog();
        auto result = engine().deleteCloud(ctx_, scope(), c.reconcile, query);
        std::string got = result ? "receipt" : std::string(result.error().code());
        if (result && result->findString("state")) got = *result->findString("state");
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(calls(), c.sent) << c.name;
        const Value record = test::deletionRecord(store_, owner_, job);
        std::string after = "none";
        if (record.isAnyObject()) {
            const Value* pending = record.find("cleanupPending");
            after = *record.findString("state") + "/" + (pending ? *protocol::Encode(*pending) : "");
        }
        EXPECT_EQ(after, c.after) << c.name;
    }
}

class WorkCloud : public test::ArchiveDoubleFixture {
protected:
    void SetUp() override {
        test::ArchiveDoubleFixture::SetUp();
        if (IsSkipped()) return;
        saveLevel({ids_[0]});
        WorkObservationInput input{
            .host = "codex", .sessionId = "w1", .sourceId = "o1", .kind = "message",
            .source = WorkSource{.kind = "host-event", .messageId = "m1"},
            .content = WorkContent{.excerpt = "step", .retained = "excerpt", .availableFromHost = true}};
        workId_ = *ObserveWork(ctx_, store_, input)->findString("workId");
        WorkUploadChoice work{.choiceId = *identityformat::RandomUUID(), .enabled = true, .targetAccountId = kAccount,
                              .workIds = {{workId_}}, .includeExisting = true};
        ASSERT_EQ(test::code(works().ChooseReviewed(ctx_, scope(), work)), "ok");
        const Value pass = *works().Flush(ctx_, "");
        ASSERT_EQ(states(pass), "stored");
        query_ = {.TargetAccountID = kAccount, .WorkID = workId_};
    }
    WorkUpload works() const { return WorkUpload(*runtime_); }
    std::string deletes() const {
        const Value state = *double_->controlGet("/control/state").find("accountWork");
        const Value* list = state.find("deletes");
        return list ? std::to_string(list->array().size()) : "0";
    }
    std::string workId_;
    UploadCloudQuery query_;
};

TEST_F(WorkCloud, ALostDeleteIsConfirmedFromTheStatusAndBlocksTheWork) {
    fault("/v2/account-work/delete", R"("apply":true,"drop":true)");
    const Value lost = *works().DeleteCloudReviewed(ctx_, scope(), query_);
    EXPECT_EQ(*lost.findString("state"), "unknown");
    EXPECT_EQ(*lost.find("reconciliationRequired"), Value(true));
    clearLog();
    auto settled = works().DeleteCloudReviewed(ctx_, scope(), query_);
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(*settled->findString("state"), "deleted");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(deletes(), "1");
    EXPECT_TRUE(*works().Settings(ctx_)->find("sources")->array()[0].find("blocked") == Value(true));
    clearLog();
    EXPECT_EQ(states(*works().Flush(ctx_, "")), "");
    EXPECT_TRUE(calls().empty());
}

TEST_F(WorkCloud, ADeleteThatNeverTookEffectIsSentOnceMore) {
    fault("/v2/account-work/delete", R"("drop":true)");
    EXPECT_EQ(*works().DeleteCloudReviewed(ctx_, scope(), query_)->findString("state"), "unknown");
    EXPECT_EQ(deletes(), "0");
    // The pass only reconciles: still unresolved, and nothing is uploaded.
    clearLog();
    const Value pass = *works().Flush(ctx_, "");
    ASSERT_EQ(states(pass), "unknown");
    EXPECT_EQ(*pass.find("items")->array()[0].findString("error"), "cloud_delete_result_unresolved");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    // The person's delete again: the copy is still stored, so it is sent again.
    clearLog();
    auto again = works().DeleteCloudReviewed(ctx_, scope(), query_);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again->findString("state"), "deleted");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "delete"}));
    EXPECT_EQ(deletes(), "1");
}

TEST_F(WorkCloud, ACleanUpThatCannotTellTheScopeIsRefused) {
    // An earlier deletion journalled without a local scope; the copy is gone
    // and its status names none either.
    const std::string key = uploadCloudDeleteKey(store_.endpoint(), owner_, "work", query_);
    ASSERT_TRUE(store_.With(ctx_, Access::Write, [&](const std::string& directory) {
        return uploadNativeRecordWithin(
            directory, key,
            *protocol::Parse(std::string(R"({"state":"unknown","input":{"targetAccountId":")") + kAccount +
                             R"(","workId":")" + workId_ + R"("},"owner":")" + owner_ + R"("})"));
    }));
    double_->control("/control/state", R"({"accountWork":{"copies":{}}})");
    EXPECT_EQ(test::code(works().DeleteCloudReviewed(ctx_, scope(), query_)), "cloud_delete_scope_unresolved");
    EXPECT_TRUE(*uploadPendingDelete(ctx_, store_, "work", scope(), query_));
}

TEST_F(WorkCloud, OfTwoDeletesAtOnceOneIsRefused) {
    // The first delete is held at the service until the second has begun.
    double_->fault("POST", "/v2/account-work/delete", R"("times":1,"through":true,"delay":3.0)");
    clearLog();
    Result<Value> first = fail("not_run", 409);
    std::thread slow([&] { first = works().DeleteCloudReviewed(ctx_, scope(), query_); });
    for (int i = 0; i < 400 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto second = WorkUpload(*newRuntime()).DeleteCloudReviewed(ctx_, scope(), query_);
    slow.join();
    const std::string codes = test::code(first) + "," + test::code(second);
    EXPECT_TRUE(codes == "cloud_delete_original_operation_changed,ok" ||
                codes == "ok,cloud_delete_original_operation_changed")
        << codes;
}


}  // namespace
}  // namespace nimbra::native
