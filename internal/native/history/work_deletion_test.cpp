// Deleting one work session: every row it owns goes and nothing else, its
// queued deliveries and uploads are cancelled (the upload queue committing
// first), the preview counts what would go, and a killed deletion leaves the
// work whole.
#include "native/history/work_deletion.h"

#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/history/history_experience.h"
#include "native/history/history_test_support.h"
#include "native/history/ingress_deletion.h"

extern char** environ;

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using Strings = std::vector<std::string>;

// The rows of sql on the database at path, each as "a|b|c".
Strings sqliteRows(const std::string& path, const std::string& sql) {
    Strings out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* into, int n, char** values, char**) {
            std::string line;
            for (int i = 0; i < n; ++i) line += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
            static_cast<Strings*>(into)->push_back(line);
            return 0;
        },
        &out, &message);
    if (message != nullptr) {
        ADD_FAILURE() << sql << ": " << message;
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return out;
}

// A second work of host session s2, with rows in every table beside the first.
class Deletion : public test::HistoryFixture {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        work_ = populate("s1");
        other_ = populate("s2");
    }

    std::string populate(const std::string& session) {
        ASSERT_OK(BeginWorkCapture(ctx_, store_, {.host = "codex", .sessionId = session}));
        ASSERT_OK(ObserveWorkEnvironment(
            ctx_, store_, {.host = "codex", .sessionId = session, .facts = *protocol::Parse(R"({"platform":"linux"})")}));
        auto first = message("a", "first of " + session);
        first.sessionId = session;
        Value observed = observe(first);
        const std::string work = *observed.findString("workId");
        first.revision = 1;
        first.content->excerpt = "revised " + session;
        observe(first);
        ASSERT_OK(SubmitWorkSummary(ctx_, store_,
                                    {.workId = work,
                                     .expectedRevision = 0,
                                     .throughSequence = integer(*observed.find("observation")->find("sequence")),
                                     .title = "t " + session,
                                     .summary = "s"}));
        ASSERT_OK(SetWorkSummaryState(ctx_, store_, {.workId = work, .state = "pending"}));
        ASSERT_OK(UpsertWorkExperience(
            ctx_, store_, {.title = "lesson " + session, .conditions = "c", .method = "m", .workId = work}));
        const std::string obs = *observed.find("observation")->findString("id");
        rows(std::string(kHostIngressSchema) +
             "INSERT INTO host_observation_receipts VALUES ('" + owner_ + "','d-" + session + "','digest','" + obs +
             "','t');"
             "INSERT INTO host_observation_ingress VALUES ('" + owner_ + "','q-" + session +
             R"(','{"host":"codex","sessionId":")" + session + R"(","sourceId":"z"}','[]','t');)"
             "INSERT INTO work_review_cursor VALUES ('" + work + "',1);"
             "INSERT INTO work_review_lease VALUES ('" + work + "','r-" + session + "','" + owner_ + "',0,1,0,1);"
             "INSERT INTO work_review_experience VALUES ('r-" + session + "','" + owner_ + "','e',1);");
        return work;
    }

    void ASSERT_OK(const auto& r) { ASSERT_TRUE(r) << r.error().text(); }

    // What the database holds of one work and its host session, table by table.
    Strings census(const std::string& work, const std::string& session) {
        const std::string w = "'" + work + "'", s = "'" + session + "'";
        const std::string lessons = "(SELECT id FROM work_experience_revision WHERE source_work_id=" + w + ")";
        Strings out;
        for (const std::string& q : {
                 "SELECT count(*) FROM work_sessions WHERE id=" + w,
                 "SELECT count(*) FROM work_observations WHERE work_id=" + w,
                 "SELECT count(*) FROM work_summaries WHERE work_id=" + w,
                 "SELECT count(*) FROM work_summary_state WHERE work_id=" + w,
                 "SELECT count(*) FROM work_environments WHERE session_id=" + s,
                 "SELECT count(*) FROM work_capture_scopes WHERE session_id=" + s,
                 "SELECT count(*) FROM work_experience_revision WHERE source_work_id=" + w,
                 "SELECT count(*) FROM work_experience_sources WHERE work_id=" + w,
                 "SELECT count(*) FROM work_experience_search WHERE title='lesson " + session + "'",
                 "SELECT count(*) FROM work_experience WHERE source_work_id=" + w,
                 "SELECT count(*) FROM work_review_cursor WHERE work_id=" + w,
                 "SELECT count(*) FROM work_review_lease WHERE work_id=" + w,
                 "SELECT count(*) FROM work_review_experience WHERE review_id='r-" + session + "'",
                 "SELECT count(*) FROM host_observation_ingress WHERE delivery_id='q-" + session + "'",
                 "SELECT payload_digest || '/' || (observation_id != '') FROM host_observation_receipts WHERE "
                 "delivery_id='d-" + session + "'",
                 "SELECT payload_digest || '/' || observation_id FROM host_observation_receipts WHERE "
                 "delivery_id='q-" + session + "'",
             }) {
            auto r = rows(q);
            out.push_back(q.substr(0, q.find(" WHERE")) + " = " + (r.empty() ? "none" : r[0]));
        }
        (void)lessons;
        return out;
    }

    std::string queuePath() const { return dir_ / "work-history/sync.sqlite"; }

    // The upload queue of private sync, with only the columns a deletion touches.
    void makeQueue(bool withScopes = true) {
        test::writeFile(queuePath(), "");
        sqliteRows(queuePath(),
                         "CREATE TABLE work_sync_jobs (owner_id TEXT, endpoint TEXT, work_id TEXT, state TEXT, "
                         "data_json TEXT);"
                         "INSERT INTO work_sync_jobs VALUES ('" + owner_ + "','','" + work_ + "','queued','{\"b\":1}'),"
                         "('" + owner_ + "','','" + other_ + "','queued','{\"b\":2}'),"
                         "('someone','','" + work_ + "','queued','{\"b\":3}');" +
                             (withScopes ? "CREATE TABLE work_sync_scopes (owner_id TEXT, endpoint TEXT, "
                                           "work_id TEXT, blocked INTEGER);"
                                           "INSERT INTO work_sync_scopes VALUES ('" + owner_ + "','','" + work_ +
                                               "',0),('" + owner_ + "','','" + other_ + "',0);"
                                         : std::string()));
    }
    Strings queue() const {
        return sqliteRows(queuePath(), "SELECT owner_id = 'someone', work_id = '" + work_ +
                                                 "', state, data_json FROM work_sync_jobs ORDER BY rowid");
    }

    std::string work_, other_;
};

TEST_F(Deletion, RemovesEveryRowOfTheWorkAndNothingElse) {
    const Strings otherBefore = census(other_, "s2");
    const Strings before = census(work_, "s1");
    EXPECT_EQ(before, otherBefore);  // the same rows exist for both works
    for (const auto& line : before) EXPECT_EQ(line.find("= 0"), std::string::npos) << line;

    auto deleted = deleteWork(ctx_, store_, std::nullopt, {.workId = work_});
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(test::encoded(*deleted), R"({"workId":")" + work_ + R"(","nimbraId":")" + owner_ +
                                           R"(","deleted":true,"hostOriginalsAffected":false,)"
                                           R"("conversationArchiveAffected":false})");
    Strings after = census(work_, "s1");
    Strings expected;
    for (const auto& line : before) expected.push_back(line.substr(0, line.find(" = ")) + " = 0");
    // The retired experience keeps an emptied row; both receipts are cancelled
    // and kept so that a repeated delivery cannot bring the work back.
    expected[9] = "SELECT count(*) FROM work_experience = 0";
    expected[14] = "SELECT payload_digest || '/' || (observation_id != '') FROM host_observation_receipts = /0";
    expected[15] = "SELECT payload_digest || '/' || observation_id FROM host_observation_receipts = /";
    EXPECT_EQ(after, expected);
    EXPECT_EQ(rows("SELECT count(*) FROM work_experience_retired"), Strings{"1"});
    EXPECT_EQ(census(other_, "s2"), otherBefore);
    EXPECT_EQ(rows("PRAGMA integrity_check"), Strings{"ok"});
    EXPECT_EQ(WorkGet(ctx_, store_, {.workId = work_})->isNull(), true);

    // A cancelled delivery replayed later is refused; the host session starts
    // a new work whose sequences continue above every one used before.
    const auto highest = rows("SELECT max(sequence) FROM work_observations")[0];
    WorkIngressReplay replay{.deliveryId = "q-s1"};
    EXPECT_EQ(code(ObserveWork(ctx_, store_, message("z", "late"), &replay)), "local_work_ingress_cancelled");
    Value again = observe(message("b", "new start"));
    EXPECT_NE(*again.findString("workId"), work_);
    EXPECT_GT(integer(*again.find("observation")->find("sequence")), std::stoll(highest));
}

TEST_F(Deletion, RefusalsChangeNothing) {
    const Strings before = census(work_, "s1");
    auto moved = choiceScope(ctx_, store_);
    ASSERT_TRUE(moved);
    moved->Owner = "XQID1SOMEONEELSE";
    struct Case {
        std::optional<ChoiceScope> scope;
        WorkQuery query;
        std::string code;
    };
    const Case cases[] = {
        {std::nullopt, {.workId = ""}, "local_work_input_invalid"},
        {std::nullopt, {.workId = std::string(513, 'w')}, "local_work_input_invalid"},
        {std::nullopt, {.nimbraId = std::string(513, 'X'), .workId = work_}, "local_work_input_invalid"},
        {std::nullopt, {.workId = "unknown"}, "local_work_unavailable"},
        {std::nullopt, {.nimbraId = "XQID1SOMEONEELSE", .workId = work_}, "local_work_identity_changed"},
        {*moved, {.workId = work_}, "native_choice_binding_changed"},
    };
    for (const auto& c : cases) {
        auto refused = deleteWork(ctx_, store_, c.scope, c.query);
        ASSERT_FALSE(refused) << c.code;
        EXPECT_EQ(refused.error().code(), c.code);
        EXPECT_EQ(refused.error().status(), c.code == "local_work_unavailable" ? 404
                                            : c.code == "local_work_input_invalid" ? 400
                                                                                   : 409);
    }
    EXPECT_EQ(census(work_, "s1"), before);
    ASSERT_TRUE(deleteWork(ctx_, store_, *choiceScope(ctx_, store_), {.workId = work_}));
    EXPECT_EQ(code(deleteWork(ctx_, store_, std::nullopt, {.workId = work_})), "local_work_unavailable");
}

TEST_F(Deletion, CancelsTheQueuedUploadsOfTheWorkOnly) {
    makeQueue();
    ASSERT_TRUE(deleteWork(ctx_, store_, std::nullopt, {.workId = work_}));
    EXPECT_EQ(queue(), (Strings{"0|1|local-deleted|null", "0|0|queued|{\"b\":2}", "1|1|queued|{\"b\":3}"}));
    EXPECT_EQ(sqliteRows(queuePath(), "SELECT work_id = '" + work_ + "', blocked FROM work_sync_scopes"),
              (Strings{"1|1", "0|0"}));
}

TEST_F(Deletion, AFailedCancellationKeepsTheWork) {
    makeQueue(false);
    const Strings before = census(work_, "s1");
    auto refused = deleteWork(ctx_, store_, std::nullopt, {.workId = work_});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_work_queue_cancel_failed");
    EXPECT_EQ(refused.error().status(), 409);
    EXPECT_EQ(census(work_, "s1"), before);
    EXPECT_EQ(queue()[0], "0|1|queued|{\"b\":1}");
}

TEST_F(Deletion, TheQueueCommitsBeforeTheHistory) {
    makeQueue();
    const Strings before = census(work_, "s1");
    testhooks::beforeWorkDeletionCommit = [] { return false; };
    ::testing::internal::CaptureStderr();
    auto refused = deleteWork(ctx_, store_, std::nullopt, {.workId = work_});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    testhooks::beforeWorkDeletionCommit = nullptr;
    ASSERT_FALSE(refused);
    // The work stays, but nothing of it can be uploaded any more.
    EXPECT_EQ(census(work_, "s1"), before);
    EXPECT_EQ(queue()[0], "0|1|local-deleted|null");
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("work=" + work_), std::string::npos) << logged;
    ASSERT_TRUE(deleteWork(ctx_, store_, std::nullopt, {.workId = work_}));
}

// A fresh copy of this program that sees NIMBRA_WORK_DELETION_CRASH="dir work"
// deletes that work and kills itself between the two commits.
const bool kCrashHelper = [] {
    const char* crashAt = std::getenv("NIMBRA_WORK_DELETION_CRASH");
    if (crashAt == nullptr) return false;
    const std::string text = crashAt;
    auto store = NewStore(text.substr(0, text.find(' ')), "");
    if (!store) std::_Exit(2);
    testhooks::beforeWorkDeletionCommit = [] {
        ::raise(SIGKILL);
        return true;
    };
    (void)deleteWork(Context::background(), *store, std::nullopt, {.workId = text.substr(text.find(' ') + 1)});
    std::_Exit(3);
}();

TEST_F(Deletion, AKilledDeletionLeavesTheWorkWhole) {
    makeQueue();
    const Strings before = census(work_, "s1");
    std::string variable = "NIMBRA_WORK_DELETION_CRASH=" + std::string(dir_.path()) + " " + work_;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    char name[] = "work-deletion-crash";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(census(work_, "s1"), before);
    EXPECT_EQ(rows("PRAGMA integrity_check"), Strings{"ok"});
    EXPECT_EQ(queue()[0], "0|1|local-deleted|null");
    ASSERT_TRUE(deleteWork(ctx_, store_, std::nullopt, {.workId = work_}));
}

TEST_F(Deletion, PreviewCountsWhatWouldGo) {
    auto preview = workDeletePreview(ctx_, store_, {.workId = work_});
    ASSERT_TRUE(preview && *preview);
    EXPECT_EQ(test::encoded(**preview), R"({"nimbraId":")" + owner_ + R"(","workId":")" + work_ +
                                            R"(","host":"codex","sessionId":"s1","title":"","observationCount":2,)"
                                            R"("summaryCount":1,"environmentCount":1,"experienceCount":1})");
    auto bySession = workDeletePreview(ctx_, store_, {.host = "codex", .sessionId = "s2"});
    EXPECT_EQ(*(*bySession)->findString("workId"), other_);
    EXPECT_FALSE(*workDeletePreview(ctx_, store_, {.workId = "unknown"}));
    EXPECT_EQ(code(workDeletePreview(ctx_, store_, {.nimbraId = "XQID1SOMEONEELSE", .workId = work_})),
              "local_work_identity_changed");
}

class Fresh : public test::HistoryFixture {};

TEST_F(Fresh, PreviewWithoutExperienceTablesCountsNone) {
    EXPECT_FALSE(*workDeletePreview(ctx_, store_, {.workId = "w"}));  // no database yet
    const std::string work = *observe(message("a", "x")).findString("workId");
    auto preview = workDeletePreview(ctx_, store_, {.workId = work});
    EXPECT_EQ(integer(*(*preview)->find("experienceCount")), 0);
    EXPECT_EQ(integer(*(*preview)->find("observationCount")), 1);
    // Without a queue or learning tables the deletion still goes through.
    ASSERT_TRUE(deleteWork(ctx_, store_, std::nullopt, {.workId = work}));
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'work_experience%'"), Strings{"0"});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work-history/sync.sqlite"));
}

}  // namespace
}  // namespace nimbra::native
