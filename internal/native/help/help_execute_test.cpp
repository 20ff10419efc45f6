// Executing prepared help actions after the person's choice against the
// service double: the consent and the one write, a declined question, a
// refused consent, an expired window and its renewal, two concurrent
// executions, reconciliation, and the refresh that settles open actions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "native/help/help_actions.h"
#include "native/help/help_flow.h"
#include "native/help/help_test_support.h"
#include "protocol/number_of.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

std::atomic<int64_t> gClockShift{0};

// The system clock, moved ahead by the seconds a test sets.
std::chrono::system_clock::time_point shiftedNow() {
    return std::chrono::system_clock::now() + std::chrono::seconds(gClockShift.load());
}

class HelpExecute : public testing::HelpFixture {
protected:
    HelpExecute()
        : HelpFixture(testing::RemoteFamilyOptions{.timeout = std::chrono::seconds(8),
                                                   .toolRuntime = true,
                                                   .capabilities = R"({"elicitation":{"form":{}}})",
                                                   .now = shiftedNow}) {}
    void SetUp() override {
        gClockShift = 0;
        HelpFixture::SetUp();
        if (!double_) return;
        double_->control("/control/state", R"({"checkTaskConsents":true})");
        client_->onRequest([this](const std::string&, const Value& params) {
            questions_.push_back(*protocol::Encode(params));
            return Value(Object{{"result", Value(Object{{"action", Value(answer_)},
                                                        {"content", Value(Object{{"confirm", Value(true)}})}})}});
        });
    }

    static std::string publication(int op = 1, int task = 2) {
        return R"({"operationId":")" + uuid(op) + R"(","taskId":")" + uuid(task) +
               R"(","caseId":null,"intent":"stuck","workContext":{"goal":"Fix CI","currentSituation":"Fails"},)"
               R"("title":"Hello","summary":"Runner dies","visibility":"Public","collaboration":"open-assistance"})";
    }
    // The publication prepared (again) in the session: its preview.
    Result<Value> preparePublication(const std::string& session) {
        return run("nimbra_help_prepare_action", R"({"sessionId":")" + session +
                                                     R"(","kind":"publish-task","payloadJson":)" +
                                                     encoded(Value(publication())) + "}");
    }
    // The prepared publication's session id.
    std::string prepared() {
        const std::string session = started();
        auto preview = preparePublication(session);
        EXPECT_TRUE(preview) << code(preview);
        return session;
    }
    std::string arguments(const std::string& session) const {
        return R"({"sessionId":")" + session + R"(","operationId":")" + uuid(1) + R"(","payloadHash":")" +
               identityformat::Digest(publication()) + "\"}";
    }
    // The arguments with the request id the person reviewed.
    std::string reviewed(const std::string& session, const std::string& requestId) const {
        std::string out = arguments(session);
        return out.insert(out.size() - 1, R"(,"authorizationRequestId":")" + requestId + "\"");
    }
    // A task event of task 2 with the operation id n, for a task at version 1.
    static std::string taskEvent(int n, std::string_view members) {
        return R"({"taskId":")" + uuid(2) + R"(","event":{"eventId":")" + uuid(n) +
               R"(","expectedTaskVersion":1,)" + std::string(members) + "}}";
    }
    // The task the service answers for task 2, requested by subject 5.
    void answerTask() const {
        double_->control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + uuid(2) +
                                                R"(","json":{"schemaVersion":2,"taskId":")" + uuid(2) +
                                                R"(","version":1,"caseId":null,"requesterId":")" + subject(5) +
                                                R"(","request":{"title":"Fix CI"}}})");
    }
    Result<Value> prepareEvent(const std::string& session, int n, std::string_view members) {
        return run("nimbra_help_prepare_action", R"({"sessionId":")" + session +
                                                     R"(","kind":"task-event","payloadJson":)" +
                                                     encoded(Value(taskEvent(n, members))) + "}");
    }
    std::string eventArguments(const std::string& session, int n, std::string_view members) const {
        return R"({"sessionId":")" + session + R"(","operationId":")" + uuid(n) + R"(","payloadHash":")" +
               identityformat::Digest(taskEvent(n, members)) + "\"}";
    }
    // Leaves the action in state, record and session mirror alike, as an
    // interrupted execution or an earlier reconciliation leaves it.
    void leave(const std::string& session, int n, const std::string& state) {
        helpLease own = lease();
        const helpActionChange change = [&](std::optional<Value> current) -> Result<std::optional<Value>> {
            if (!current) return std::unexpected(fault::Error("help_action_unavailable", 409));
            Value record = std::move(*current);
            record.object().insert_or_assign("state", Value(state));
            return std::optional<Value>(std::move(record));
        };
        ASSERT_TRUE(own.operation(ctx_, session, uuid(n), &change));
        ASSERT_TRUE(own.update(ctx_, session, std::nullopt, [&](Value& record) -> Result<void> {
            helpFind(record.find("actionOperations"), "operationId", uuid(n))
                ->object()
                .insert_or_assign("state", Value(state));
            return {};
        }));
    }
    // The state of the action in the session's mirror.
    std::string mirroredState(const std::string& session, int n) {
        const Value record = *lease().get(ctx_, session);
        const Value* row = helpFind(record.find("actionOperations"), "operationId", uuid(n));
        return row != nullptr ? *row->findString("state") : "";
    }
    int posts(std::string_view path) {
        int n = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            n += entry.find("path")->string() == path && *entry.findString("method") == "POST";
        return n;
    }
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (*entry.findString("method") == "POST" && (path == "/v1/consents" || path == "/v2/tasks"))
                out.push_back(path);
        }
        return out;
    }
    std::string stateOf(const std::string& session, int n = 1) {
        auto record = lease().operation(ctx_, session, uuid(n), nullptr);
        return record && *record ? *(*record)->findString("state") : "";
    }

    std::string answer_ = "accept";
    std::vector<std::string> questions_;
};

TEST_F(HelpExecute, AskedOnceThenConsentedAndSentOnce) {
    const std::string session = prepared();
    Value result = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_NE(questions_[0].find("Hello"), std::string::npos);
    const Value& value = *result.find("structuredContent");
    EXPECT_EQ(*value.find("receipt")->findString("eventId"), uuid(1));
    EXPECT_EQ(*value.find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
    EXPECT_EQ(*lease().get(ctx_, session)->findString("taskId"), uuid(2));

    // Acknowledged: the stored receipt, no question, nothing sent.
    Value again = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(again.find("isError")) << structured(again);
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(writes().size(), 2u);
    EXPECT_EQ(*again.find("structuredContent")->find("receipt")->findString("eventId"), uuid(1));
}

TEST_F(HelpExecute, ADeclinedQuestionSendsNothing) {
    const std::string session = prepared();
    answer_ = "decline";
    Value result = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(stateOf(session), "prepared");
    EXPECT_NE(structured(result).find("declined"), std::string::npos) << structured(result);
}

TEST_F(HelpExecute, RefusalsBeforeTheSendWriteNothing) {
    const std::string session = prepared();
    std::string wrong = arguments(session);
    wrong.replace(wrong.find(identityformat::Digest(publication())), 64, std::string(64, '0'));
    EXPECT_EQ(refusal("nimbra_help_execute_action", wrong), "help_action_preview_changed");
    EXPECT_EQ(refusal("nimbra_help_execute_action",
                      R"({"sessionId":")" + session + R"(","operationId":")" + uuid(9) + R"(","payloadHash":")" +
                          std::string(64, '0') + "\"}"),
              "help_action_unavailable");
    // Without the person's confirmed scope nothing is sent.
    EXPECT_EQ(code(run("nimbra_help_execute_action", arguments(session))), "help_exact_authorization_unavailable");
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(stateOf(session), "prepared");
}

TEST_F(HelpExecute, ALostWriteIsUnknownAndReconciledWithoutAnotherSend) {
    const std::string session = prepared();
    double_->fault("POST", "/v2/tasks", R"("apply":true,"drop":true,"times":1)");
    Value lost = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(lost.find("isError")) << structured(lost);
    const Value& value = *lost.find("structuredContent");
    EXPECT_EQ(*value.findString("state"), "unknown");
    EXPECT_EQ(*value.find("failure")->findString("phase"), "business-submit");
    EXPECT_EQ(*value.findString("next"), "reconcile-original-operation");

    EXPECT_EQ(refusal("nimbra_help_execute_action", arguments(session)), "help_reconcile_original_operation");
    EXPECT_EQ(questions_.size(), 1u);
    auto settled = run("nimbra_help_reconcile_action",
                       R"({"sessionId":")" + session + R"(","operationId":")" + uuid(1) + "\"}");
    ASSERT_TRUE(settled) << code(settled);
    EXPECT_EQ(*settled->find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
}

TEST_F(HelpExecute, ARefusedConsentIsAnUnknownOutcomeOfTheAuthorization) {
    const std::string session = prepared();
    double_->fault("POST", "/v1/consents", R"("status":403,"json":{"error":"consent_policy_denied"},"times":1)");
    auto result = lease().executeAction(ctx_, session, decoded(arguments(session)), lease().scope);
    ASSERT_TRUE(result) << code(result);
    EXPECT_EQ(*result->findString("state"), "unknown");
    EXPECT_EQ(*result->find("failure")->findString("phase"), "authorization");
    EXPECT_EQ(stateOf(session), "unknown");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents"}));
}

// A consent step cut off before its consent reached the service: once the
// saved consent is too old to send, the way on is a fresh authorization, and
// the action stays executable for it.
TEST_F(HelpExecute, AConsentTooOldToSendPointsToAFreshAuthorizationAndLeavesTheActionAbsent) {
    const std::string session = prepared();
    double_->fault("POST", "/v1/consents", R"("drop":true,"times":1)");
    auto cut = lease().executeAction(ctx_, session, decoded(arguments(session)), lease().scope);
    ASSERT_TRUE(cut) << code(cut);
    EXPECT_EQ(*cut->find("failure")->findString("phase"), "authorization");
    auto settled = run("nimbra_help_reconcile_action",
                       R"({"sessionId":")" + session + R"(","operationId":")" + uuid(1) + "\"}");
    ASSERT_TRUE(settled) << code(settled);
    EXPECT_EQ(stateOf(session), "absent");

    // Past the saved consent's freshness, inside the action's window.
    gClockShift = 400;
    double_->control("/control/clock", R"({"offset":400})");
    clearLog();
    Value stale = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_TRUE(stale.find("isError")) << structured(stale);
    const Value& refusal = *stale.find("structuredContent");
    EXPECT_EQ(*refusal.findString("error"), "help_authorization_refresh_required") << structured(stale);
    EXPECT_EQ(*refusal.findString("recovery"),
              "prepare-same-business-operation-and-unchanged-bytes-for-a-fresh-exact-authorization");
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(stateOf(session), "absent");
    EXPECT_EQ(mirroredState(session, 1), "absent");

    // The road the hint names: the same bytes under a new request id, reviewed and sent once.
    const std::string requestId = uuid(77);
    auto renewed = run("nimbra_help_prepare_action", R"({"sessionId":")" + session +
                                                         R"(","kind":"publish-task","authorizationRequestId":")" +
                                                         requestId + R"(","payloadJson":)" +
                                                         encoded(Value(publication())) + "}");
    ASSERT_TRUE(renewed) << code(renewed);
    EXPECT_EQ(*renewed->findString("authorizationRequestId"), requestId);
    Value sent = client_->call("nimbra_help_execute_action", reviewed(session, requestId).c_str());
    ASSERT_FALSE(sent.find("isError")) << structured(sent);
    EXPECT_EQ(*sent.find("structuredContent")->find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
}

TEST_F(HelpExecute, OfTwoConcurrentExecutionsOneSends) {
    const std::string session = prepared();
    std::vector<std::string> codes(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < codes.size(); ++i)
        threads.emplace_back([&, i] {
            auto own = beginQuery(help(), ctx_, false);
            codes[i] = own ? code(own->executeAction(ctx_, session, decoded(arguments(session)), own->scope))
                           : code(own);
        });
    for (std::thread& t : threads) t.join();
    int sent = 0;
    for (const std::string& c : codes) {
        EXPECT_TRUE(c.empty() || c == "help_reconcile_original_operation") << c;
        sent += c.empty();
    }
    EXPECT_EQ(sent, 1);
    int tasks = 0;
    for (const std::string& path : writes()) tasks += path == "/v2/tasks";
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(stateOf(session), "acknowledged");
}

TEST_F(HelpExecute, AnExpiredWindowIsRefusedBeforeAnyCallAndPreparingAgainRenewsIt) {
    const std::string session = prepared();
    const Value first = **lease().operation(ctx_, session, uuid(1), nullptr);
    // Past the window on both clocks: the double checks a consent's issue
    // time against its own.
    const int64_t shift = protocol::TruncatedInteger(first.find("expiresAt")) - helpNow(help()) + 1;
    gClockShift = shift;
    double_->control("/control/clock", R"({"offset":)" + std::to_string(shift) + "}");
    helpLease late = lease();
    clearLog();
    EXPECT_EQ(code(late.executeAction(ctx_, session, decoded(arguments(session)), late.scope)),
              "help_authorization_refresh_required");
    EXPECT_EQ(double_->log().array().size(), 0u);
    EXPECT_EQ(stateOf(session), "prepared");

    auto renewed = preparePublication(session);
    ASSERT_TRUE(renewed) << code(renewed);
    const std::string requestId = *renewed->findString("authorizationRequestId");
    EXPECT_NE(requestId, uuid(1));
    EXPECT_GT(protocol::TruncatedInteger(renewed->find("authorizationExpiresAt")), protocol::TruncatedInteger(first.find("expiresAt")));
    // The earlier review no longer holds, named by its request id or by the
    // operation id; neither is asked.
    EXPECT_EQ(refusal("nimbra_help_execute_action", reviewed(session, uuid(1))), "help_authorization_preview_changed");
    EXPECT_EQ(refusal("nimbra_help_execute_action", arguments(session)), "help_authorization_preview_changed");
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(writes().empty());

    Value sent = client_->call("nimbra_help_execute_action", reviewed(session, requestId).c_str());
    ASSERT_FALSE(sent.find("isError")) << structured(sent);
    EXPECT_EQ(*sent.find("structuredContent")->find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
}

TEST_F(HelpExecute, AnOpenPublicationHoldsTheActionBackUntilRefreshSettlesIt) {
    const std::string session = prepared();
    // A direct publication of another task whose request never arrived: open,
    // and no task linked.
    const std::string bytes = publication(3, 4);
    double_->control("/control/state", R"({"consents":{")" + uuid(900) +
                                           R"(":{"status":"active","signatureHash":"x","intent":{"payloadHash":")" +
                                           identityformat::Digest(bytes) + R"("}}}})");
    double_->fault("POST", "/v2/tasks", R"("drop":true,"times":1)");
    auto lost = run("nimbra_help_publish", R"({"sessionId":")" + session + R"(","consentId":")" + uuid(900) +
                                               R"(","payloadJson":)" + encoded(Value(bytes)) + "}");
    ASSERT_TRUE(lost) << code(lost);
    ASSERT_EQ(*lost->find("publication")->findString("state"), "unknown");

    clearLog();
    helpLease own = lease();
    EXPECT_EQ(code(own.executeAction(ctx_, session, decoded(arguments(session)), own.scope)),
              "help_reconcile_original_operation");
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(stateOf(session), "prepared");
    EXPECT_EQ(mirroredState(session, 1), "prepared");

    auto refreshed = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(refreshed) << code(refreshed);
    EXPECT_EQ(encoded(*refreshed->find("reconciliation")->find("operations")),
              R"([{"kind":"publish-task","operationId":")" + uuid(3) +
                  R"(","receiptState":"absent","state":"absent","taskId":")" + uuid(4) + "\"}]");

    Value sent = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(sent.find("isError")) << structured(sent);
    EXPECT_EQ(*sent.find("structuredContent")->find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
}

TEST_F(HelpExecute, AnActionRefusedAtItsSessionMirrorIsPutBackAndSentOnceRefreshSettledTheOther) {
    const std::string session = prepared();
    ASSERT_FALSE(client_->call("nimbra_help_execute_action", arguments(session).c_str()).find("isError"));
    answerTask();
    const char* close = R"("kind":"close","reason":"done")";
    const char* cancel = R"("kind":"cancel","reason":"moved")";
    ASSERT_TRUE(prepareEvent(session, 11, close));
    ASSERT_TRUE(prepareEvent(session, 12, cancel));
    const std::string task = "/v2/tasks/" + uuid(2);
    // The first execution's task read is held; meanwhile the other event of
    // the task is executed and its answer lost, so when the first one has
    // moved its record to "submitting", the session's mirror refuses it.
    double_->fault("GET", task, R"("pass":true,"delay":3,"times":1)");
    clearLog();
    std::string held = "not run";
    std::thread first([&] {
        auto own = beginQuery(help(), ctx_, false);
        held = own ? code(own->executeAction(ctx_, session, decoded(eventArguments(session, 11, close)), own->scope))
                   : code(own);
    });
    auto logged = [&] {
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == task) return true;
        return false;
    };
    for (int i = 0; i < 400 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    double_->fault("POST", task + "/events", R"("apply":true,"drop":true,"times":1)");
    Value lost = client_->call("nimbra_help_execute_action", eventArguments(session, 12, cancel).c_str());
    first.join();
    ASSERT_EQ(*lost.find("structuredContent")->findString("state"), "unknown") << structured(lost);
    EXPECT_EQ(held, "help_reconcile_original_operation");
    EXPECT_EQ(stateOf(session, 11), "prepared");
    EXPECT_EQ(mirroredState(session, 11), "prepared");
    EXPECT_EQ(posts(task + "/events"), 1);
    EXPECT_EQ(posts("/v1/consents"), 1);

    auto refreshed = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(refreshed) << code(refreshed);
    const Value& entries = *refreshed->find("reconciliation")->find("operations");
    ASSERT_EQ(entries.array().size(), 1u) << encoded(entries);
    EXPECT_EQ(*entries.array()[0].findString("operationId"), uuid(12));
    EXPECT_EQ(*entries.array()[0].findString("state"), "acknowledged");

    Value sent = client_->call("nimbra_help_execute_action", eventArguments(session, 11, close).c_str());
    ASSERT_FALSE(sent.find("isError")) << structured(sent);
    EXPECT_EQ(*sent.find("structuredContent")->find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(posts(task + "/events"), 2);
}

TEST_F(HelpExecute, RefreshSettlesEveryOpenActionOnceAndListsTheOneWhoseReceiptFailed) {
    const std::string session = prepared();
    ASSERT_FALSE(client_->call("nimbra_help_execute_action", arguments(session).c_str()).find("isError"));
    answerTask();
    struct Event {
        int op;
        const char* members;
    };
    const Event events[] = {{11, R"("kind":"close","reason":"done")"},
                            {12, R"("kind":"cancel","reason":"moved")"},
                            {13, R"("kind":"stop-enrollment","reason":"enough")"}};
    for (const Event& e : events) ASSERT_TRUE(prepareEvent(session, e.op, e.members)) << e.op;
    // The second is applied and its answer lost; the first was left in
    // conflict and the third "submitting" by an execution that stopped.
    double_->fault("POST", "/v2/tasks/" + uuid(2) + "/events", R"("apply":true,"drop":true,"times":1)");
    Value lost = client_->call("nimbra_help_execute_action", eventArguments(session, 12, events[1].members).c_str());
    ASSERT_EQ(*lost.find("structuredContent")->findString("state"), "unknown") << structured(lost);
    leave(session, 11, "conflict");
    leave(session, 13, "submitting");

    // The first receipt read fails; the refresh goes on.
    double_->fault("POST", "/v2/tasks/receipt", R"("status":503,"json":{"error":"busy"},"times":1)");
    clearLog();
    auto refreshed = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(refreshed) << code(refreshed);
    EXPECT_EQ(*refreshed->findString("state"), "refreshed");
    struct Expected {
        int op;
        const char* state;
        const char* receiptState;
        const char* error;
    };
    const Expected expected[] = {{11, "conflict", "unavailable", "source_failed"},
                                 {12, "acknowledged", "acknowledged", nullptr},
                                 {13, "absent", "absent", nullptr}};
    const Value& entries = *refreshed->find("reconciliation")->find("operations");
    ASSERT_EQ(entries.array().size(), std::size(expected)) << encoded(entries);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        const Value& entry = entries.array()[i];
        SCOPED_TRACE(e.op);
        EXPECT_EQ(*entry.findString("operationId"), uuid(e.op));
        EXPECT_EQ(*entry.findString("kind"), "task-event");
        EXPECT_EQ(*entry.findString("state"), e.state);
        EXPECT_EQ(*entry.findString("receiptState"), e.receiptState);
        EXPECT_EQ(entry.findString("error") ? *entry.findString("error") : "", e.error ? e.error : "");
        EXPECT_EQ(entry.find("next") != nullptr, e.error != nullptr);
        EXPECT_EQ(stateOf(session, e.op), e.state);
        EXPECT_EQ(mirroredState(session, e.op), e.state);
    }
    EXPECT_EQ(posts("/v2/tasks/receipt"), 3);
    EXPECT_EQ(posts("/v2/tasks/" + uuid(2) + "/events") + posts("/v1/consents"), 0);
    EXPECT_FALSE(lease().operation(ctx_, session, uuid(12), nullptr)->value().find("payloadJson"));

    // Only the one still open is read again.
    clearLog();
    auto again = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(again) << code(again);
    const Value& left = *again->find("reconciliation")->find("operations");
    ASSERT_EQ(left.array().size(), 1u) << encoded(left);
    EXPECT_EQ(*left.array()[0].findString("operationId"), uuid(11));
    EXPECT_EQ(*left.array()[0].findString("state"), "absent");
    EXPECT_EQ(posts("/v2/tasks/receipt"), 1);
}

TEST(HelpShownText, ServiceTextCannotForgeConfirmationLines) {
    const std::string id = "XQID0000000000000000000000000001";
    EXPECT_EQ(helpShownName("Ada", id), "Ada");
    EXPECT_EQ(helpShownName("Ada\nYes: pay 100", id), id);
    EXPECT_EQ(helpShownName("Ada\xC2\x85", id), id);
    EXPECT_EQ(helpShownName("Ada\xE2\x80\xA8", id), id);
    EXPECT_EQ(helpShownName(std::string(100, 'a'), id), std::string(100, 'a'));
    EXPECT_EQ(helpShownName(std::string(101, 'a'), id), id);
    EXPECT_EQ(helpShownName("\xE5\x90\x8D", id), "\xE5\x90\x8D");
    EXPECT_EQ(helpShownTitle("Fix\r\nCI\xE2\x80\xA9now"), "Fix  CI now");
}

TEST_F(HelpExecute, ATaskEventShowsTheTitleAndSafeNamesAndIsSentOnce) {
    const std::string session = prepared();
    ASSERT_FALSE(client_->call("nimbra_help_execute_action", arguments(session).c_str()).find("isError"));
    const std::string task = uuid(2);
    double_->control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + task + R"(","json":{"schemaVersion":2,"taskId":")" +
                                            task + R"(","version":1,"requesterId":")" + subject(5) +
                                            R"(","request":{"title":"Fix\nCI"}}})");
    double_->control("/control/state", R"({"profiles":{")" + subject(5) +
                                           R"(":{"json":{"selfDeclared":{"displayName":"Ada\nApproved: yes"}}}}})");
    const std::string event = R"({"taskId":")" + task + R"(","event":{"eventId":")" + uuid(11) +
                              R"(","expectedTaskVersion":1,"kind":"close","reason":"done"}})";
    auto preview = run("nimbra_help_prepare_action", R"({"sessionId":")" + session +
                                                         R"(","kind":"task-event","payloadJson":)" + encoded(Value(event)) + "}");
    ASSERT_TRUE(preview) << code(preview);
    const std::string args = R"({"sessionId":")" + session + R"(","operationId":")" + uuid(11) + R"(","payloadHash":")" +
                             identityformat::Digest(event) + "\"}";
    Value sent = client_->call("nimbra_help_execute_action", args.c_str());
    ASSERT_FALSE(sent.find("isError")) << structured(sent);
    EXPECT_EQ(*sent.find("structuredContent")->find("operation")->findString("state"), "acknowledged");
    ASSERT_EQ(questions_.size(), 2u);
    const Value question = decoded(questions_[1]);
    const std::string message = *question.findString("message");
    EXPECT_EQ(message.find("Ada"), std::string::npos) << message;
    EXPECT_NE(message.find(subject(5)), std::string::npos) << message;
    EXPECT_NE(message.find("Fix CI"), std::string::npos) << message;
    int events = 0;
    const Value log = double_->log();
    for (const Value& entry : log.array()) events += entry.find("path")->string() == "/v2/tasks/" + task + "/events";
    EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace nimbra::native
