// The work sync database: who creates it and how, the settings view, the job
// checks before sending, the state changes, rollbacks and a killed writer.
#include "native/sync/sync_work_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native/deletion/deletion_queue.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/sync/sync_test_support.h"
#include "native/upload/upload_cloud.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kChoice =
    R"({"choiceId":"c1","enabled":true,"targetAccountId":"t1","workIds":["w1"],"includeExisting":false,)"
    R"("includeFutureWork":false,"restoreWorkIds":[],"excludedWorkIds":[],"selectedAt":"2026-01-01T00:00:00.000Z"})";

class WorkSyncStore : public test::SyncFixture {
protected:
    // The choice, the scope s1 of w1 and the job j1 of that scope in state.
    void seed(const std::string& state, const std::string& choice = std::string(kChoice)) {
        const std::string o = "'" + owner_ + "','" + std::string(test::kEndpoint) + "'";
        saveChoice(choice, "INSERT OR REPLACE INTO work_sync_scopes VALUES(" + o +
                               ",'w1','c1','s1',0,0,0,0,'2026-01-01T00:00:00.000Z',NULL,0);"
                               "INSERT OR REPLACE INTO work_sync_jobs VALUES('j1'," +
                               o + ",'t1','w1','c1','s1','window-v1:1:0:0:1','{\"a\":1}',NULL,NULL,'" + state +
                               "',NULL,'2026-01-01T00:00:00.000Z');");
    }
    Row job() { return *engine().job(ctx_, "j1", owner_, scope()); }
    std::string allowed(const Row& row) {
        auto checked = engine().allowed(ctx_, row, scope());
        return checked ? "ok" : std::string(checked.error().code());
    }
};

TEST(WorkSyncWithoutIdentity, ReadsTheDefaultAndCreatesNothing) {
    test::TempDir dir;
    Context ctx = Context::background();
    Store store = *NewStore(dir.path(), test::kEndpoint);
    auto runtime = *NewRuntime(store, test::configurationFor(dir.path()));
    WorkUpload engine(*runtime);
    EXPECT_EQ(
        *protocol::Encode(*engine.Settings(ctx)),
        R"({"nimbraId":null,"endpoint":"https://service.test","choice":{"choiceId":null,"enabled":false,)"
        R"("targetAccountId":null,"workIds":[],"includeExisting":false,"includeFutureWork":false,)"
        R"("restoreWorkIds":[],"excludedWorkIds":[],"selectedAt":null},"sources":[],"queue":[],"localOnly":true})");
    bool ran = false;
    auto write = engine.access(ctx, std::nullopt, "", Access::Write, true,
                               [&](const Database*, const std::string&) -> Result<void> {
                                   ran = true;
                                   return {};
                               });
    EXPECT_EQ(write.error().code(), "local_identity_required");
    EXPECT_FALSE(ran);
    ChoiceScope none = *choiceScope(ctx, store);
    EXPECT_EQ(engine.job(ctx, "j1", "", none).error().code(), "work_sync_original_operation_unavailable");
    EXPECT_FALSE(std::filesystem::exists(dir / "work-history"));
    runtime->Close();
}

TEST_F(WorkSyncStore, WithoutADatabaseReadsAndMarksCreateNothing) {
    Value settings = *engine().Settings(ctx_);
    EXPECT_EQ(*settings.find("nimbraId"), Value(owner_));
    EXPECT_EQ(*protocol::Encode(*settings.find("sources")), "[]");
    Row row{{"id", std::string("j1")},
            {"owner_id", owner_},
            {"target_id", std::string("t1")},
            {"work_id", std::string("w1")}};
    EXPECT_EQ(engine().mark(ctx_, row, scope(), "stored", std::nullopt).error().code(),
              "work_sync_original_operation_unavailable");
    EXPECT_EQ(engine().job(ctx_, "j1", owner_, scope()).error().code(), "work_sync_original_operation_unavailable");
    EXPECT_EQ(allowed(row), "work_sync_original_operation_unavailable");
    EXPECT_FALSE(std::filesystem::exists(syncPath()));
}

TEST_F(WorkSyncStore, OnlyCreateMakesThePrivateFileAndItsTables) {
    ::umask(0);  // a file created wide and narrowed afterwards would show here
    saveChoice(std::string(kChoice));
    ::umask(022);
    EXPECT_EQ(test::fileMode(syncPath()), 0600);
    EXPECT_EQ(test::fileMode(dir_ / "work-history"), 0700);
    EXPECT_EQ(syncRows("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY rowid"),
              (std::vector<std::string>{"work_sync_choices", "work_sync_scopes", "work_sync_jobs"}));
    // Every write narrows the file again.
    ::chmod(syncPath().c_str(), 0644);
    seed("prepared");
    EXPECT_EQ(test::fileMode(syncPath()), 0600);
    EXPECT_EQ(*engine().Settings(ctx_)->find("choice"), *protocol::Parse(kChoice));
}

TEST_F(WorkSyncStore, AChoiceThatIsNoObjectIsRefused) {
    saveChoice("[1]");
    EXPECT_EQ(engine().Settings(ctx_).error().code(), "work_sync_choice_invalid");
    saveChoice("not json");
    EXPECT_EQ(engine().Settings(ctx_).error().code(), "native_record_invalid");
}

TEST_F(WorkSyncStore, MarkFollowsTheStoredState) {
    const struct {
        std::string stored;
        std::string to;
        std::string state;
        std::string blocked;
        std::string token;
    } cases[] = {
        {"prepared", "unknown", "unknown", "0", "NULL"}, {"unknown", "stored", "stored", "0", "window-v1:1:0:0:1"},
        {"stored", "unknown", "stored", "0", "NULL"},    {"stored", "deleted", "deleted", "1", "NULL"},
        {"deleted", "prepared", "deleted", "0", "NULL"}, {"local-deleted", "stored", "local-deleted", "0", "NULL"},
    };
    for (const auto& c : cases) {
        seed(c.stored);
        syncRows("UPDATE work_sync_scopes SET blocked=0,last_token=NULL");
        Row caller = job();
        auto view = engine().mark(ctx_, caller, scope(), c.to, "code_x");
        ASSERT_TRUE(view) << view.error().text();
        EXPECT_EQ(*view->findString("state"), c.state) << c.stored << "->" << c.to;
        EXPECT_EQ(syncRows("SELECT state FROM work_sync_jobs")[0], c.state);
        EXPECT_EQ(syncRows("SELECT blocked, ifnull(last_token,'NULL') FROM work_sync_scopes")[0],
                  c.blocked + "|" + c.token)
            << c.stored << "->" << c.to;
    }
}

TEST_F(WorkSyncStore, MarkLeavesAReplacedScopeAlone) {
    seed("unknown");
    Row caller = job();
    syncRows("UPDATE work_sync_scopes SET scope_id='s2'");
    ASSERT_TRUE(engine().mark(ctx_, caller, scope(), "stored", std::nullopt));
    EXPECT_EQ(syncRows("SELECT ifnull(last_token,'NULL') FROM work_sync_scopes")[0], "NULL");
}

TEST_F(WorkSyncStore, AllowedChecksInItsOrder) {
    const struct {
        std::string name;
        std::string sql;
        std::string want;
    } cases[] = {
        {"sendable", "", "ok"},
        {"choice off", "UPDATE work_sync_choices SET body_json=json_set(body_json,'$.enabled',json('false'))",
         "work_sync_scope_changed"},
        {"enabled as text", "UPDATE work_sync_choices SET body_json=json_set(body_json,'$.enabled','true')",
         "work_sync_scope_changed"},
        {"other target", "UPDATE work_sync_choices SET body_json=json_set(body_json,'$.targetAccountId','t2')",
         "work_sync_scope_changed"},
        {"scope moved", "UPDATE work_sync_scopes SET choice_id='c0'", "work_sync_scope_changed"},
        {"blocked", "UPDATE work_sync_scopes SET blocked=1", "work_sync_scope_changed"},
        {"ended", "UPDATE work_sync_jobs SET state='superseded'", "work_sync_scope_changed"},
        {"document changed", "UPDATE work_sync_jobs SET data_json='{\"a\":2}'", "work_sync_original_operation_changed"},
    };
    for (const auto& c : cases) {
        seed("prepared");
        Row caller = job();
        if (!c.sql.empty()) syncRows(c.sql);
        EXPECT_EQ(allowed(caller), c.want) << c.name;
    }
    // An open cloud deletion of the copy comes before the database is looked at.
    seed("prepared");
    Row caller = job();
    ASSERT_TRUE(store_.With(ctx_, Access::Write, [&](const std::string& directory) {
        return uploadNativeRecordWithin(
            directory,
            uploadCloudDeleteKey(store_.endpoint(), owner_, "work", {.TargetAccountID = "t1", .WorkID = "w1"}),
            *protocol::Parse(R"({"state":"unknown","input":{"targetAccountId":"t1","workId":"w1"},"owner":")" + owner_ +
                             R"("})"));
    }));
    std::filesystem::remove(syncPath());
    EXPECT_EQ(allowed(caller), "cloud_delete_result_unresolved");
}

TEST_F(WorkSyncStore, AFailedOrCancelledWriteLeavesTheDatabaseAsItWas) {
    seed("prepared");
    const auto insertThen = [&](const Context& ctx, bool fails) {
        return engine().queue(
            ctx, Access::Write, "", std::nullopt, [&](const Database* db, const std::string& owner) -> Result<void> {
                TRY(rowsMaps(ctx_, *db, "UPDATE work_sync_jobs SET state='unknown' WHERE owner_id=?", {owner}));
                if (fails) return fail("test_failure", 409);
                TRY(rowsMaps(ctx, *db, "SELECT 1"));
                return {};
            });
    };
    EXPECT_EQ(insertThen(ctx_, true).error().code(), "test_failure");
    Context cancelled = ctx_.child();
    auto running = insertThen(cancelled, false);
    EXPECT_TRUE(running);
    cancelled.cancel();
    EXPECT_FALSE(insertThen(cancelled, false));
    // Only the uncancelled run committed.
    EXPECT_EQ(syncRows("SELECT state FROM work_sync_jobs")[0], "unknown");
    syncRows("UPDATE work_sync_jobs SET state='prepared'");
    Context late = ctx_.child();
    auto cancelledInside = engine().queue(late, Access::Write, "", std::nullopt,
                                          [&](const Database* db, const std::string&) -> Result<void> {
                                              TRY(rowsMaps(ctx_, *db, "UPDATE work_sync_jobs SET state='unknown'"));
                                              late.cancel();
                                              TRY(rowsMaps(late, *db, "SELECT 1"));
                                              return {};
                                          });
    EXPECT_FALSE(cancelledInside);
    EXPECT_EQ(syncRows("SELECT state FROM work_sync_jobs")[0], "prepared");
}

TEST_F(WorkSyncStore, AWriterKilledMidTransactionLeavesTheEarlierRows) {
    seed("prepared");
    const pid_t child = ::fork();
    if (child == 0) {
        Context ctx = Context::background();
        (void)engine().queue(ctx, Access::Write, "", std::nullopt,
                             [&](const Database* db, const std::string&) -> Result<void> {
                                 (void)db->exec(
                                     "UPDATE work_sync_jobs SET state='unknown';"
                                     "INSERT INTO work_sync_jobs SELECT 'j2',owner_id,endpoint,target_id,"
                                     "work_id,choice_id,scope_id,source_token,data_json,NULL,NULL,"
                                     "'prepared',NULL,updated_at FROM work_sync_jobs;");
                                 ::_exit(0);
                             });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Value settings = *engine().Settings(ctx_);
    ASSERT_EQ(settings.find("queue")->array().size(), 1u);
    EXPECT_EQ(*settings.find("queue")->array()[0].findString("state"), "prepared");
}

TEST_F(WorkSyncStore, TheLocalDeletionCancelsTheQueueOfThisSchema) {
    seed("prepared");
    auto cancelled = store_.With(ctx_, Access::Write, [&](const std::string&) {
        return cancelDeletedSourceQueueWithin(ctx_, store_, owner_, "w1", false);
    });
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    Value settings = *engine().Settings(ctx_);
    EXPECT_EQ(*protocol::Encode(*settings.find("sources")), R"([{"workId":"w1","blocked":true}])");
    EXPECT_EQ(syncRows("SELECT state, data_json FROM work_sync_jobs")[0], "local-deleted|null");
    EXPECT_EQ(*engine().mark(ctx_, job(), scope(), "stored", std::nullopt)->findString("state"), "local-deleted");
}

}  // namespace
}  // namespace nimbra::native
