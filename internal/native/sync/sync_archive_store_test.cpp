// The archive sync database: the default and stored choice, the settings
// view's queue and stopped sessions, the checks before sending and the job
// state changes with their chunks.
#include "native/sync/sync_archive_store.h"

#include <gtest/gtest.h>

#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/sync/sync_test_support.h"
#include "native/upload/upload_cloud.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr const char* kA = "0b6c1a52-2f4e-4c4e-9d1a-000000000001";
constexpr const char* kB = "0b6c1a52-2f4e-4c4e-9d1a-000000000002";
constexpr const char* kT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

std::string choiceBody(bool enabled = true, const std::string& sessions = std::string("\"") + kA + "\"") {
    return std::string(R"({"choiceId":"c1","enabled":)") + (enabled ? "true" : "false") + R"(,"targetAccountId":")" +
           kT + R"(","archiveSessionIds":[)" + sessions + R"(],"scopeIds":{")" + kA + R"(":"s1",")" + kB +
           R"(":"s2"},"revision":1})";
}

class ArchiveSyncStore : public test::SyncFixture {
protected:
    // A job row of session, scope and state created at minute m, with n chunks.
    std::string jobSQL(const std::string& id, const std::string& session, const std::string& scope,
                       const std::string& state, int m, int n = 2) {
        const std::string at = "'2026-01-01T00:0" + std::to_string(m) + ":00.000Z'";
        std::string sql = "INSERT INTO sync_jobs VALUES('" + id + "','" + owner_ + "','" +
                          std::string(test::kEndpoint) + "','" + kT + "','" + session + "'," + std::to_string(m) +
                          ",'" + scope + "','c1','t','{}','" + state + "'," + std::to_string(n) + "," + at + "," +
                          at + ",NULL);";
        for (int i = 0; i < n; ++i)
            sql += "INSERT INTO sync_chunks VALUES('" + id + "'," + std::to_string(i) + ",'x');";
        return sql;
    }
    Row job(const std::string& id) { return *archives().job(ctx_, id, scope()); }
    std::string allowed(const Row& row) { return test::code(archives().allowed(ctx_, row, scope())); }
    std::string states() {
        std::string out;
        for (const std::string& row : archiveRows("SELECT id||':'||state||':'||coalesce(error_code,'')||':'||"
                                                  "(SELECT count(*) FROM sync_chunks WHERE job_id=id) FROM sync_jobs "
                                                  "ORDER BY id"))
            out += row + " ";
        return out;
    }
};

TEST(ArchiveSyncWithoutIdentity, ReadsTheDefaultAndWritesNothing) {
    test::TempDir dir;
    Context ctx = Context::background();
    Store store = *NewStore(dir.path(), test::kEndpoint);
    auto runtime = *NewRuntime(store, test::configurationFor(dir.path()));
    ArchiveUpload engine(*runtime);
    EXPECT_EQ(*protocol::Encode(*engine.Settings(ctx)),
              R"({"nimbraId":null,"endpoint":"https://service.test","choice":{"choiceId":null,"enabled":false,)"
              R"("targetAccountId":null,"archiveSessionIds":[],"scopeIds":{},"revision":0},)"
              R"("stoppedArchiveSessionIds":[],"queue":[],"localOnly":true})");
    ChoiceScope none = *choiceScope(ctx, store);
    Row row{{"id", std::string("j1")}, {"owner_id", std::string()}};
    EXPECT_EQ(test::code(engine.mark(ctx, row, none, "ready", std::nullopt)), "local_identity_required");
    EXPECT_EQ(test::code(engine.job(ctx, "j1", none)), "archive_sync_original_snapshot_unavailable");
    EXPECT_FALSE(std::filesystem::exists(dir / "conversation-archive"));
    runtime->Close();
}

TEST_F(ArchiveSyncStore, AnIdentityWithoutADatabaseReadsTheDefault) {
    Value settings = *archives().Settings(ctx_);
    EXPECT_EQ(*settings.find("nimbraId"), Value(owner_));
    EXPECT_EQ(*protocol::Encode(*settings.find("queue")), "[]");
    EXPECT_EQ(*protocol::Encode(*settings.find("stoppedArchiveSessionIds")), "[]");
    Row row{{"id", std::string("j1")}, {"owner_id", owner_}};
    EXPECT_EQ(test::code(archives().mark(ctx_, row, scope(), "ready", std::nullopt)),
              "archive_sync_original_snapshot_unavailable");
    EXPECT_FALSE(std::filesystem::exists(archiveSyncPath()));
}

TEST_F(ArchiveSyncStore, TheQueueIsNewestFirstAndStoppedSessionsSortedByBytes) {
    // kB is no longer selected but keeps its scope id, so it still counts.
    saveArchiveChoice(choiceBody(), jobSQL("j1", kB, "s2", "deleted", 1) + jobSQL("j2", kA, "s1", "ready", 3) +
                                        jobSQL("j3", kA, "s1", "deleted", 2) + jobSQL("j4", kA, "old", "deleted", 4));
    Value settings = *archives().Settings(ctx_);
    EXPECT_EQ(*protocol::Encode(*settings.find("stoppedArchiveSessionIds")),
              std::string("[\"") + kA + "\",\"" + kB + "\"]");
    std::string order;
    for (const Value& view : settings.find("queue")->array()) order += *view.findString("id") + ",";
    EXPECT_EQ(order, "j4,j2,j3,j1,");
    EXPECT_EQ(*protocol::Encode(settings.find("queue")->array()[1]),
              std::string(R"({"id":"j2","archiveSessionId":")") + kA + R"(","sourceRevision":3,"targetAccountId":")" +
                  kT + R"(","scopeId":"s1","state":"ready","chunkCount":2,"updatedAt":"2026-01-01T00:03:00.000Z",)"
                       R"("error":null})");
}

TEST_F(ArchiveSyncStore, AStoredBodyThatIsNoObjectIsRefused) {
    saveArchiveChoice("[1]");
    EXPECT_EQ(test::code(archives().Settings(ctx_)), "archive_sync_choice_invalid");
}

TEST_F(ArchiveSyncStore, MarkKeepsEndedAndReadyJobsAndDropsChunksOnceSettled) {
    const struct {
        const char* from;
        const char* to;
        const char* code;
        const char* want;
    } cases[] = {
        {"prepared", "unknown", "archive_sync_unavailable", "j:unknown:archive_sync_unavailable:2 "},
        {"unknown", "ready", nullptr, "j:ready::0 "},
        {"prepared", "deleted", nullptr, "j:deleted::0 "},
        {"unknown", "expired", "archive_deleted", "j:expired:archive_deleted:0 "},
        {"ready", "unknown", "x", "j:ready::2 "},
        {"ready", "deleted", nullptr, "j:deleted::0 "},
        {"deleted", "ready", nullptr, "j:deleted::2 "},
        {"expired", "unknown", "x", "j:expired::2 "},
        {"local-deleted", "prepared", nullptr, "j:local-deleted::2 "},
    };
    for (const auto& c : cases) {
        saveArchiveChoice(choiceBody(), "DELETE FROM sync_jobs;DELETE FROM sync_chunks;" + jobSQL("j", kA, "s1", c.from, 1));
        const Row row = job("j");
        auto view = archives().mark(ctx_, row, scope(), c.to, c.code ? std::optional<std::string>(c.code) : std::nullopt);
        ASSERT_TRUE(view) << view.error().text();
        EXPECT_EQ(states(), c.want) << c.from << " -> " << c.to;
        EXPECT_EQ(*view->findString("state"), std::string(c.want).substr(2, std::string(c.want).find(':', 2) - 2));
    }
}

TEST_F(ArchiveSyncStore, AllowedChecksDeletionThenPrivacyThenTheChoice) {
    const std::string plain = choiceBody();
    saveArchiveChoice(plain, jobSQL("j", kA, "s1", "prepared", 1));
    const Row row = job("j");
    // Privacy first: the session is not among the full conversations yet.
    EXPECT_EQ(allowed(row), "upload_privacy_conversation_scope_not_allowed");
    saveLevel("conversation-archive", {kA, kB});
    EXPECT_EQ(allowed(row), "ok");

    const struct {
        const char* name;
        std::string body;
        std::string sql;
    } cases[] = {
        {"not enabled", choiceBody(false), ""},
        {"another target", std::string(plain).replace(plain.find(kT), 36, "3f2504e0-4f89-41d3-9a0c-0305e82c3302"), ""},
        {"session deselected", choiceBody(true, std::string("\"") + kB + "\""), ""},
        {"sessions not all texts", choiceBody(true, std::string("\"") + kA + "\",1"), ""},
        {"another scope", std::string(plain).replace(plain.find("\"s1\""), 4, "\"s9\""), ""},
        {"job ended", plain, "UPDATE sync_jobs SET state='expired'"},
        {"job gone", plain, "DELETE FROM sync_jobs"},
    };
    for (const auto& c : cases) {
        saveArchiveChoice(c.body, "DELETE FROM sync_jobs;DELETE FROM sync_chunks;" + jobSQL("j", kA, "s1", "prepared", 1) + c.sql);
        EXPECT_EQ(allowed(row), "archive_sync_scope_changed") << c.name;
    }

    // An open deletion of the copy comes before everything else.
    saveLevel("local-only");
    ASSERT_TRUE(store_.With(ctx_, Access::Write, [&](const std::string& directory) {
        return uploadNativeRecordWithin(
            directory, uploadCloudDeleteKey(store_.endpoint(), owner_, "archive", {.TargetAccountID = kT, .ID = "j"}),
            *protocol::Parse(std::string(R"({"state":"unknown","input":{"targetAccountId":")") + kT +
                             R"(","id":"j"},"owner":")" + owner_ + R"("})"));
    }));
    EXPECT_EQ(allowed(row), "cloud_delete_result_unresolved");
    std::filesystem::remove(archiveSyncPath());
    EXPECT_EQ(allowed(row), "cloud_delete_result_unresolved");
}

}  // namespace
}  // namespace nimbra::native
