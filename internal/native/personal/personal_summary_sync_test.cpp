// The personal summary sync pass against the service double, the
// connection's clock set by the test: the journalled sync choice across lost
// answers, conflicts and supersession; the queue with its claims, receipts,
// retry schedule, conflicts and versions held back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "jstext/jstext.h"
#include "native/personal/personal_summary_store.h"
#include "native/personal/personal_summary_test_support.h"
#include "protocol/number_of.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;
using test::encoded;
using test::json;
using test::summaryContent;
using test::uuid;

const std::string kRoom = uuid(1);
const std::string kMessage = uuid(10);

class SummarySync : public test::SummaryDouble {
protected:
    Result<Value> tryPass() {
        connect();
        auto op = begin();
        std::lock_guard lock(summaries().syncMu);
        return summaries().synchronize(op.context(), op.lease);
    }
    Value pass() {
        auto result = tryPass();
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result : Value();
    }
    std::string passCode() {
        auto result = tryPass();
        return result ? "ok" : std::string(result.error().code());
    }
    std::string created(const std::string& content = summaryContent()) {
        auto saved = save(saveInput("", kRoom, 0, content));
        EXPECT_TRUE(saved) << saved.error().text();
        return saved ? *saved->findString("summaryId") : "";
    }
    void enable(const std::string& members = "") {
        auto chosen = choose(R"({"enabled":true)" + members + "}");
        ASSERT_TRUE(chosen) << chosen.error().text();
    }
    // A summary queued under a confirmed choice, due now; its id.
    std::string queuedAndDue(const std::string& content = summaryContent()) {
        connect();
        const std::string id = created(content);
        enable();
        EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
        advance(10);
        clearLog();
        return id;
    }
    Value entry(std::size_t index = 0) {
        const Value state = record();
        const Array& queue = state.find("queue")->array();
        return index < queue.size() ? queue[index] : Value();
    }
    Value summary(const std::string& id) { return *record().find("summaries")->find(id); }
    std::vector<std::string> putVersions() {
        std::vector<std::string> out;
        for (const Value& body : bodies("put")) out.push_back(*body.findString("versionId"));
        return out;
    }
    static std::string state(const Value& result) { return *result.findString("state"); }
};

TEST_F(SummarySync, NothingToDoReadsTheChoiceOnly) {
    queuedAndDue();
    ASSERT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    clearLog();
    const std::string before = test::readFile(recordPath());
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    EXPECT_EQ(calls(), std::vector<std::string>{"preferences/read"});
    EXPECT_EQ(test::readFile(recordPath()), before);
}

TEST_F(SummarySync, WithoutBindingOrChoiceNothingIsSent) {
    created();
    {
        auto op = begin();
        EXPECT_EQ(encoded(*summaries().synchronize(op.context(), op.lease)),
                  R"({"reason":"matching_binding_required","state":"local"})");
    }
    EXPECT_EQ(encoded(pass()), R"({"reason":"matching_binding_required","state":"local"})");
    ASSERT_TRUE(choose(R"({"enabled":false})"));
    // The refusal is sent to the service like any choice.
    EXPECT_EQ(encoded(pass()), R"({"newUploads":0,"state":"declined"})");
    EXPECT_EQ(protocol::TruncatedInteger(service().find("preferences")->find(identity_.subject)->find("revision")), 1);
    EXPECT_TRUE(bodies("put").empty());
}

TEST_F(SummarySync, ChoiceIsJournalledBeforeItIsSaved) {
    connect();
    const std::string id = created();
    enable(R"(,"roomIds":[")" + kRoom + R"("],"includeExisting":true)");
    // The save is lost before the service acts on it.
    fault("preferences/save", R"("drop":true)");
    EXPECT_EQ(encoded(pass()), R"({"originalOperationRetained":true,"state":"preference-unknown"})");
    const Value journalled = *record().find("preferenceOperation");
    EXPECT_EQ(encoded(journalled),
              encoded(json(R"({"state":"unknown","input":{"endpoint":")" + double_->endpoint() +
                           R"(","expectedRevision":0,"enabled":true,"roomIds":[")" + kRoom +
                           R"("],"includeExisting":true},"choice":)" + encoded(*record().find("preference")) + "}")));
    EXPECT_TRUE(bodies("put").empty());

    // The next pass sends the same body again and the choice is confirmed.
    advance(10);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    const auto saves = bodies("preferences/save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(encoded(saves[0]), encoded(saves[1]));
    EXPECT_FALSE(record().find("preferenceOperation"));
    const Value preference = *record().find("preference");
    EXPECT_EQ(*preference.findString("state"), "enabled");
    EXPECT_EQ(encoded(*preference.find("needsPreferenceSync")), "false");
    EXPECT_EQ(protocol::TruncatedInteger(preference.find("cloudRevision")), 1);
    EXPECT_EQ(*summary(id).findString("syncState"), "synced");
}

TEST_F(SummarySync, ADroppedSaveIsSettledWithoutASecondSave) {
    connect();
    created();
    enable();
    fault("preferences/save", R"("apply":true,"drop":true)");
    EXPECT_EQ(state(pass()), "preference-unknown");
    advance(10);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(bodies("preferences/save").size(), 1u);
    EXPECT_EQ(service().find("saves")->array().size(), 1u);
    EXPECT_EQ(*record().find("preference")->findString("state"), "enabled");
}

TEST_F(SummarySync, AChoiceTheServiceMovedPastIsAConflictUntilChosenAgain) {
    connect();
    created();
    enable();
    fault("preferences/save", R"("apply":true,"drop":true)");
    EXPECT_EQ(state(pass()), "preference-unknown");
    // Another device's choice is stored after this one.
    seedService(R"("preferences":{")" + identity_.subject + R"(":{"revision":2,"endpoint":")" + double_->endpoint() +
                R"(","enabled":false,"roomIds":null,"includeExisting":true,"enabledSince":null}})");
    EXPECT_EQ(encoded(pass()),
              R"({"originalOperationRetained":true,"remoteRevision":2,"state":"preference-conflict"})");
    EXPECT_EQ(*record().find("preferenceOperation")->findString("state"), "conflict");
    clearLog();
    EXPECT_EQ(encoded(pass()), R"({"originalOperationRetained":true,"state":"preference-conflict"})");
    EXPECT_TRUE(calls().empty());

    // Choosing again clears the conflict; the new choice is saved over revision 2.
    enable();
    EXPECT_FALSE(record().find("preferenceOperation"));
    advance(10);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(protocol::TruncatedInteger(bodies("preferences/save").back().find("expectedRevision")), 2);
    EXPECT_EQ(protocol::TruncatedInteger(record().find("preference")->find("cloudRevision")), 3);
}

TEST_F(SummarySync, ANewChoiceSupersedesAnUnsettledOne) {
    connect();
    created();
    enable(R"(,"includeExisting":true)");
    fault("preferences/save", R"("drop":true)");
    EXPECT_EQ(state(pass()), "preference-unknown");
    enable(R"(,"roomIds":[")" + kRoom + R"("])");
    EXPECT_EQ(*record().find("preferenceOperation")->findString("state"), "unknown");
    advance(10);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    const auto saves = bodies("preferences/save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(encoded(*saves[1].find("roomIds")), R"([")" + kRoom + R"("])");
    EXPECT_EQ(protocol::TruncatedInteger(saves[1].find("expectedRevision")), 0);
    EXPECT_EQ(encoded(*service().find("preferences")->find(identity_.subject)->find("roomIds")),
              R"([")" + kRoom + R"("])");
    EXPECT_FALSE(record().find("preferenceOperation"));
}

TEST_F(SummarySync, ASupersededSaveThatWasAppliedLeadsToTheNewChoice) {
    connect();
    created();
    enable();
    fault("preferences/save", R"("drop":true)");
    EXPECT_EQ(state(pass()), "preference-unknown");
    enable(R"(,"roomIds":[")" + kRoom + R"("])");
    // The first save reaches the service late, just before the superseding
    // one arrives, which is refused.
    fault("preferences/save", R"("status":409,"json":{"error":"summary_preference_conflict"})");
    connection_->beforeCall = [&](std::string_view path) {
        if (path != "/v2/personal-summaries/preferences/save") return;
        seedService(R"("preferences":{")" + identity_.subject + R"(":{"revision":1,"endpoint":")" +
                    double_->endpoint() +
                    R"(","enabled":true,"roomIds":null,"includeExisting":true,"enabledSince":null}})");
        connection_->beforeCall = [](std::string_view) {};
    };
    advance(10);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    const auto saves = bodies("preferences/save");
    ASSERT_EQ(saves.size(), 3u);
    EXPECT_TRUE(saves[1].find("roomIds")->isArray());
    EXPECT_EQ(protocol::TruncatedInteger(saves[2].find("expectedRevision")), 1);
    EXPECT_TRUE(saves[2].find("roomIds")->isArray());
    EXPECT_EQ(protocol::TruncatedInteger(record().find("preference")->find("cloudRevision")), 2);
}

TEST_F(SummarySync, PendingOperationsThatCannotBeSettled) {
    connect();
    created();
    enable();
    const std::string input = R"({"endpoint":")" + double_->endpoint() +
                              R"(","expectedRevision":5,"enabled":true,"roomIds":null,"includeExisting":true})";
    struct Case {
        const char* name;
        std::string operation;
        std::string outcome;
    } cases[] = {
        {"no input", R"({"state":"unknown"})",
         R"({"originalOperationRetained":true,"reason":"matching_binding_required","state":"preference-unknown"})"},
        {"another endpoint",
         R"({"state":"unknown","input":{"endpoint":"https://elsewhere.test","expectedRevision":0}})",
         R"({"originalOperationRetained":true,"reason":"matching_binding_required","state":"preference-unknown"})"},
        {"service behind the expected revision", R"({"state":"unknown","input":)" + input + "}",
         "summary_preference_receipt_mismatch"},
        {"expected revision not a safe integer",
         R"({"state":"unknown","input":{"endpoint":")" + double_->endpoint() + R"(","expectedRevision":-1}})",
         "summary_preference_receipt_mismatch"},
    };
    for (const Case& c : cases) {
        edit([&](Value& s) { s.object().insert_or_assign("preferenceOperation", json(c.operation)); });
        auto result = tryPass();
        EXPECT_EQ(result ? encoded(*result) : std::string(result.error().code()), c.outcome) << c.name;
        EXPECT_TRUE(jstext::SameJSON(*record().find("preferenceOperation"), json(c.operation))) << c.name;
    }
    EXPECT_TRUE(bodies("preferences/save").empty());
}

TEST_F(SummarySync, AServiceRevisionAtTheSafeLimitIsRefused) {
    connect();
    created();
    enable();
    seedService(R"("preferences":{")" + identity_.subject + R"(":{"revision":9007199254740991,"endpoint":")" +
                double_->endpoint() +
                R"(","enabled":false,"roomIds":null,"includeExisting":true,"enabledSince":null}})");
    EXPECT_EQ(passCode(), "summary_preference_receipt_mismatch");
    EXPECT_FALSE(record().find("preferenceOperation"));
    EXPECT_TRUE(bodies("preferences/save").empty());
}

TEST_F(SummarySync, AChoiceChangedDuringThePassIsNotJournalled) {
    connect();
    created();
    enable();
    connection_->beforeCall = [&](std::string_view path) {
        if (path != "/v2/personal-summaries/preferences/read") return;
        // Another profile on the same data directory records a choice.
        edit([](Value& s) { s.find("preference")->object().insert_or_assign("includeExisting", false); });
        connection_->beforeCall = [](std::string_view) {};
    };
    EXPECT_EQ(passCode(), "summary_choice_changed");
    EXPECT_FALSE(record().find("preferenceOperation"));
    EXPECT_TRUE(bodies("preferences/save").empty());
}

TEST_F(SummarySync, EntriesAreSentWhenDue) {
    connect();
    const std::string id = created();
    enable();
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    advance(9);
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    EXPECT_TRUE(bodies("put").empty());
    advance(1);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    const auto puts = bodies("put");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(encoded(puts[0]),
              encoded(json(R"({"versionId":")" + *puts[0].findString("versionId") + R"(","summaryId":")" + id +
                           R"(","roomId":")" + kRoom + R"(","baseRevision":0,"preferenceRevision":1,"content":)" +
                           summaryContent() + R"(,"resolveVersionIds":[]})")));
    EXPECT_TRUE(record().find("queue")->array().empty());
    const Value done = summary(id);
    EXPECT_EQ(*done.findString("syncState"), "synced");
    EXPECT_EQ(protocol::TruncatedInteger(done.find("cloudRevision")), 1);
}

TEST_F(SummarySync, FailedPutsBackOff) {
    queuedAndDue();
    const std::string version = *entry().findString("versionId");
    const int64_t delays[] = {5, 30, 120, 900, 900};
    for (int i = 0; i < 5; ++i) {
        fault("put", R"("status":503,"json":{"error":"service_unavailable"})");
        const int64_t now = now_;
        EXPECT_EQ(encoded(pass()), R"({"completed":0,"retryScheduled":true,"state":"error"})") << i;
        const Value failed = entry();
        EXPECT_EQ(*failed.findString("state"), "unknown") << i;
        EXPECT_EQ(protocol::TruncatedInteger(failed.find("attempts")), i + 1) << i;
        EXPECT_EQ(protocol::TruncatedInteger(failed.find("dueAt")), now + delays[i]) << i;
        EXPECT_EQ(*failed.findString("error"), "service_unavailable") << i;
        // Not due a second early.
        advance(delays[i] - 1);
        clearLog();
        EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})") << i;
        EXPECT_TRUE(bodies("receipt").empty()) << i;
        advance(1);
    }
    // Every retry read the receipt first and went under the same id.
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(putVersions(), std::vector<std::string>{version});
    EXPECT_EQ(service().find("puts")->array().size(), 1u);
}

TEST_F(SummarySync, RecordedFailureCodes) {
    queuedAndDue();
    struct Case {
        std::string answered;
        std::string recorded;
    } cases[] = {
        // The connection already reports a malformed service code as its own
        // request_failed; what reaches the pass is checked again all the same.
        {"Capital", "request_failed"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {"internal_error", "sync_unavailable"},
        {"summary_sources_changed", "summary_sources_changed"},
    };
    for (const Case& c : cases) {
        fault("put", R"("status":409,"json":{"error":")" + c.answered + R"("})");
        EXPECT_EQ(state(pass()), "error") << c.answered;
        EXPECT_EQ(*entry().findString("error"), c.recorded) << c.answered;
        advance(900);
    }
}

TEST_F(SummarySync, LostAnswersAreSettledFromTheReceipt) {
    const std::string id = queuedAndDue();
    // Applied, answer lost: the receipt settles it, nothing is sent twice.
    fault("put", R"("apply":true,"drop":true)");
    EXPECT_EQ(state(pass()), "error");
    EXPECT_EQ(*entry().findString("state"), "unknown");
    advance(5);
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(putVersions().size(), 1u);
    EXPECT_EQ(*summary(id).findString("syncState"), "synced");
    EXPECT_EQ(encoded(*summary(id).find("lastReceipt")),
              R"({"state":"committed","versionId":")" + *bodies("put")[0].findString("versionId") + R"("})");
}

TEST_F(SummarySync, AnAbsentReceiptSendsTheSameVersionOnce) {
    const std::string id = queuedAndDue();
    const std::string version = *entry().findString("versionId");
    // Lost before the service acted: absent, sent again in the same pass.
    fault("put", R"("drop":true)");
    EXPECT_EQ(state(pass()), "error");
    advance(5);
    clearLog();
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(calls(), (std::vector<std::string>{"preferences/read", "receipt", "put"}));
    EXPECT_EQ(putVersions(), std::vector<std::string>{version});
    EXPECT_EQ(*summary(id).findString("syncState"), "synced");

    // A receipt that says absent for a version the service holds: the
    // resend under the same id changes nothing there.
    ASSERT_TRUE(save(saveInput(id, kRoom, 1, summaryContent({}, {}, "v2"))));
    advance(10);
    fault("put", R"("apply":true,"drop":true)");
    EXPECT_EQ(state(pass()), "error");
    seedService(R"("absentReceipts":1)");
    advance(5);
    clearLog();
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(calls(), (std::vector<std::string>{"preferences/read", "receipt", "put"}));
    EXPECT_EQ(service().find("puts")->array().size(), 2u);
    EXPECT_EQ(*summary(id).findString("syncState"), "synced");
}

TEST_F(SummarySync, APutInFlightWhenTheProcessDiedIsSettledByOnePassAfterARestart) {
    using namespace std::chrono_literals;
    const std::string id = queuedAndDue();
    // Another process runs the pass on a runtime of its own; the service
    // applies its put and holds the answer until the process is killed.
    fault("put", R"("through":true,"hold":30)");
    const pid_t child = ::fork();
    if (child == 0) {
        auto runtime = start();
        if (!runtime) ::_exit(1);
        auto op = NativePersonalSummaries::of(*runtime).begin(ctx_);
        if (!op) ::_exit(1);
        std::lock_guard lock(NativePersonalSummaries::of(*runtime).syncMu);
        ::_exit(NativePersonalSummaries::of(*runtime).synchronize(op->context(), op->lease) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    for (int i = 0; i < 400 && service().find("puts")->array().empty(); ++i) std::this_thread::sleep_for(50ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(service().find("puts")->array().size(), 1u);
    ASSERT_EQ(*entry().findString("state"), "sending");

    // A restart: the new runtime has no session until a pass needs one.
    runtime_->Close();
    runtime_ = start();
    ASSERT_TRUE(runtime_);
    clearLog();
    auto op = begin();
    ASSERT_FALSE(op.lease.connection);
    std::lock_guard lock(summaries().syncMu);
    auto settled = summaries().synchronize(op.context(), op.lease);
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(encoded(*settled), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(calls(), (std::vector<std::string>{"preferences/read", "receipt"}));
    EXPECT_EQ(service().find("puts")->array().size(), 1u);
    EXPECT_EQ(*summary(id).findString("syncState"), "synced");
    EXPECT_TRUE(record().find("queue")->array().empty());
}

TEST_F(SummarySync, AReconcileAfterARestartOpensTheSession) {
    const std::string id = queuedAndDue();
    const std::string version = *entry().findString("versionId");
    runtime_->Close();
    runtime_ = start();
    ASSERT_TRUE(runtime_);
    auto op = begin();
    ASSERT_FALSE(op.lease.connection);
    std::lock_guard lock(summaries().syncMu);
    auto receipt = summaries().reconcile(op.context(), op.lease, id, version);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(*receipt->findString("state"), "absent");
    EXPECT_TRUE(op.lease.connection);
}

TEST_F(SummarySync, APassOpensNoSessionWhileNothingIsBoundOrTheConnectionIsStopped) {
    // Stopped by the person: the pass stays local and sends nothing.
    queuedAndDue();
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    clearLog();
    {
        auto op = begin();
        std::lock_guard lock(summaries().syncMu);
        auto pass = summaries().synchronize(op.context(), op.lease);
        ASSERT_TRUE(pass) << pass.error().text();
        EXPECT_EQ(encoded(*pass), R"({"reason":"matching_binding_required","state":"local"})");
    }
    EXPECT_TRUE(double_->log().array().empty());
}

TEST_F(SummarySync, APassWithNothingBoundToTheServiceOpensNoSession) {
    created();
    clearLog();
    auto op = begin();
    std::lock_guard lock(summaries().syncMu);
    auto pass = summaries().synchronize(op.context(), op.lease);
    ASSERT_TRUE(pass) << pass.error().text();
    EXPECT_EQ(encoded(*pass), R"({"reason":"matching_binding_required","state":"local"})");
    EXPECT_TRUE(double_->log().array().empty());
    auto session = runtime_->connection().Snapshot(ctx_);
    ASSERT_TRUE(session);
    EXPECT_FALSE(*session);
}

TEST_F(SummarySync, ReceiptOnlyEntriesNeverSendContent) {
    queuedAndDue();
    edit([](Value& s) {
        Object& queued = s.find("queue")->array()[0].object();
        queued.insert_or_assign("state", "unknown");
        queued.insert_or_assign("receiptOnly", true);
        queued.erase("content");
    });
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    EXPECT_EQ(calls(), (std::vector<std::string>{"preferences/read", "receipt"}));
    EXPECT_TRUE(record().find("queue")->array().empty());
}

TEST_F(SummarySync, TwoDueVersionsOfOneSummary) {
    const std::string id = queuedAndDue();
    // A second version of the same summary behind the first.
    edit([](Value& s) {
        Array& queue = s.find("queue")->array();
        Value second = queue[0];
        second.object().insert_or_assign("versionId", uuid(500));
        second.object().insert_or_assign("localRevision", 2);
        queue.push_back(second);
        s.find("summaries")->object().begin()->second.object().insert_or_assign("localRevision", 2);
    });
    const std::string first = *entry().findString("versionId");

    // The first fails: the second waits while the first is open.
    fault("put", R"("status":503,"json":{"error":"service_unavailable"})");
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"retryScheduled":true,"state":"error"})");
    EXPECT_EQ(putVersions(), std::vector<std::string>{first});
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    EXPECT_EQ(putVersions(), std::vector<std::string>{first});

    // Once the first is accepted the second goes on the new revision.
    advance(5);
    EXPECT_EQ(encoded(pass()), R"({"completed":2,"state":"checked"})");
    const auto puts = bodies("put");
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(*puts[2].findString("versionId"), uuid(500));
    EXPECT_EQ(protocol::TruncatedInteger(puts[1].find("baseRevision")), 0);
    EXPECT_EQ(protocol::TruncatedInteger(puts[2].find("baseRevision")), 1);
    EXPECT_EQ(*summary(id).findString("syncState"), "synced");
    EXPECT_EQ(protocol::TruncatedInteger(summary(id).find("cloudRevision")), 2);
}

TEST_F(SummarySync, AVersionKeptAsAConflictHoldsBackTheNext) {
    const std::string id = queuedAndDue();
    // The cloud copy moved on elsewhere: this version's base is behind it.
    seedService(R"("copies":{")" + identity_.subject + "/" + id + R"(":{"summaryId":")" + id + R"(","roomId":")" +
                kRoom + R"(","revision":3,"current":null,"conflicts":[]}})");
    EXPECT_EQ(encoded(pass()), R"({"completed":1,"state":"checked"})");
    const Value kept = entry();
    EXPECT_EQ(*kept.findString("state"), "conflict");
    const Value conflicted = summary(id);
    EXPECT_EQ(*conflicted.findString("syncState"), "conflict");
    EXPECT_EQ(protocol::TruncatedInteger(conflicted.find("cloudRevision")), 4);
    EXPECT_EQ(*conflicted.find("conflicts")->array()[0].findString("versionId"), *kept.findString("versionId"));

    // A later version of the summary waits while that one is kept.
    edit([](Value& s) {
        Array& queue = s.find("queue")->array();
        Value later = queue[0];
        later.object().insert_or_assign("versionId", uuid(501));
        later.object().insert_or_assign("state", "queued");
        queue.push_back(later);
    });
    clearLog();
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    EXPECT_TRUE(bodies("put").empty());
}

TEST_F(SummarySync, ALocalSaveBetweenStepsStopsTheClaim) {
    const std::string id = queuedAndDue(summaryContent({kMessage}));
    connection_->beforeCall = [&](std::string_view path) {
        if (path != "/v2/personal-summaries/sources") return;
        // The person saves the summary again while its sources are checked.
        auto saved = save(saveInput(id, kRoom, 1, summaryContent({kMessage}, {}, "v2")));
        EXPECT_TRUE(saved) << saved.error().text();
        connection_->beforeCall = [](std::string_view) {};
    };
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    EXPECT_TRUE(bodies("put").empty());
    EXPECT_EQ(*entry().findString("state"), "queued");
    EXPECT_EQ(protocol::TruncatedInteger(entry().find("localRevision")), 2);
}

TEST_F(SummarySync, WithdrawnSourcesHoldTheVersionBack) {
    const std::string id = queuedAndDue(summaryContent({kMessage}));
    seedService(R"("sources":{")" + kMessage + R"(:1":{"available":false}})");
    EXPECT_EQ(encoded(pass()), R"({"completed":0,"state":"checked"})");
    EXPECT_TRUE(bodies("put").empty());
    EXPECT_EQ(*summary(id).findString("syncState"), "sources-changed");
    EXPECT_TRUE(record().find("queue")->array().empty());
}

TEST_F(SummarySync, ReconcileNeedsTheVersionsBinding) {
    const std::string id = queuedAndDue();
    const std::string version = *entry().findString("versionId");
    auto op = begin();
    auto receipt = summaries().reconcile(op.context(), op.lease, id, version);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(encoded(*receipt), R"({"newUploads":0,"operationVersionId":")" + version + R"(","state":"absent"})");
    // Absent: due again at once, still queued.
    EXPECT_EQ(protocol::TruncatedInteger(entry().find("dueAt")), now_.load());
    EXPECT_EQ(*summary(id).find("lastReceipt")->findString("state"), "absent");

    edit([](Value& s) { s.find("queue")->array()[0].object().insert_or_assign("endpoint", "https://elsewhere.test"); });
    auto elsewhere = summaries().reconcile(op.context(), op.lease, id, version);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().code(), "matching_binding_required");
}

}  // namespace
}  // namespace nimbra::native
