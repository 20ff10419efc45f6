// A peer's answer imported as a Case Result: the draft made once, the receipt
// asked before any post, the consent obtained only for an absent event, and
// every receipt checked exactly.
#include "native/a2a/a2a_host_fixture.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;
using namespace testing;

Value caseWithAttempt(const std::string& subject) {
    return Value(Object{{"caseId", Value(kCase)},
                        {"version", Value(4)},
                        {"scopeVersion", Value(7)},
                        {"attempts", Value(Array{Value(Object{{"id", Value(kAttempt)},
                                                              {"version", Value(2)},
                                                              {"actorId", Value(subject)},
                                                              {"provenance", Value("native-v2")},
                                                              {"scopeVersion", Value(7)}})})}});
}

class A2aResults : public A2aHostFixture {
protected:
    void SetUp() override {
        A2aHostFixture::SetUp();
        if (!ready()) return;
        seed("POST", "/v2/cases/" + kCase + "/read", caseWithAttempt(identity_.subject));
        // Consents to publish work content need the person's upload choice.
        const Context ctx = Context::background();
        ASSERT_TRUE(SetUploadPrivacyReviewed(ctx, runtime_->store(), UploadPrivacySelection{.level = "work-content"},
                                             *choiceScope(ctx, runtime_->store())));
        auto preview = host_->Prepare(Context::background(),
                                      *protocol::Parse(R"({"peerId":"peer","action":"send","caseId":")" + kCase +
                                                       R"(","attemptId":")" + kAttempt +
                                                       R"(","attemptVersion":2,"text":"Do the work"})"));
        ASSERT_TRUE(preview) << preview.error().text();
        auto sent = host_->ExecuteReviewed(Context::background(), *preview, (*preview)->lease.scope);
        ASSERT_TRUE(sent) << sent.error().text();
        association_ = *association().findString("id");
    }
    // The peer's Task moves to state and the association observes it.
    void peerState(const std::string& state) {
        {
            std::lock_guard lock(peer_.mu);
            peer_.tasks["peer-task-1"].object()["status"] = Value(Object{{"state", Value(state)}});
        }
        auto polled = host_->Read(Context::background(),
                                  Value(Object{{"peerId", Value("peer")}, {"action", Value("poll")},
                                               {"associationId", Value(association_)}}));
        ASSERT_TRUE(polled) << polled.error().text();
    }
    Result<std::shared_ptr<A2aPreview>> prepareResult(const std::string& outcome, const std::string& summary = "Done") {
        return host_->Prepare(Context::background(),
                              Value(Object{{"peerId", Value("peer")}, {"action", Value("result")},
                                           {"associationId", Value(association_)}, {"summary", Value(summary)},
                                           {"reportedOutcome", Value(outcome)}}));
    }
    // The receipt and event answers of the service for the drafted event.
    void serviceAnswers(const A2aPreview& preview, const std::string& receiptState, Object receiptChange = {},
                        Object eventChange = {}) {
        const Value& event = *preview.value.find("draft")->find("event");
        Object receipt{{"caseId", Value(kCase)},
                       {"eventId", *event.find("eventId")},
                       {"payloadHash", *association().find("resultImportV2")->find("payloadHash")},
                       {"authority", Value("accepted-operation-only")},
                       {"currentAccessGranted", Value(false)},
                       {"state", Value(receiptState)},
                       {"caseVersion", Value(5)},
                       {"verification", Value("not-provided")},
                       {"acceptance", Value("not-provided")},
                       {"resolution", Value("separate")}};
        for (auto& [k, v] : receiptChange) receipt[k] = v;
        Object answer{{"caseId", Value(kCase)},
                      {"eventId", *event.find("eventId")},
                      {"version", Value(5)},
                      {"claimAuthority", Value("participant-reported")},
                      {"verification", Value("not-provided")},
                      {"acceptance", Value("not-provided")},
                      {"resolution", Value("separate")}};
        for (auto& [k, v] : eventChange) answer[k] = v;
        seed("POST", "/v2/cases/events/receipt", Value(std::move(receipt)));
        seed("POST", "/v2/cases/events", Value(std::move(answer)));
    }
    std::string importState() { return *association().find("resultImportV2")->findString("state"); }

    std::string association_;
};

TEST_F(A2aResults, TheOutcomeMustFitATerminalObservation) {
    struct Case {
        std::string state, outcome, expected;
    };
    const Case cases[] = {
        {"TASK_STATE_WORKING", "failed", "A2A: terminal peer observation required"},
        // A terminal Task stays in its state: the later rows observe the same one.
        {"TASK_STATE_CANCELED", "partial", "A2A: peer state cannot support success report"},
        {"TASK_STATE_CANCELED", "succeeded", "A2A: peer state cannot support success report"},
        {"TASK_STATE_CANCELED", "failed", ""},
    };
    for (const auto& c : cases) {
        peerState(c.state);
        auto prepared = prepareResult(c.outcome);
        EXPECT_EQ(prepared ? "" : prepared.error().text(), c.expected) << c.state << " " << c.outcome;
        EXPECT_EQ(association().find("resultImportV2") != nullptr, c.expected.empty());
    }
}

TEST_F(A2aResults, AFailedTaskSupportsOnlyAnUnsuccessfulReport) {
    peerState("TASK_STATE_FAILED");
    for (const char* outcome : {"succeeded", "partial"}) {
        auto refused = prepareResult(outcome);
        EXPECT_EQ(refused ? "" : refused.error().text(), "A2A: peer state cannot support success report") << outcome;
    }
    EXPECT_EQ(association().find("resultImportV2"), nullptr);
    auto accepted = prepareResult("failed");
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(*(*accepted)->value.find("draft")->find("event")->findString("reportedOutcome"), "failed");
}

TEST_F(A2aResults, TheDraftIsMadeOnceAndImportedOnceAfterItsReceipt) {
    peerState("TASK_STATE_COMPLETED");
    EXPECT_EQ(prepareResult("succeeded", "   ").error().text(), "A2A: invalid Result selection");
    auto first = prepareResult("succeeded", "  Translated.  ");
    ASSERT_TRUE(first) << first.error().text();
    const Value& event = *(*first)->value.find("draft")->find("event");
    EXPECT_EQ(*event.findString("summary"), "Translated.");
    EXPECT_TRUE(event.findString("limitations")->ends_with("journal."));
    EXPECT_EQ(*protocol::Encode(*event.find("expectedVersion")), "4");
    const std::string payload = *association().find("resultImportV2")->findString("payloadJson");
    EXPECT_TRUE(payload.starts_with(R"({"schemaVersion":2,"eventId":")")) << payload;
    EXPECT_NE(payload.find(R"("kind":"result-recorded","origin":{"kind":"attempt","id":")"), std::string::npos);

    auto second = prepareResult("partial", "Another summary");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*(*second)->value.find("draft"), *(*first)->value.find("draft"));
    EXPECT_EQ(*(*second)->value.find("authorization")->find("requestId"),
              *(*first)->value.find("authorization")->find("requestId"));

    // The newer preview of the same event replaced the first.
    auto replaced = host_->ExecuteReviewed(Context::background(), *first, (*first)->lease.scope);
    EXPECT_EQ(replaced ? "" : replaced.error().text(), "A2A: unknown or finished preview");

    // A receipt that answers the wrong version leaves the import prepared.
    serviceAnswers(**second, "absent", {}, Object{{"version", Value(4)}});
    clearLog();
    auto mismatched = host_->ExecuteReviewed(Context::background(), *second, (*second)->lease.scope);
    EXPECT_EQ(mismatched ? "" : mismatched.error().text(), "A2A: Result receipt mismatch");
    EXPECT_EQ(importState(), "prepared");
    std::vector<std::string> paths;
    for (const auto& entry : sent()) paths.push_back(*entry.findString("path"));
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(paths.front(), "/v2/cases/events/receipt");
    EXPECT_EQ(paths.back(), "/v2/cases/events");

    // The next run finds the event absent, reuses the consent and stores the receipt.
    auto third = prepareResult("succeeded");
    ASSERT_TRUE(third) << third.error().text();
    serviceAnswers(**third, "absent");
    auto imported = host_->ExecuteReviewed(Context::background(), *third, (*third)->lease.scope);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(*imported->find("externalSource")->findString("verification"), "peer-reported");
    EXPECT_EQ(importState(), "acknowledged");

    // Once acknowledged, a prepare answers the receipt and keeps no preview.
    auto done = prepareResult("succeeded");
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*(*done)->value.findString("state"), "acknowledged");
    EXPECT_EQ(host_->preview((*done)->operationID), nullptr);
}

TEST_F(A2aResults, ReconciliationChecksTheReceiptExactly) {
    auto read = [&] {
        return host_->Read(Context::background(), Value(Object{{"peerId", Value("peer")},
                                                               {"action", Value("reconcile-result")},
                                                               {"associationId", Value(association_)}}));
    };
    clearLog();
    EXPECT_EQ(*protocol::Encode(*read()), R"({"state":"not-prepared"})");
    EXPECT_TRUE(sent().empty());

    peerState("TASK_STATE_COMPLETED");
    auto prepared = prepareResult("succeeded");
    ASSERT_TRUE(prepared) << prepared.error().text();
    const std::pair<const char*, Object> conflicts[] = {
        {"access granted", Object{{"currentAccessGranted", Value(true)}}},
        {"access missing", Object{{"currentAccessGranted", Value()}}},
        {"other authority", Object{{"authority", Value("owner")}}},
        {"other resolution", Object{{"resolution", Value("merged")}}},
        {"same version", Object{{"caseVersion", Value(4)}}},
    };
    for (const auto& [name, change] : conflicts) {
        serviceAnswers(**prepared, "acknowledged", change);
        auto answer = read();
        EXPECT_EQ(answer ? "" : answer.error().text(), "A2A: Result reconciliation conflict") << name;
        EXPECT_EQ(importState(), "prepared") << name;
    }
    serviceAnswers(**prepared, "absent");
    EXPECT_EQ(*read()->findString("state"), "absent");
    serviceAnswers(**prepared, "acknowledged");
    auto settled = read();
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(*settled->findString("state"), "acknowledged");
    EXPECT_EQ(*settled->find("receipt")->find("objectRef")->find("version"), Value(1));
    EXPECT_EQ(importState(), "acknowledged");
    // An execute now posts nothing.
    clearLog();
    auto again = host_->ExecuteReviewed(Context::background(), *prepared, (*prepared)->lease.scope);
    ASSERT_TRUE(again) << again.error().text();
    for (const auto& entry : sent()) EXPECT_NE(*entry.findString("path"), "/v2/cases/events");
}

TEST_F(A2aResults, AWorkReadOfAnUnacknowledgedImportReconcilesItOnce) {
    peerState("TASK_STATE_COMPLETED");
    auto prepared = prepareResult("succeeded");
    ASSERT_TRUE(prepared) << prepared.error().text();
    const Object get{{"action", Value("get")}, {"peerId", Value("peer")}, {"associationId", Value(association_)}};

    serviceAnswers(**prepared, "absent");
    clearLog();
    const Value absent = call("nimbra_a2a_work_read", Value(get));
    ASSERT_EQ(error(absent), "") << *protocol::Encode(absent);
    EXPECT_EQ(*absent.find("selected")->find("resultReceipt")->findString("state"), "absent");
    EXPECT_EQ(*absent.find("selected")->find("peer")->find("resultImportV2")->findString("state"), "prepared");
    auto receipts = [&] {
        std::size_t n = 0;
        for (const auto& entry : sent()) n += *entry.findString("path") == "/v2/cases/events/receipt";
        return n;
    };
    EXPECT_EQ(receipts(), 1u);

    serviceAnswers(**prepared, "acknowledged");
    clearLog();
    const Value settled = call("nimbra_a2a_work_read", Value(get));
    EXPECT_EQ(*settled.find("selected")->find("resultReceipt")->findString("state"), "acknowledged");
    EXPECT_EQ(receipts(), 1u);
    EXPECT_EQ(importState(), "acknowledged");
    // Once acknowledged, reading asks the service nothing more about it.
    clearLog();
    const Value again = call("nimbra_a2a_work_read", Value(get));
    EXPECT_EQ(again.find("selected")->find("resultReceipt"), nullptr);
    EXPECT_EQ(receipts(), 0u);

    // The work prepare of an acknowledged import keeps no handle.
    const Value done = call("nimbra_a2a_work_prepare",
                            Value(Object{{"peerId", Value("peer")}, {"action", Value("result")},
                                         {"associationId", Value(association_)}, {"summary", Value("Done")},
                                         {"reportedOutcome", Value("succeeded")}}));
    EXPECT_EQ(*done.find("actionResult")->findString("state"), "acknowledged");
    EXPECT_EQ(*done.find("actionResult")->find("remoteResent"), Value(false));
    EXPECT_EQ(done.find("preview"), nullptr);
}

}  // namespace
}  // namespace nimbra::native
