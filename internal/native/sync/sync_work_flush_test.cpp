// Work sync against the service double over TLS: the reviewed choice, the
// pass that stores each operation exactly once across lost answers, crashes
// and a second process, the service's refusals and answers that do not match.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/archive/archive_test_support.h"
#include "native/history/history_capture.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_double_fixture.h"
#include "native/sync/sync_work_store.h"
#include "native/testing/service_double.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

using test::kAccount;
using test::kOtherAccount;

class WorkSync : public test::SyncDoubleFixture {
protected:
    void SetUp() override {
        SyncDoubleFixture::SetUp();
        if (stopped()) return;
        ASSERT_EQ(owner_, identity_.subject);
        accounts(std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":")" + double_->endpoint() +
                 R"(","displayName":"Own"}])");
        saveLevel("work-content");
        workId_ = observe("o1", "first step");
    }

    WorkUpload engine() const { return WorkUpload(*runtime_); }

    void saveLevel(std::string level) {
        auto saved = SetUploadPrivacyReviewed(ctx_, store_, UploadPrivacySelection{.level = std::move(level)}, scope());
        ASSERT_TRUE(saved) << saved.error().text();
    }
    std::string observe(std::string sourceId, std::string excerpt, std::string sessionId = "s1") {
        return observeWork(std::move(sessionId), std::move(sourceId), std::move(excerpt));
    }

    static WorkUploadChoice choice(std::vector<std::string> workIds, std::string target = kAccount) {
        return WorkUploadChoice{.choiceId = *identityformat::RandomUUID(),
                                .enabled = true,
                                .targetAccountId = std::move(target),
                                .workIds = std::move(workIds),
                                .includeExisting = true};
    }
    // The code of a failed choice, or "ok".
    std::string choose(const WorkUploadChoice& input) {
        auto done = engine().ChooseReviewed(ctx_, scope(), input);
        return done ? "ok" : std::string(done.error().code());
    }
    void select() { ASSERT_EQ(choose(choice({workId_})), "ok"); }

    Value flush() {
        auto done = engine().Flush(ctx_, "");
        EXPECT_TRUE(done) << done.error().text();
        return done ? *done : Value();
    }
    Value accountWork() const { return *double_->controlGet("/control/state").find("accountWork"); }
    std::size_t effects() const {
        const Value state = accountWork();
        return state.find("effects")->array().size();
    }

    std::vector<std::string> jobs() const {
        return test::sqliteRows(dir_ / "work-history/sync.sqlite",
                                "SELECT state||'|'||coalesce(error_code,'') FROM work_sync_jobs ORDER BY updated_at");
    }

    std::string workId_;
};

TEST_F(WorkSync, InvalidChoicesAreRefusedBeforeAnything) {
    const std::string longId(513, 'w');
    struct Case {
        const char* name;
        WorkUploadChoice input;
    } cases[] = {
        {"choice id not a uuid",
         [] {
             auto c = choice({"w"});
             c.choiceId = "c1";
             return c;
         }()},
        {"work ids absent",
         [] {
             auto c = choice({});
             c.workIds.reset();
             return c;
         }()},
        {"501 work ids", choice(std::vector<std::string>(501, "w"))},
        {"target not a uuid", choice({"w"}, "acct")},
        {"enabled without target", choice({"w"}, "")},
        {"enabled without works or future work", choice({})},
        {"empty work id", choice({""})},
        {"work id of 513 units", choice({longId})},
        {"restore id not selected",
         [] {
             auto c = choice({"w"});
             c.restoreWorkIds = {{"x"}};
             return c;
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(choose(c.input), "work_sync_input_invalid") << c.name;
    auto future = choice({});
    future.includeFutureWork = true;
    EXPECT_EQ(choose(future), "ok");

    auto noScope = engine().ChooseReviewed(ctx_, std::nullopt, choice({workId_}));
    ASSERT_FALSE(noScope);
    EXPECT_EQ(noScope.error().code(), "native_connection_choice_required");
    EXPECT_EQ(noScope.error().status(), 409);
}

TEST_F(WorkSync, ChecksTheLevelTheAccountAndTheWorks) {
    saveLevel("local-only");
    clearLog();
    EXPECT_EQ(choose(choice({workId_})), "local_upload_type_not_allowed");
    EXPECT_TRUE(calls().empty());
    saveLevel("work-content");

    EXPECT_EQ(choose(choice({workId_}, kOtherAccount)), "account_target_unavailable");
    // The account id is compared as the service writes it.
    std::string upper = kAccount;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(choose(choice({workId_}, upper)), "account_target_unavailable");
    accounts(std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":"https://elsewhere.test"}])");
    EXPECT_EQ(choose(choice({workId_})), "account_target_unavailable");
    accounts(std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":")" + double_->endpoint() + R"("}])");
    EXPECT_EQ(choose(choice({workId_, "w-missing"})), "local_work_unavailable");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work-history/sync.sqlite"));

    clearLog();
    EXPECT_EQ(choose(choice({workId_, workId_})), "ok");
    EXPECT_EQ(calls(), std::vector<std::string>{"accounts"});
    auto accounts = engine().Accounts(ctx_);
    ASSERT_TRUE(accounts) << accounts.error().text();
    EXPECT_EQ(*accounts->findString("subjectId"), owner_);
}

TEST_F(WorkSync, ReplaysRestoresTargetSwitchesAndDeselection) {
    const std::string second = observe("p1", "other", "s2");
    auto first = choice({workId_, second});
    first.includeFutureWork = true;
    auto written = engine().ChooseReviewed(ctx_, scope(), first);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written->find("choice")->findString("choiceId"), first.choiceId);
    const std::string selectedAt = *written->find("choice")->findString("selectedAt");
    const auto scopes = [&] {
        return test::sqliteRows(dir_ / "work-history/sync.sqlite",
                                "SELECT work_id||'|'||scope_id||'|'||blocked FROM work_sync_scopes ORDER BY work_id");
    };
    const auto before = scopes();
    ASSERT_EQ(before.size(), 2u);

    // The same choice again writes nothing; the same id with other content fails.
    auto again = engine().ChooseReviewed(ctx_, scope(), first);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->find("queue")) << "the settings view";
    auto changed = first;
    changed.workIds = {{workId_}};
    EXPECT_EQ(choose(changed), "work_sync_original_choice_changed");
    auto restored = first;
    restored.restoreWorkIds = {{workId_}};
    EXPECT_EQ(choose(restored), "work_sync_original_choice_changed");

    // A new id with the same content and no restore list is not stored.
    auto renamed = first;
    renamed.choiceId = *identityformat::RandomUUID();
    renamed.workIds = {{second, workId_}};
    ASSERT_TRUE(engine().ChooseReviewed(ctx_, scope(), renamed));
    auto settings = *engine().Settings(ctx_);
    EXPECT_EQ(*settings.find("choice")->findString("choiceId"), first.choiceId);

    // Deselecting keeps the scopes and future work's start; the work becomes excluded.
    auto narrowed = first;
    narrowed.choiceId = *identityformat::RandomUUID();
    narrowed.workIds = {{workId_}};
    auto out = engine().ChooseReviewed(ctx_, scope(), narrowed);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*protocol::Encode(*out->find("choice")->find("excludedWorkIds")), "[\"" + second + "\"]");
    EXPECT_EQ(*out->find("choice")->findString("selectedAt"), selectedAt);
    EXPECT_EQ(scopes(), before);
    auto widened = first;
    widened.choiceId = *identityformat::RandomUUID();
    out = engine().ChooseReviewed(ctx_, scope(), widened);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*protocol::Encode(*out->find("choice")->find("excludedWorkIds")), "[]");
    // Selected again after being dropped: a new scope; the other work keeps its own.
    const auto after = scopes();
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i] == before[i], !after[i].starts_with(second)) << after[i];

    // A blocked scope stays blocked until restored; a restore gives a new scope.
    test::sqliteRows(dir_ / "work-history/sync.sqlite",
                     "UPDATE work_sync_scopes SET blocked=1 WHERE work_id='" + workId_ + "'");
    auto kept = widened;
    kept.choiceId = *identityformat::RandomUUID();
    kept.includeExisting = false;
    ASSERT_TRUE(engine().ChooseReviewed(ctx_, scope(), kept));
    auto blocked =
        test::sqliteRows(dir_ / "work-history/sync.sqlite",
                         "SELECT scope_id||'|'||blocked FROM work_sync_scopes WHERE work_id='" + workId_ + "'");
    EXPECT_TRUE(blocked[0].ends_with("|1"));
    auto unblock = kept;
    unblock.choiceId = *identityformat::RandomUUID();
    unblock.restoreWorkIds = {{workId_}};
    ASSERT_TRUE(engine().ChooseReviewed(ctx_, scope(), unblock));
    auto fresh =
        test::sqliteRows(dir_ / "work-history/sync.sqlite",
                         "SELECT scope_id||'|'||blocked FROM work_sync_scopes WHERE work_id='" + workId_ + "'");
    EXPECT_TRUE(fresh[0].ends_with("|0"));
    EXPECT_NE(fresh[0], blocked[0].substr(0, blocked[0].size() - 1) + "0");

    // Another target: new scopes everywhere and a new start of future work.
    accounts(std::string(R"([{"accountId":")") + kOtherAccount + R"(","endpoint":")" + double_->endpoint() + R"("}])");
    auto moved = unblock;
    moved.choiceId = *identityformat::RandomUUID();
    moved.targetAccountId = kOtherAccount;
    moved.restoreWorkIds.reset();
    const auto old = scopes();
    out = engine().ChooseReviewed(ctx_, scope(), moved);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(*out->find("choice")->findString("selectedAt"), selectedAt);
    const auto now = scopes();
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_NE(now[i], old[i]);
}

TEST_F(WorkSync, APassNeedsABoundedWorkIdAndAnEnabledChoice) {
    auto tooLong = engine().Flush(ctx_, std::string(513, 'w'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code(), "work_sync_input_invalid");
    clearLog();
    EXPECT_EQ(*protocol::Encode(flush()), R"({"state":"not-selected","items":[],"networkStarted":false})");
    auto off = choice({});
    off.enabled = false;
    off.targetAccountId.clear();
    off.workIds = {{workId_}};
    ASSERT_EQ(choose(off), "ok");
    EXPECT_EQ(*flush().findString("state"), "not-selected");
    EXPECT_TRUE(calls().empty());
}

TEST_F(WorkSync, OneFlushStoresOnceAndTheNextSendsNothing) {
    // A work listed twice is handled once.
    ASSERT_EQ(choose(choice({workId_, workId_})), "ok");
    clearLog();
    const Value pass = flush();
    EXPECT_EQ(*pass.findString("state"), "processed");
    EXPECT_EQ(states(pass), "stored");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "put"}));
    EXPECT_EQ(jobs(), std::vector<std::string>{"stored|"});

    // The store carried the job's target and the data types of the document.
    bool checked = false;
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        if (entry.find("path")->string() != "/v2/account-work/put") continue;
        const std::string body = entry.find("body")->string();
        EXPECT_TRUE(body.starts_with("{\"operationId\":")) << body;
        EXPECT_NE(body.find("\"expectedRevision\":0,\"data\":{"), std::string::npos) << body;
        bool account = false;
        for (const Value& pair : entry.find("headers")->array())
            if (pair.array()[0].string() == "X-Nimbra-Account-ID") account = pair.array()[1].string() == kAccount;
        EXPECT_TRUE(account);
        checked = true;
    }
    EXPECT_TRUE(checked);

    clearLog();
    EXPECT_EQ(states(flush()), "");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(effects(), 1u);
}

TEST_F(WorkSync, AStoreAppliedThenDroppedIsSettledFromTheStatus) {
    select();
    fault("/v2/account-work/put", R"("apply":true,"drop":true)");
    const Value first = flush();
    ASSERT_EQ(states(first), "unknown");
    EXPECT_TRUE(*first.find("items")->array()[0].find("originalOperationRetained") == Value(true));
    EXPECT_EQ(effects(), 1u);

    clearLog();
    EXPECT_EQ(states(flush()), "stored");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(jobs(), std::vector<std::string>{"stored|"});
    EXPECT_EQ(effects(), 1u);
}

TEST_F(WorkSync, AStoreThatNeverReachedTheServiceGoesAgainOnce) {
    select();
    const struct {
        const char* name;
        const char* path;
        const char* members;
        const char* code;
    } faults[] = {
        {"store answered 503", "/v2/account-work/put", R"("status":503,"json":{"error":"unavailable"})", "unavailable"},
        {"store dropped", "/v2/account-work/put", R"("drop":true)", "native_request_transport_failed"},
        {"session expired between status and store", "/v2/account-work/status",
         R"("through":true,"expireSessions":true)", "session_expired"},
    };
    std::size_t stored = 0;
    for (const auto& f : faults) {
        if (stored > 0) observe(std::string("next-") + f.name, "another step");
        fault(f.path, f.members);
        clearLog();
        const Value failed = flush();
        ASSERT_EQ(states(failed), "unknown") << f.name;
        EXPECT_EQ(jobs().back(), std::string("unknown|") + f.code) << f.name;
        EXPECT_EQ(calls(), (std::vector<std::string>{"status", "put"})) << f.name;
        const std::vector<std::string> first = bodies("/v2/account-work/put");
        EXPECT_EQ(effects(), stored) << f.name;

        // The fault has cleared: the status shows the copy where the claim
        // found it, so the same store goes again and is applied once.
        clearLog();
        EXPECT_EQ(states(flush()), "stored") << f.name;
        EXPECT_EQ(calls(), (std::vector<std::string>{"status", "put"})) << f.name;
        EXPECT_EQ(bodies("/v2/account-work/put"), first) << f.name;
        EXPECT_EQ(jobs().back(), "stored|") << f.name;
        EXPECT_EQ(effects(), ++stored) << f.name;
        clearLog();
        EXPECT_EQ(states(flush()), "") << f.name;
        EXPECT_TRUE(calls().empty()) << f.name;
    }

    // A failed store and a local change before the next pass: the open store
    // goes first, then the change, each applied once.
    fault("/v2/account-work/put", R"("status":503,"json":{"error":"unavailable"})");
    observe("before-change", "a step");
    ASSERT_EQ(states(flush()), "unknown");
    observe("after-change", "a later step");
    EXPECT_EQ(states(flush()), "stored,stored");
    EXPECT_EQ(effects(), stored + 2);
}

TEST_F(WorkSync, AStoreIsNotSentAgainOnceTheCopyMovedOn) {
    select();
    fault("/v2/account-work/put", R"("drop":true)");
    ASSERT_EQ(states(flush()), "unknown");
    // Another store took the revision the claim expected.
    double_->control("/control/state",
                     std::string(R"({"accountWork":{"copies":{")") + kAccount + "/" + workId_ +
                         R"(":{"audience":"owner-only","revision":1,"state":"stored","originSubjectId":")" + owner_ +
                         R"(","scopeId":"s","lastOperationId":"o","data":{}}}}})");
    clearLog();
    const Value pass = flush();
    ASSERT_EQ(states(pass), "unknown");
    EXPECT_TRUE(*pass.find("items")->array()[0].find("reconciliationRequired") == Value(true));
    EXPECT_EQ(jobs().back(), "unknown|work_sync_original_receipt_unresolved");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(effects(), 0u);
}

TEST_F(WorkSync, AFailedStatusLeavesTheJobPreparedForTheNextPass) {
    select();
    for (const char* members : {R"("drop":true)", R"("status":503,"json":{"error":"unavailable"})"}) {
        double_->control("/control/state", R"({"accountWork":{"copies":{},"effects":[],"receipts":{}}})");
        fault("/v2/account-work/status", members);
        clearLog();
        const Value pass = flush();
        ASSERT_EQ(states(pass), "prepared") << members;
        EXPECT_EQ(calls(), std::vector<std::string>{"status"});
        EXPECT_TRUE(jobs().back().starts_with("prepared|")) << members;
        EXPECT_NE(jobs().back(), "prepared|");
        EXPECT_EQ(states(flush()), "stored");
        EXPECT_EQ(effects(), 1u);
        // A later work change gives the next job.
        observe(std::string("more-") + members, "more");
    }
}

TEST_F(WorkSync, AnOwnerDeletedCopyBlocksTheScope) {
    select();
    double_->control("/control/state", std::string(R"({"accountWork":{"ownerDeleted":[")") + kAccount + R"("]}})");
    EXPECT_EQ(states(flush()), "deleted");
    EXPECT_EQ(jobs(), std::vector<std::string>{"deleted|account_work_owner_deleted"});
    clearLog();
    EXPECT_EQ(states(flush()), "");
    EXPECT_TRUE(calls().empty());
    auto settings = *engine().Settings(ctx_);
    EXPECT_TRUE(*settings.find("sources")->array()[0].find("blocked") == Value(true));
}

TEST_F(WorkSync, StoreAnswersThatDoNotMatchAreNeverSentAgain) {
    const struct {
        const char* name;
        std::string members;
    } cases[] = {
        {"another last operation", R"("mutate":{"lastOperationId":"00000000-0000-4000-8000-000000000000"})"},
        {"revision as text", R"("mutate":{"revision":"1"})"},
        {"revision 2^53", R"("mutate":{"revision":9007199254740992})"},
        {"no completeConversation", R"("remove":["completeConversation"])"},
        {"accepted revision differs", R"("mutate":{"acceptedRevision":2})"},
        {"audience in capitals", R"("mutate":{"audience":"OWNER-ONLY"})"},
        {"another account", std::string(R"("mutate":{"accountId":")") + kOtherAccount + "\"}"},
    };
    select();
    int n = 0;
    for (const auto& c : cases) {
        observe("x" + std::to_string(++n), "change");
        fault("/v2/account-work/put", c.members);
        const Value pass = flush();
        ASSERT_EQ(states(pass), "unknown") << c.name;
        EXPECT_EQ(jobs().back(), "unknown|work_sync_receipt_mismatch") << c.name;
        // The claimed job is settled from the status, never stored again.
        clearLog();
        EXPECT_EQ(states(flush()), "stored") << c.name;
        EXPECT_EQ(calls(), std::vector<std::string>{"status"}) << c.name;
        EXPECT_EQ(effects(), static_cast<std::size_t>(n)) << c.name;
    }
}

TEST_F(WorkSync, StatusAnswersThatDoNotMatchSendNoStore) {
    select();
    for (const char* members : {R"("mutate":{"revision":9007199254740992})", R"("mutate":{"revision":-1})",
                                R"("mutate":{"state":"expired"})", R"("mutate":{"workId":"w-other"})"}) {
        fault("/v2/account-work/status", members);
        clearLog();
        ASSERT_EQ(states(flush()), "prepared") << members;
        EXPECT_EQ(jobs().back(), "prepared|work_sync_receipt_mismatch") << members;
        EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    }
    EXPECT_EQ(effects(), 0u);
}

TEST_F(WorkSync, TheRevisionBoundary) {
    select();
    const std::string copy = std::string(R"({"accountWork":{"copies":{")") + kAccount + "/" + workId_ +
                             R"(":{"audience":"owner-only","revision":REV,"state":"stored","originSubjectId":")" +
                             owner_ + R"(","scopeId":"s","lastOperationId":"o","data":{}}}}})";
    const auto seedRevision = [&](const char* revision) {
        std::string text = copy;
        text.replace(text.find("REV"), 3, revision);
        double_->control("/control/state", text);
    };
    seedRevision("9007199254740991");
    const Value refused = flush();
    ASSERT_EQ(states(refused), "not-synced");
    EXPECT_EQ(*refused.find("items")->array()[0].findString("error"), "work_sync_revision_invalid");
    EXPECT_EQ(jobs(), std::vector<std::string>{"prepared|"});

    seedRevision("9007199254740990");
    const Value stored = flush();
    ASSERT_EQ(states(stored), "stored");
    EXPECT_EQ(*protocol::Encode(*stored.find("items")->array()[0].find("revision")), "9007199254740991");
}

TEST_F(WorkSync, TheGateRefusesAStoreAfterTheLevelWasLowered) {
    select();
    // The status answer is held while the person lowers the level.
    fault("/v2/account-work/status", R"("through":true,"delay":1.5)");
    std::thread lower([&] {
        std::this_thread::sleep_for(500ms);
        UploadPrivacySelection selection{.level = "history-overview"};
        auto saved = SetUploadPrivacyReviewed(ctx_, store_, selection, scope());
        EXPECT_TRUE(saved) << saved.error().text();
    });
    const Value pass = flush();
    lower.join();
    ASSERT_EQ(states(pass), "unknown");
    EXPECT_EQ(jobs(), std::vector<std::string>{"unknown|local_upload_type_not_allowed"});
    EXPECT_EQ(effects(), 0u);
    clearLog();
    flush();
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(effects(), 0u);
}

// Runs one pass in a child process on a runtime of its own; the child's pid.
pid_t flushInChild(const std::function<std::shared_ptr<Runtime>()>& make) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto runtime = make();
        auto done = runtime ? WorkUpload(*runtime).Flush(Context::background(), "") : Result<Value>(Value());
        ::_exit(done ? 0 : 1);
    }
    return pid;
}

TEST_F(WorkSync, ACrashBetweenStoreAndMarkIsSettledByTheNextPass) {
    select();
    // The store is applied, then its answer is held until the child is gone.
    fault("/v2/account-work/put", R"("through":true,"hold":30)");
    pid_t child = flushInChild([&] { return newRuntime(); });
    ASSERT_GT(child, 0);
    for (int i = 0; i < 200 && effects() == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(effects(), 1u);
    EXPECT_EQ(jobs(), std::vector<std::string>{"unknown|"});

    clearLog();
    EXPECT_EQ(states(flush()), "stored");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_EQ(effects(), 1u);
}

TEST_F(WorkSync, TwoProcessesFlushingAtOnceStoreOnce) {
    select();
    // Both passes read the status before either claims.
    fault("/v2/account-work/status", R"("through":true,"delay":0.5)");
    fault("/v2/account-work/status", R"("through":true,"delay":0.5)");
    clearLog();
    pid_t a = flushInChild([&] { return newRuntime(); });
    pid_t b = flushInChild([&] { return newRuntime(); });
    int status = 0;
    ::waitpid(a, &status, 0);
    ::waitpid(b, &status, 0);
    std::size_t puts = 0;
    for (const std::string& call : calls()) puts += call == "put";
    EXPECT_EQ(puts, 1u);
    EXPECT_EQ(effects(), 1u);
    EXPECT_EQ(jobs(), std::vector<std::string>{"stored|"});
}

}  // namespace
}  // namespace nimbra::native
