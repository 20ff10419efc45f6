// Archive sync against the service double over TLS: the reviewed choice, the
// pass that sends status, create, the missing chunks and complete under one
// id across lost answers, the service's refusals and answers that do not
// match; and the journalled deletion of both kinds of cloud copies.
#include <gtest/gtest.h>

#include <thread>

#include "identity/sign.h"
#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/archive/archive_test_support.h"
#include "native/history/history_capture.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_work_store.h"
#include "native/testing/service_double.h"
#include "native/upload/upload_cloud.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kAccount = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kOtherAccount = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";

class ArchiveSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::ServiceDouble::unavailable().empty()) return;
        double_ = new test::ServiceDouble();
    }
    static void TearDownTestSuite() {
        delete double_;
        double_ = nullptr;
    }
    void SetUp() override {
        if (auto why = test::ServiceDouble::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(double_ && double_->running()) << (double_ ? double_->error() : "");
        double_->reset();
        identity_ = double_->seed(dir_.path());
        store_ = *NewStore(dir_.path(), double_->endpoint());
        runtime_ = newRuntime();
        owner_ = scope().Owner;
        seedAccounts({kAccount, kOtherAccount});
        ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", "s1"}, {"codex", "s2"}}};
        ASSERT_TRUE(configureArchive(ctx_, store_, std::nullopt, input));
        capture("s1", "m1", "hello");
        capture("s2", "m1", "other");
        for (const char* s : {"s1", "s2"})
            ids_.push_back(*ArchiveFindSession(ctx_, store_, {.host = "codex", .sessionId = s})->findString(
                "archiveSessionId"));
        saveLevel({ids_[0], ids_[1]});
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    std::shared_ptr<Runtime> newRuntime() const {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        auto made = NewRuntime(*NewStore(dir_.path(), config.endpoint), config,
                               ConnectionOptions{.HTTPClient = double_->client(5s)});
        EXPECT_TRUE(made) << made.error().text();
        return made ? *made : nullptr;
    }
    ArchiveUpload engine() const { return ArchiveUpload(*runtime_); }
    ChoiceScope scope() const { return *choiceScope(ctx_, store_); }

    void seedAccounts(std::vector<std::string> accounts) const {
        std::string list;
        for (const auto& a : accounts)
            list += std::string(list.empty() ? "" : ",") + R"({"accountId":")" + a + R"(","endpoint":")" +
                    double_->endpoint() + R"("})";
        double_->control("/control/state",
                         R"({"accountWork":{"accounts":{")" + identity_.subject + R"(":[)" + list + "]}}}");
    }
    void saveLevel(std::vector<std::string> sessions) {
        UploadPrivacySelection selection{.level = "conversation-archive"};
        if (!sessions.empty()) {
            selection.includeFullConversations = true;
            selection.sessionIds = std::move(sessions);
        } else {
            selection.level = "work-content";
        }
        auto saved = SetUploadPrivacyReviewed(ctx_, store_, selection, scope());
        ASSERT_TRUE(saved) << saved.error().text();
    }
    void capture(const std::string& session, const std::string& messageId, const std::string& text) {
        auto input = decodeArchiveCapture(*protocol::Encode(Value(protocol::Object{
            {"host", Value("codex")},
            {"sessionId", Value(session)},
            {"messageId", Value(messageId)},
            {"message", Value(protocol::Object{{"text", Value(text)}})}})));
        ASSERT_TRUE(input) << input.error().text();
        auto done = CaptureArchiveMessage(ctx_, store_, *input);
        ASSERT_TRUE(done) << done.error().text();
    }

    static ArchiveUploadChoice choice(std::vector<std::string> sessions, std::string target = kAccount) {
        return ArchiveUploadChoice{.ChoiceID = *identity::RandomUUID(),
                                   .Enabled = true,
                                   .TargetAccountID = std::move(target),
                                   .ArchiveSessionIDs = std::move(sessions)};
    }
    std::string choose(const ArchiveUploadChoice& input) {
        return test::code(engine().ChooseReviewed(ctx_, scope(), input));
    }
    void select() { ASSERT_EQ(choose(choice({ids_[0]})), "ok"); }
    Value storedChoice() { return *engine().Settings(ctx_)->find("choice"); }

    Value flush(const std::string& id = "") {
        auto done = engine().Flush(ctx_, id);
        EXPECT_TRUE(done) << done.error().text();
        return done ? *done : Value();
    }
    static std::string states(const Value& pass) {
        std::string out;
        for (const Value& item : pass.find("items")->array()) {
            if (!out.empty()) out += ",";
            out += *item.findString("state");
        }
        return out;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (path.starts_with("/v2/account-")) out.push_back(path.substr(path.rfind('/') + 1));
        }
        return out;
    }
    // The bodies of the double's requests to path.
    std::vector<std::string> bodies(std::string_view path) const {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry.find("body")->string());
        return out;
    }
    void clearLog() const { double_->control("/control/log/clear", "{}"); }
    Value archivesState() const { return *double_->controlGet("/control/state").find("accountArchives"); }
    void fault(std::string_view path, std::string_view members) const {
        double_->fault("POST", path, std::string(members).insert(0, R"("times":1,)"));
    }
    std::string dbPath() const { return dir_ / "conversation-archive/sync.sqlite"; }
    std::vector<std::string> jobs() const {
        return test::sqliteRows(dbPath(),
                                "SELECT state||'|'||coalesce(error_code,'')||'|'||(SELECT count(*) FROM sync_chunks "
                                "WHERE job_id=id) FROM sync_jobs ORDER BY created_at,rowid");
    }
    std::string onlyJob() const { return test::sqliteRows(dbPath(), "SELECT id FROM sync_jobs").at(0); }

    static test::ServiceDouble* double_;
    Context ctx_ = Context::background();
    test::TempDir dir_;
    test::SeededIdentity identity_;
    Store store_ = *NewStore(dir_.path(), "https://service.test");
    std::shared_ptr<Runtime> runtime_;
    std::string owner_;
    std::vector<std::string> ids_;
};

test::ServiceDouble* ArchiveSync::double_ = nullptr;

TEST_F(ArchiveSync, InvalidChoicesAreRefusedBeforeAnything) {
    const std::string& a = ids_[0];
    struct Case {
        const char* name;
        ArchiveUploadChoice input;
    } cases[] = {
        {"choice id not a uuid", [&] { auto c = choice({a}); c.ChoiceID = "c1"; return c; }()},
        {"sessions absent", [&] { auto c = choice({}); c.ArchiveSessionIDs.reset(); return c; }()},
        {"501 sessions", choice(std::vector<std::string>(501, a))},
        {"target not a uuid", choice({a}, "acct")},
        {"enabled without target", choice({a}, "")},
        {"enabled without sessions", choice({})},
        {"session not a uuid", choice({"s1"})},
        {"restore id not selected", [&] { auto c = choice({a}); c.RestoreArchiveSessionIDs = {{ids_[1]}}; return c; }()},
    };
    clearLog();
    for (const auto& c : cases) EXPECT_EQ(choose(c.input), "archive_sync_input_invalid") << c.name;
    EXPECT_TRUE(calls().empty());
    auto noScope = engine().ChooseReviewed(ctx_, std::nullopt, choice({a}));
    EXPECT_EQ(test::code(noScope), "native_connection_choice_required");
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(ArchiveSync, AnEnabledChoiceIsCheckedAgainstPrivacyTheAccountAndTheArchive) {
    saveLevel({ids_[1]});
    EXPECT_EQ(choose(choice({ids_[0]})), "upload_privacy_conversation_scope_not_allowed");
    saveLevel({ids_[0], ids_[1]});
    EXPECT_EQ(choose(choice({ids_[0]}, "3f2504e0-4f89-41d3-9a0c-0305e82c3309")), "account_target_unavailable");
    const std::string missing = "0b6c1a52-2f4e-4c4e-9d1a-00000000000f";
    saveLevel({ids_[0], missing});
    EXPECT_EQ(choose(choice({ids_[0], missing})), "local_archive_session_unavailable");
    EXPECT_FALSE(std::filesystem::exists(dbPath()));

    // Off: no checks at all, and an empty target is stored as null.
    auto off = choice({missing});
    off.Enabled = false;
    off.TargetAccountID.clear();
    clearLog();
    ASSERT_EQ(choose(off), "ok");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(storedChoice().find("targetAccountId")->isNull());
}

TEST_F(ArchiveSync, ScopeIdsFollowTheChoice) {
    const std::string a = ids_[0], b = ids_[1];
    // A repeated id is kept once, in its first place.
    auto first = choice({b, a, b});
    auto saved = engine().ChooseReviewed(ctx_, scope(), first);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*protocol::Encode(*saved->find("choice")->find("archiveSessionIds")), "[\"" + b + "\",\"" + a + "\"]");
    EXPECT_EQ(*protocol::Encode(*saved->find("choice")->find("revision")), "1");
    const auto scopeOf = [&](const std::string& id) {
        const Value stored = storedChoice();
        const Value* v = stored.find("scopeIds")->find(id);
        return v ? v->string() : std::string();
    };
    const std::string sa = scopeOf(a), sb = scopeOf(b);

    // The same request again writes nothing; the same id with other content fails.
    ASSERT_TRUE(engine().ChooseReviewed(ctx_, scope(), first)->find("queue"));
    auto changed = first;
    changed.ArchiveSessionIDs = {{a}};
    EXPECT_EQ(choose(changed), "archive_sync_original_choice_changed");
    // A new id with the same content and no restore ids writes nothing either.
    auto renamed = first;
    renamed.ChoiceID = *identity::RandomUUID();
    ASSERT_EQ(choose(renamed), "ok");
    EXPECT_EQ(*storedChoice().findString("choiceId"), first.ChoiceID);

    // Off keeps every scope id; on again gives fresh ones except to a stopped session.
    test::sqliteRows(dbPath(), "INSERT INTO sync_jobs VALUES('d','" + owner_ + "','" + double_->endpoint() + "','" +
                                   kAccount + "','" + a + "',1,'" + sa + "','c','t','{}','deleted',1,'a','a',NULL)");
    auto off = first;
    off.ChoiceID = *identity::RandomUUID();
    off.Enabled = false;
    ASSERT_EQ(choose(off), "ok");
    EXPECT_EQ(scopeOf(a), sa);
    EXPECT_EQ(scopeOf(b), sb);
    auto on = first;
    on.ChoiceID = *identity::RandomUUID();
    ASSERT_EQ(choose(on), "ok");
    EXPECT_EQ(scopeOf(a), sa) << "stopped";
    EXPECT_NE(scopeOf(b), sb);
    EXPECT_EQ(*engine().Settings(ctx_)->find("stoppedArchiveSessionIds"), Value(protocol::Array{Value(a)}));
    // A restore gives the stopped session a fresh scope.
    auto restore = on;
    restore.ChoiceID = *identity::RandomUUID();
    restore.RestoreArchiveSessionIDs = {{a}};
    ASSERT_EQ(choose(restore), "ok");
    EXPECT_NE(scopeOf(a), sa);

    // Another target drops the scope ids of sessions no longer selected.
    auto moved = choice({a}, kOtherAccount);
    ASSERT_EQ(choose(moved), "ok");
    EXPECT_EQ(scopeOf(b), "");
    EXPECT_EQ(*protocol::Encode(*storedChoice().find("revision")), "5");

    // The revision cannot pass 2^53 - 1.
    test::sqliteRows(dbPath(), "UPDATE sync_choices SET body_json=json_set(body_json,'$.revision',9007199254740991)");
    EXPECT_EQ(choose(choice({b})), "archive_sync_choice_invalid");
    test::sqliteRows(dbPath(), "UPDATE sync_choices SET body_json=json_set(body_json,'$.revision',9007199254740990)");
    ASSERT_EQ(choose(choice({b})), "ok");
    EXPECT_EQ(*protocol::Encode(*storedChoice().find("revision")), "9007199254740991");
}

TEST_F(ArchiveSync, APassSendsStatusCreateChunksAndCompleteOnce) {
    select();
    // Prepared ahead: the pass resumes this job, and the service ends up
    // holding exactly its chunks.
    ASSERT_TRUE(engine().Prepare(ctx_, {}, ids_[0], 0));
    std::string prepared;
    for (const std::string& chunk : test::sqliteRows(dbPath(), "SELECT content FROM sync_chunks ORDER BY sequence"))
        prepared += chunk;
    clearLog();
    const Value pass = flush();
    EXPECT_EQ(states(pass), "ready");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "create", "chunk", "complete"}));
    EXPECT_EQ(jobs(), std::vector<std::string>{"ready||0"});

    // The account on every request; the upload's types only on create, chunk and complete.
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        const std::string& path = entry.find("path")->string();
        if (!path.starts_with("/v2/account-archives/")) continue;
        std::string account;
        for (const Value& pair : entry.find("headers")->array())
            if (pair.array()[0].string() == "X-Nimbra-Account-ID") account = pair.array()[1].string();
        EXPECT_EQ(account, kAccount) << path;
    }
    const std::string create = bodies("/v2/account-archives/create").at(0);
    EXPECT_TRUE(create.starts_with("{\"id\":\"" + onlyJob() + "\",\"title\":\"codex ")) << create;
    EXPECT_NE(create.find(",\"uploadLevel\":\"conversation-archive\",\"includeFullConversation\":true}"),
              std::string::npos);
    const Value stored = *archivesState().find("archives")->find(onlyJob());
    EXPECT_EQ(stored.find("joined")->string(), prepared);
    const Value document = *protocol::Parse(stored.find("joined")->string());
    EXPECT_EQ(*document.findString("format"), "nimbra-private-conversation-v1");
    EXPECT_EQ(*document.find("session")->findString("archiveSessionId"), ids_[0]);

    // Current: one status for the ready job, nothing prepared.
    clearLog();
    EXPECT_EQ(states(flush()), "ready");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    // A new message gives a new snapshot.
    capture("s1", "m2", "more");
    clearLog();
    EXPECT_EQ(states(flush()), "ready,ready");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "status", "create", "chunk", "complete"}));
}

TEST_F(ArchiveSync, AFailedChunkIsResumedWithOnlyTheMissingChunks) {
    capture("s1", "m2", std::string(600000, 'x'));
    select();
    // The second chunk is stored, then its answer is lost.
    double_->fault("POST", "/v2/account-archives/chunk", R"("times":1,"skip":1,"apply":true,"drop":true)");
    const Value first = flush();
    ASSERT_EQ(states(first), "unknown");
    EXPECT_EQ(*first.find("items")->array()[0].find("originalOperationRetained"), Value(true));
    EXPECT_EQ(jobs(), std::vector<std::string>{"unknown|" + std::string(*first.find("items")->array()[0].findString(
                                                                 "error")) + "|3"});

    clearLog();
    EXPECT_EQ(states(flush()), "ready");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "chunk", "complete"}));
    EXPECT_TRUE(bodies("/v2/account-archives/chunk").at(0).find("\"sequence\":2,") != std::string::npos);
    EXPECT_EQ(jobs(), std::vector<std::string>{"ready||0"});
}

TEST_F(ArchiveSync, ARefusedOrLostCreateAndCompleteAreResumed) {
    select();
    fault("/v2/account-archives/create", R"("status":503,"json":{"error":"unavailable"})");
    ASSERT_EQ(states(flush()), "unknown");
    fault("/v2/account-archives/complete", R"("apply":true,"drop":true)");
    ASSERT_EQ(states(flush()), "unknown");
    clearLog();
    EXPECT_EQ(states(flush()), "ready");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    std::size_t creates = 0;
    const Value state = archivesState();
    for (const Value& effect : state.find("effects")->array()) creates += *effect.findString("action") == "create";
    EXPECT_EQ(creates, 1u);
}

TEST_F(ArchiveSync, AnswersThatDoNotMatchLeaveTheJobUnknown) {
    select();
    const struct {
        const char* path;
        const char* members;
        const char* want;
    } cases[] = {
        {"/v2/account-archives/status", R"("mutate":{"storedSequences":[0]})", "unknown"},
        {"/v2/account-archives/status", R"("mutate":{"storedSequences":"none"})", "unknown"},
        {"/v2/account-archives/create", R"("mutate":{"title":"other"})", "unknown"},
        {"/v2/account-archives/chunk", R"("mutate":{"stored":false})", "unknown"},
        {"/v2/account-archives/complete", R"("mutate":{"chunkCount":2})", "unknown"},
    };
    for (const auto& c : cases) {
        double_->control("/control/state", R"({"accountArchives":{"archives":{}}})");
        test::sqliteRows(dbPath(), "DELETE FROM sync_jobs;DELETE FROM sync_chunks");
        fault(c.path, c.members);
        clearLog();
        const Value pass = flush();
        ASSERT_EQ(states(pass), c.want) << c.members;
        EXPECT_EQ(*pass.find("items")->array()[0].findString("error"), "archive_sync_receipt_mismatch") << c.members;
        if (std::string_view(c.path).ends_with("chunk")) {
            EXPECT_EQ(calls().back(), "chunk") << "no complete after a chunk not stored";
        }
    }
    // A title padded with white space is the same title.
    double_->control("/control/state", R"({"accountArchives":{"archives":{}}})");
    test::sqliteRows(dbPath(), "DELETE FROM sync_jobs;DELETE FROM sync_chunks");
    ASSERT_TRUE(engine().Prepare(ctx_, {}, ids_[0], 0));
    const std::string title = test::sqliteRows(dbPath(), "SELECT title FROM sync_jobs").at(0);
    fault("/v2/account-archives/create", R"("mutate":{"title":" )" + title + R"(\u3000"})");
    EXPECT_EQ(states(flush()), "ready");
}

TEST_F(ArchiveSync, TheServiceEndsCopiesByStatusAndRefusal) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    // A ready copy that is gone: deleted, and the session stops.
    double_->control("/control/state", R"({"accountArchives":{"forceAbsent":[")" + job + R"("]}})");
    EXPECT_EQ(states(flush()), "deleted");
    EXPECT_EQ(*engine().Prepare(ctx_, {}, ids_[0], 0)->findString("state"), "owner-deleted");

    // Deleted because it expired: expired.
    auto again = choice({ids_[1]});
    ASSERT_EQ(choose(again), "ok");
    ASSERT_EQ(states(flush()), "ready");
    const std::string second = test::sqliteRows(dbPath(), "SELECT id FROM sync_jobs WHERE state='ready'").at(0);
    double_->control("/control/state", R"({"accountArchives":{"forceAbsent":[],"expireDeleted":[")" + second + R"("]}})");
    EXPECT_EQ(states(flush()), "expired");

    // A create refused as deleted, confirmed by a status saying expired.
    capture("s2", "m2", "new");
    double_->control("/control/state", R"({"accountArchives":{"expireDeleted":[]}})");
    // The second status must name the job: its id comes from preparing it first.
    const Value prepared = *engine().Prepare(ctx_, {}, ids_[1], 0);
    const std::string id = *prepared.find("job")->findString("id");
    double_->control("/control/state", R"({"accountArchives":{"refuseCreate":[")" + id + R"("]}})");
    double_->fault("POST", "/v2/account-archives/status",
                   R"("times":1,"skip":1,"json":{"id":")" + id + R"(","state":"expired","storedSequences":[]})");
    const Value refused = *engine().Resume(ctx_, {}, id);
    EXPECT_EQ(*refused.findString("state"), "expired");
    EXPECT_EQ(*refused.findString("error"), "archive_deleted");
}

TEST_F(ArchiveSync, ArchiveCopiesAreListedReadExportedAndCleanedUp) {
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

// The journal record of the archive deletion of job.
Value deletionRecord(const Store& store, const std::string& owner, const std::string& job) {
    Value record;
    (void)store.With(Context::background(), Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(readJSON(connectionRecordPath(directory, uploadCloudDeleteKey(store.endpoint(), owner, "archive",
                                                                          {.TargetAccountID = kAccount, .ID = job})),
                     record));
        return {};
    });
    return record;
}

TEST_F(ArchiveSync, ALostArchiveDeleteIsSettledFromTheStatusAndAFailedCleanUpFinishedLater) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    const UploadCloudQuery query{.TargetAccountID = kAccount, .ID = job};

    fault("/v2/account-archives/delete", R"("apply":true,"drop":true)");
    const Value lost = *engine().DeleteCloudReviewed(ctx_, scope(), query);
    EXPECT_EQ(*lost.findString("state"), "unknown");
    EXPECT_EQ(*lost.find("reconciliationRequired"), Value(true));
    EXPECT_EQ(*deletionRecord(store_, owner_, job).findString("state"), "unknown");

    // The clean-up fails once: the record stays confirmed with its clean-up pending.
    test::sqliteRows(dbPath(), "ALTER TABLE sync_chunks RENAME TO held");
    clearLog();
    EXPECT_FALSE(engine().DeleteCloudReviewed(ctx_, scope(), query));
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(*deletionRecord(store_, owner_, job).find("cleanupPending"), Value(true));

    // The next pass settles it without a delete and marks the job deleted.
    test::sqliteRows(dbPath(), "ALTER TABLE held RENAME TO sync_chunks");
    clearLog();
    const Value pass = flush();
    EXPECT_EQ(states(pass), "deleted");
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(*deletionRecord(store_, owner_, job).find("cleanupPending"), Value(false));
    EXPECT_EQ(jobs(), std::vector<std::string>{"deleted||0"});
    // Reconcile-only on a finished deletion is superseded.
    EXPECT_EQ(*engine().deleteCloud(ctx_, scope(), true, query)->findString("state"), "superseded");
}

TEST_F(ArchiveSync, ADeleteOfAnArchiveCopyThatNeverTookEffectIsSentOnceMore) {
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

TEST_F(ArchiveSync, TheDeletionJournalMovesOnlyAsFarAsTheStatusShows) {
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
        const Value record = deletionRecord(store_, owner_, job);
        std::string after = "none";
        if (record.isAnyObject()) {
            const Value* pending = record.find("cleanupPending");
            after = *record.findString("state") + "/" + (pending ? *protocol::Encode(*pending) : "");
        }
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST_F(ArchiveSync, ASessionGoneLocallyEndsItsJobs) {
    select();
    capture("s1", "m2", std::string(300000, 'y'));
    fault("/v2/account-archives/chunk", R"("drop":true)");
    ASSERT_EQ(states(flush()), "unknown");
    test::sqliteRows(dir_ / "conversation-archive/private.sqlite",
                     "DELETE FROM archive_sessions WHERE id='" + ids_[0] + "'");
    clearLog();
    EXPECT_EQ(states(flush()), "");
    EXPECT_TRUE(calls().empty());
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_TRUE(jobs()[0].starts_with("local-deleted|") && jobs()[0].ends_with("|0")) << jobs()[0];
}

class WorkCloud : public ArchiveSync {
protected:
    void SetUp() override {
        ArchiveSync::SetUp();
        if (IsSkipped()) return;
        saveLevel({ids_[0]});
        WorkObservationInput input{
            .host = "codex", .sessionId = "w1", .sourceId = "o1", .kind = "message",
            .source = WorkSource{.kind = "host-event", .messageId = "m1"},
            .content = WorkContent{.excerpt = "step", .retained = "excerpt", .availableFromHost = true}};
        workId_ = *ObserveWork(ctx_, store_, input)->findString("workId");
        WorkUploadChoice work{.choiceId = *identity::RandomUUID(), .enabled = true, .targetAccountId = kAccount,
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
