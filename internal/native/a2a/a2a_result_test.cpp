// A peer's answer imported as a Case Result: the draft made once, the receipt
// asked before any post, the consent obtained only for an absent event, and
// every receipt checked exactly.
#include "native/a2a/a2a_host_fixture.h"
#include "native/store/store.h"
#include "native/store/store_test_util.h"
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

    // Case events and consents kept by the double, from an empty start.
    void trackEvents() {
        double_->control("/control/state", R"({"caseEvents":{"events":{},"order":[],"receipt":{},"answer":{}}})");
    }
    // The ids of the events that took effect at the service, in order.
    std::vector<std::string> applied() {
        std::vector<std::string> out;
        const Value state = double_->controlGet("/control/state");
        for (const Value& id : state.find("caseEvents")->find("order")->array())
            out.push_back(id.string());
        return out;
    }
    // A tool call's whole result.
    Value whole(const char* tool, const Value& arguments) {
        return client_->call(tool, protocol::Encode(arguments)->c_str());
    }
    Value resultArguments() const {
        return Value(Object{{"peerId", Value("peer")}, {"action", Value("result")},
                            {"associationId", Value(association_)}, {"summary", Value("Done")},
                            {"reportedOutcome", Value("succeeded")}});
    }
    // The saved record of a consent request (AuthorizeReviewed's), or null.
    Value consentRecord(const Value& request) {
        auto saved = runtime_->SavedAuthorization(Context::background(), request);
        return saved && *saved ? **saved : Value();
    }

    // A new service process over the data directory at directory (what a
    // killed one left there): a fresh runtime, whose handshake makes a new
    // binding, its own A2A host and tools, and a new client.
    void restart(const std::string& directory) {
        using namespace std::chrono_literals;
        client_.reset();
        if (workStop_) workStop_();
        workStop_ = nullptr;
        if (host_) host_->Close();
        Configuration config = runtime_->config();
        runtime_->Close();
        config.dataDirectory = directory;
        auto store = NewStore(directory, config.endpoint);
        ASSERT_TRUE(store) << store.error().text();
        auto made = NewRuntime(*store, config, ConnectionOptions{.HTTPClient = double_->client(10s)});
        ASSERT_TRUE(made) << made.error().text();
        runtime_ = *made;
        ASSERT_TRUE(runtime_->Restore(Context::background()));
        tools_ = *newToolRuntime(*store);
        restarted_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "test", .version = "1"});
        A2aOptions options;
        options.Post = [this](const Context& ctx, const std::string&, const std::string& body, const std::string&) {
            return peer_.post(ctx, body);
        };
        options.Now = [this] { return base_ + shift_.load(); };
        auto host = NewNativeA2a(runtime_, *protocol::DecodeOrdered(peerSection()), options);
        ASSERT_TRUE(host) << host.error().text();
        host_ = *host;
        registerNativeA2aTools(*restarted_, tools_, host_);
        workStop_ = registerNativeA2aWorkTools(*restarted_, tools_, host_, {});
        client_ = std::make_unique<TestClient>(*restarted_, "2025-06-18", kForm);
        client_->onRequest([](const std::string&, const Value&) {
            return Value(Object{{"result", Value(Object{{"action", Value("accept")},
                                                        {"content", Value(Object{{"confirm", Value(true)}})}})}});
        });
    }

    std::string association_;
    std::unique_ptr<mcp::Server> restarted_;
};

// The data directory and the service's consents and Case events, copied at
// every moment an atomic write is about to land (flushed under its temporary
// name, not yet renamed) and once it has landed: what a kill -9 on either
// side of that write leaves behind.
struct KillPoint {
    std::shared_ptr<test::TempDir> directory;
    Value consents, caseEvents;
};
struct KillPoints {
    std::string from;
    const test::ServiceDouble* service = nullptr;
    std::vector<KillPoint> taken;
};
KillPoints killPoints;

void takeKillPoint() {
    KillPoint point{std::make_shared<test::TempDir>(), Value(), Value()};
    std::filesystem::copy(killPoints.from, point.directory->path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    const Value state = killPoints.service->controlGet("/control/state");
    point.consents = state.find("consents") ? *state.find("consents") : Value(Object{});
    point.caseEvents = *state.find("caseEvents");
    killPoints.taken.push_back(std::move(point));
}

std::vector<std::string> temporaries(const std::string& directory) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (storeTemporaryName(entry.path().filename().string())) out.push_back(entry.path().filename().string());
    return out;
}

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

TEST_F(A2aResults, AConsentDroppedBeforeAKillIsRenewedByTheReviewedChoiceAndTheEventImportedOnce) {
    peerState("TASK_STATE_COMPLETED");
    trackEvents();
    const Value first = call("nimbra_a2a_prepare", resultArguments());
    ASSERT_EQ(error(first), "") << *protocol::Encode(first);
    const Value original = *first.find("preview")->find("authorization");
    // The service drops the Consent before applying it.
    double_->fault("POST", "/v1/consents", R"("drop":true,"times":1)");
    const Value dropped = call("nimbra_a2a_execute", Value(Object{{"operationId", *first.find("operationId")}}));
    EXPECT_EQ(error(dropped), "a2a_operation_incomplete");
    EXPECT_EQ(*dropped.findString("reason"), "native_request_transport_failed");
    EXPECT_EQ(*consentRecord(original).findString("state"), "result-unknown");

    // Under the same binding and within its first 300 seconds the signed
    // Consent may still be sent: the next preview keeps its request, and
    // asks the service nothing before the choice.
    clearLog();
    const Value same = call("nimbra_a2a_prepare", resultArguments());
    ASSERT_EQ(error(same), "") << *protocol::Encode(same);
    EXPECT_EQ(same.find("preview")->find("authorizationRenewal"), nullptr);
    EXPECT_EQ(*same.find("preview")->find("authorization"), original);
    for (const Value& entry : sent()) EXPECT_NE(*entry.findString("path"), "/v2/consents/receipt");

    restart(dir_.path());
    // A preview made before the restart is gone with its service; one of the
    // new service names why the old request can no longer be executed.
    const Value stale = whole("nimbra_a2a_execute", Value(Object{{"operationId", *same.find("operationId")}}));
    EXPECT_EQ(*stale.find("structuredContent")->findString("reason"),
              "A2A: preview expired; read retained association");

    // The new binding may not send what the killed one signed, and the
    // service never received it: the preview offers a renewal, in the work
    // tools' exact review as in the plain one.
    const Value work = call("nimbra_a2a_work_prepare", resultArguments());
    ASSERT_EQ(error(work), "") << *protocol::Encode(work);
    const Value* workRenewal = work.find("preview")->find("exact")->find("authorizationRenewal");
    ASSERT_NE(workRenewal, nullptr) << *protocol::Encode(work);
    EXPECT_EQ(*workRenewal->findString("replacesRequestId"), *original.findString("requestId"));
    const Value renewal = call("nimbra_a2a_prepare", resultArguments());
    ASSERT_EQ(error(renewal), "") << *protocol::Encode(renewal);
    const Value& shown = *renewal.find("preview");
    ASSERT_NE(shown.find("authorizationRenewal"), nullptr) << *protocol::Encode(shown);
    const Value& renewed = *shown.find("authorization");
    EXPECT_EQ(*shown.find("authorizationRenewal")->findString("replacesRequestId"),
              *original.findString("requestId"));
    EXPECT_EQ(*shown.find("authorizationRenewal")->findString("reason"), "original-consent-never-received");
    EXPECT_NE(shown.find("authorizationRenewal")->findString("note")->find("cannot apply twice"), std::string::npos);
    EXPECT_NE(*renewed.findString("requestId"), *original.findString("requestId"));
    Value unchanged = renewed;
    unchanged.object()["requestId"] = *original.find("requestId");
    EXPECT_EQ(unchanged, original) << "only the request id is renewed";
    EXPECT_EQ(*shown.find("draft"), *first.find("preview")->find("draft"));
    // Nothing is journalled before the choice.
    EXPECT_EQ(*association().find("resultImportV2")->find("authorization"), original);

    clearLog();
    const Value done = call("nimbra_a2a_execute", Value(Object{{"operationId", *renewal.find("operationId")}}));
    ASSERT_EQ(error(done), "") << *protocol::Encode(done);
    EXPECT_EQ(importState(), "acknowledged");
    const Value import = *association().find("resultImportV2");
    EXPECT_EQ(*import.find("authorization"), renewed);
    ASSERT_EQ(import.find("authorizationHistory")->array().size(), 1u);
    EXPECT_EQ(*import.find("authorizationHistory")->array()[0].find("authorization"), original);
    EXPECT_EQ(*consentRecord(renewed).findString("state"), "active");
    const std::string eventId = *first.find("preview")->find("draft")->find("event")->findString("eventId");
    EXPECT_EQ(applied(), std::vector<std::string>{eventId});
    std::vector<std::string> posted;
    for (const Value& entry : sent())
        if (*entry.findString("path") == "/v2/cases/events")
            posted.push_back(*protocol::Parse(body(entry))->findString("consentId"));
    EXPECT_EQ(posted, std::vector<std::string>{*renewed.findString("requestId")});
    // Settled: a later prepare only reports it.
    EXPECT_EQ(*call("nimbra_a2a_prepare", resultArguments()).findString("state"), "acknowledged");
}

TEST_F(A2aResults, ARenewedImportKilledAtAnyWriteIsFinishedByTheNextCommandAlone) {
    peerState("TASK_STATE_COMPLETED");
    trackEvents();
    const Value first = call("nimbra_a2a_prepare", resultArguments());
    ASSERT_EQ(error(first), "") << *protocol::Encode(first);
    const std::string eventId = *first.find("preview")->find("draft")->find("event")->findString("eventId");
    double_->fault("POST", "/v1/consents", R"("drop":true,"times":1)");
    ASSERT_EQ(error(call("nimbra_a2a_execute", Value(Object{{"operationId", *first.find("operationId")}}))),
              "a2a_operation_incomplete");
    restart(dir_.path());
    const Value renewal = call("nimbra_a2a_prepare", resultArguments());
    ASSERT_NE(renewal.find("preview")->find("authorizationRenewal"), nullptr) << *protocol::Encode(renewal);

    // The reviewed renewal runs once, with a copy taken at each of its writes.
    killPoints = KillPoints{dir_.path(), double_, {}};
    testhooks::beforeAtomicRename = takeKillPoint;
    testhooks::afterAtomicRename = takeKillPoint;
    const Value done = call("nimbra_a2a_execute", Value(Object{{"operationId", *renewal.find("operationId")}}));
    testhooks::beforeAtomicRename = nullptr;
    testhooks::afterAtomicRename = nullptr;
    ASSERT_EQ(error(done), "") << *protocol::Encode(done);
    // Before and after the renewal, the signed Consent, its acceptance and
    // the receipt at least.
    ASSERT_GE(killPoints.taken.size(), 8u);
    const std::vector<KillPoint> points = std::move(killPoints.taken);

    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("killed " + std::string(i % 2 == 0 ? "before" : "after") + " write " +
                     std::to_string(i / 2 + 1));
        const KillPoint& point = points[i];
        EXPECT_EQ(temporaries(point.directory->path()).empty(), i % 2 == 1);
        // The service as it stood at that moment.
        double_->control("/control/state", R"({"consents":null})");
        double_->control("/control/state", *protocol::Encode(Object{{"consents", point.consents},
                                                                     {"caseEvents", point.caseEvents}}));
        restart(point.directory->path());
        // The next command settles it, at most after one more reviewed
        // renewal; nothing is deleted by hand.
        std::string state;
        for (int round = 0; round < 2 && state != "acknowledged"; ++round) {
            const Value prepared = call("nimbra_a2a_prepare", resultArguments());
            ASSERT_EQ(error(prepared), "") << *protocol::Encode(prepared);
            if (const std::string* answered = prepared.findString("state"); answered && *answered == "acknowledged")
                break;
            const Value executed = call("nimbra_a2a_execute", Value(Object{{"operationId", *prepared.find("operationId")}}));
            ASSERT_EQ(error(executed), "") << *protocol::Encode(executed);
            state = importState();
        }
        EXPECT_EQ(importState(), "acknowledged");
        EXPECT_EQ(applied(), std::vector<std::string>{eventId});
        EXPECT_EQ(temporaries(point.directory->path()), std::vector<std::string>{});
        const Value import = *association().find("resultImportV2");
        const Value& consentId = *import.find("receipt")->find("eventId");
        EXPECT_EQ(consentId, Value(eventId));
    }
}

}  // namespace
}  // namespace nimbra::native
