// Reviewed sends end to end in process: previews, the person's choice, one
// journalled call, and the reads that settle an unknown outcome.
#include "native/a2a/a2a_host_fixture.h"
#include "native/history/history_capture.h"
#include "native/history/history_read.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;
using namespace testing;

using A2aSends = A2aHostFixture;

TEST_F(A2aSends, ATaskSourceIsSentOnceAfterTheChoiceAndJournalledAhead) {
    const Value prepared = prepareTask("Please translate the request.");
    ASSERT_EQ(error(prepared), "") << *protocol::Encode(prepared);
    EXPECT_EQ(*prepared.findString("state"), "local-preview");
    const Value& preview = *prepared.find("preview");
    const std::string payload = *preview.findString("payloadJson");
    EXPECT_EQ(*preview.findString("confirmation"),
              "CONFIRM A2A " + *prepared.findString("operationId") + " " + a2aHash(payload));
    EXPECT_TRUE(payload.starts_with(R"({"subjectId":")" + identity_.subject + R"(","officialEndpoint":")"));
    EXPECT_NE(payload.find(R"("kind":"send",)"), std::string::npos);
    EXPECT_NE(payload.find(R"("revision":0,"taskId":null,"contextId":null,"messageId":")"), std::string::npos);
    EXPECT_NE(payload.find(R"(,"text":"Please translate the request.","source":{"kind":"task","taskId":")" + kTask +
                           R"(","version":3}})"),
              std::string::npos)
        << payload;
    EXPECT_EQ(peer_.count(), 0u);
    EXPECT_TRUE(journal().isNull());

    Value ahead;
    peer_.onCall = [&] { ahead = association(); };
    const Value sent = execute(prepared);
    ASSERT_EQ(error(sent), "") << *protocol::Encode(sent);
    EXPECT_EQ(*ahead.findString("status"), "dispatching");
    EXPECT_EQ(*protocol::Encode(*ahead.find("revision")), "1");
    ASSERT_EQ(peer_.count(), 1u);
    const Value& call0 = peer_.calls[0];
    EXPECT_EQ(*call0.findString("method"), "SendMessage");
    EXPECT_EQ(call0.find("tenant"), nullptr);
    const Value& message = *call0.find("message");
    EXPECT_EQ(message.find("taskId"), nullptr);
    EXPECT_EQ(message.find("contextId"), nullptr);
    EXPECT_EQ(*message.find("parts")->array()[0].findString("text"), "Please translate the request.");

    const Value stored = association();
    EXPECT_EQ(*stored.findString("status"), "observed");
    EXPECT_EQ(*protocol::Encode(*stored.find("revision")), "2");
    const Value& operation = stored.find("operations")->array().at(0);
    EXPECT_EQ(*operation.findString("outcome"), "observed");
    EXPECT_EQ(*operation.findString("requestHash"), a2aHash(payload));
    const Value& evidence = *operation.find("originalMessage");
    EXPECT_EQ(*evidence.findString("selectedTextHash"), a2aHash("\"Please translate the request.\""));
    EXPECT_TRUE(evidence.find("taskId")->isNull());
    EXPECT_EQ(*stored.find("peer")->findString("taskId"), "peer-task-1");

    // The preview ran; asking again only reads.
    const Value again = execute(prepared);
    EXPECT_EQ(*again.findString("state"), "completed");
    EXPECT_FALSE(again.find("remoteResent")->asBool());
    EXPECT_EQ(peer_.count(), 1u);

    // A poll asks with historyLength 0 and journals one more operation.
    const Value polled = call("nimbra_a2a_read", Value(Object{{"peerId", Value("peer")}, {"action", Value("poll")},
                                                              {"associationId", *stored.find("id")}}));
    ASSERT_EQ(error(polled), "") << *protocol::Encode(polled);
    ASSERT_EQ(peer_.count(), 2u);
    EXPECT_EQ(*protocol::Encode(peer_.calls[1]), R"({"historyLength":0,"id":"peer-task-1","method":"GetTask"})");
    EXPECT_EQ(association().find("operations")->array().size(), 2u);
    const Value listed = call("nimbra_a2a_read", Value(Object{{"peerId", Value("peer")}, {"action", Value("list")}}));
    EXPECT_EQ(*protocol::Encode(listed), R"({"items":[{"id":")" + *stored.findString("id") +
                                             R"(","revision":4,"status":"observed"}]})");
}

TEST_F(A2aSends, AnUnknownOutcomeBlocksTheSameTextAndIsSettledByReading) {
    const Value prepared = prepareTask("Summarise it.");
    peer_.fault = "drop";
    const Value lostCall = client_->call("nimbra_a2a_execute",
                                         protocol::Encode(Value(Object{{"operationId", *prepared.find("operationId")}}))
                                             ->c_str());
    EXPECT_EQ(*lostCall.find("content")->array()[0].findString("text"), "对方的处理结果尚未确认。");
    const Value lost = *lostCall.find("structuredContent");
    EXPECT_EQ(error(lost), "A2A_OUTCOME_UNKNOWN");
    const Value stored = association();
    const std::string id = *stored.findString("id");
    EXPECT_EQ(*lost.findString("associationId"), id);
    EXPECT_EQ(*stored.findString("status"), "unknown");
    EXPECT_TRUE(stored.find("operations")->array()[0].find("reason")->isNull());

    const Value blocked = prepareTask("Summarise it.");
    EXPECT_EQ(error(blocked), "A2A_OUTCOME_UNKNOWN");
    EXPECT_EQ(*blocked.findString("associationId"), id);
    EXPECT_EQ(error(prepareTask("Summarise it!")), "");

    const Value& operation = stored.find("operations")->array()[0];
    auto reconcile = [&](const std::string& hash, const std::string& candidate) {
        return call("nimbra_a2a_read",
                    Value(Object{{"peerId", Value("peer")}, {"action", Value("reconcile-task")},
                                 {"associationId", Value(id)}, {"operationId", *operation.find("id")},
                                 {"requestHash", Value(hash)}, {"candidateTaskId", Value(candidate)}}));
    };
    const std::size_t before = peer_.count();
    EXPECT_EQ(error(reconcile(std::string(64, 'a'), "peer-task-1")), "a2a_operation_incomplete");
    EXPECT_EQ(peer_.count(), before);
    peer_.fault = "down";
    const Value unreachable = reconcile(*operation.findString("requestHash"), "peer-task-1");
    EXPECT_EQ(*unreachable.findString("reason"), "peer-observation-unavailable");
    EXPECT_EQ(association(), stored);
    const Value other = reconcile(*operation.findString("requestHash"), "peer-task-9");
    EXPECT_EQ(*other.findString("reason"), "peer-observation-unavailable");  // TASK_NOT_FOUND

    const Value proven = reconcile(*operation.findString("requestHash"), "peer-task-1");
    ASSERT_EQ(error(proven), "") << *protocol::Encode(proven);
    EXPECT_EQ(*proven.findString("state"), "observed");
    EXPECT_FALSE(proven.find("remoteResent")->asBool());
    const Value settled = association();
    EXPECT_EQ(*settled.findString("status"), "observed");
    EXPECT_EQ(*protocol::Encode(*settled.find("revision")), "3");
    EXPECT_EQ(*settled.find("operations")->array()[0].findString("correlation"), "original-message-history");
    // Only GetTask calls after the first send.
    for (std::size_t i = 1; i < peer_.count(); ++i) EXPECT_EQ(*peer_.calls[i].findString("method"), "GetTask");
}

TEST_F(A2aSends, ADeclinedChoiceSendsNothing) {
    choice_ = "decline";
    const Value declined = execute(prepareTask("No."));
    EXPECT_EQ(*declined.findString("state"), "declined");
    EXPECT_EQ(peer_.count(), 0u);
    EXPECT_TRUE(journal().isNull());
}

TEST_F(A2aSends, SourceRegressionsRefuseBeforeAnythingIsSent) {
    struct Case {
        int prepareVersion, prepareSchema, executeVersion;
        std::string expected;  // "prepare: …" or "execute: …"
    };
    const Case cases[] = {
        {3, 1, 3, "prepare: A2A: selected request unavailable"},
        {0, 2, 3, "prepare: A2A: selected request unavailable"},
        {3, 2, 2, "execute: A2A: original request source unavailable"},
        {3, 2, 5, "sent"},
    };
    for (const auto& c : cases) {
        peer_.calls.clear();
        seedTask(c.prepareVersion, c.prepareSchema);
        const Untouched before = untouched();
        auto preview = host_->Prepare(Context::background(),
                                      *protocol::Parse(R"({"peerId":"peer","action":"send","text":")" +
                                                       c.expected + R"(","source":{"kind":"task","taskId":")" + kTask +
                                                       R"("}})"));
        if (!preview) {
            EXPECT_EQ("prepare: " + preview.error().text(), c.expected);
            expectUntouched(before, c.expected);
            continue;
        }
        seedTask(c.executeVersion);
        auto ran = host_->ExecuteReviewed(Context::background(), *preview, (*preview)->lease.scope);
        EXPECT_EQ(ran ? "sent" : "execute: " + ran.error().text(), c.expected);
        if (!ran) {
            expectUntouched(before, c.expected);
            EXPECT_EQ(host_->stateOf(**preview), "original-operation-needs-reconciliation");
        } else {
            EXPECT_EQ(*ran->find("source")->find("version"), Value(3));
        }
    }
}

// A Case whose Attempt is the person's, bound to a Task they requested.
Value caseReading(const std::string& subject) {
    return Value(Object{
        {"caseId", Value(kCase)},
        {"version", Value(4)},
        {"scopeVersion", Value(7)},
        {"attempts", Value(Array{Value(Object{{"id", Value(kAttempt)},
                                              {"version", Value(2)},
                                              {"actorId", Value(subject)},
                                              {"provenance", Value("native-v2")},
                                              {"scopeVersion", Value(7)},
                                              {"taskId", Value(kCaseTask)}})})},
        {"interventions", Value(Array{})}});
}
Value taskReading(const std::string& subject) {
    return Value(Object{{"taskId", Value(kCaseTask)},
                        {"caseId", Value(kCase)},
                        {"state", Value("open")},
                        {"requesterId", Value(subject)}});
}

TEST_F(A2aSends, FactDriftsRefuseThePrepareAndTheSend) {
    using Change = std::function<void(Value& caseObject, Value& task)>;
    auto attempt = [](Value& c) -> Object& { return c.object()["attempts"].array()[0].object(); };
    struct Case {
        const char* name;
        Change change;
        std::string expected;
    };
    const Case cases[] = {
        {"unchanged", [](Value&, Value&) {}, ""},
        {"other case", [](Value& c, Value&) { c.object()["caseId"] = kTask; }, "A2A: Case unavailable"},
        {"case version 0", [](Value& c, Value&) { c.object()["version"] = 0; }, "A2A: Case unavailable"},
        {"stale attempt", [&](Value& c, Value&) { attempt(c)["version"] = 3; },
         "A2A: Attempt version, scope or actor changed"},
        {"other actor", [&](Value& c, Value&) { attempt(c)["actorId"] = "XQIDOTHER"; },
         "A2A: Attempt version, scope or actor changed"},
        {"case scope moved", [](Value& c, Value&) { c.object()["scopeVersion"] = 8; },
         "A2A: Attempt version, scope or actor changed"},
        {"no task", [&](Value& c, Value&) { attempt(c).erase("taskId"); }, "A2A: explicit Task association required"},
        {"paused", [](Value&, Value& t) { t.object()["paused"] = true; }, "A2A: Task unavailable"},
        {"closed", [](Value&, Value& t) { t.object()["state"] = "closed"; }, "A2A: Task unavailable"},
        {"requester", [](Value&, Value& t) { t.object()["requesterId"] = "XQIDOTHER"; },
         "A2A: requester or explicit Participation required"},
    };
    const std::string input = R"({"peerId":"peer","action":"send","caseId":")" + kCase + R"(","attemptId":")" +
                              kAttempt + R"(","attemptVersion":2,"taskId":")" + kCaseTask + R"(","text":"Go"})";
    for (const auto& c : cases) {
        Value caseObject = caseReading(identity_.subject), task = taskReading(identity_.subject);
        c.change(caseObject, task);
        seed("POST", "/v2/cases/" + kCase + "/read", caseObject);
        seed("GET", "/v2/tasks/" + kCaseTask, task);
        const Untouched before = untouched();
        auto preview = host_->Prepare(Context::background(), *protocol::Parse(input));
        EXPECT_EQ(preview ? "" : preview.error().text(), c.expected) << c.name;
        if (!preview) {
            expectUntouched(before, c.name);
            continue;
        }
        const Value& facts = *(*preview)->value.find("factContext");
        EXPECT_EQ(*protocol::Encode(facts),
                  R"({"version":2,"attemptRef":{"id":")" + kAttempt + R"(","version":2},"origin":{"kind":"attempt","id":")" +
                      kAttempt + R"(","version":2},"taskId":")" + kCaseTask +
                      R"(","participationId":null,"scopeVersion":7,"participationScopeVersion":null})");
        // Every drift after the preview refuses another preview and the send
        // of one made before it.
        for (const auto& drift : cases) {
            if (drift.expected.empty()) continue;
            seed("POST", "/v2/cases/" + kCase + "/read", caseObject);
            seed("GET", "/v2/tasks/" + kCaseTask, task);
            auto earlier = host_->Prepare(Context::background(), *protocol::Parse(input));
            ASSERT_TRUE(earlier) << drift.name << ": " << earlier.error().text();
            Value changed = caseReading(identity_.subject), changedTask = taskReading(identity_.subject);
            drift.change(changed, changedTask);
            seed("POST", "/v2/cases/" + kCase + "/read", changed);
            seed("GET", "/v2/tasks/" + kCaseTask, changedTask);
            const Untouched unsent = untouched();
            auto again = host_->Prepare(Context::background(), *protocol::Parse(input));
            ASSERT_TRUE(!again);
            auto drifted = host_->ExecuteReviewed(Context::background(), *earlier, (*earlier)->lease.scope);
            EXPECT_EQ(drifted ? "sent" : drifted.error().text(), drift.expected) << drift.name;
            expectUntouched(unsent, drift.name);
        }
        seed("POST", "/v2/cases/" + kCase + "/read", caseObject);
        seed("GET", "/v2/tasks/" + kCaseTask, task);
        auto sent = host_->ExecuteReviewed(Context::background(), *preview, (*preview)->lease.scope);
        ASSERT_TRUE(sent) << sent.error().text();
        // The Attempt now has its association.
        auto twice = host_->Prepare(Context::background(), *protocol::Parse(input));
        EXPECT_EQ(twice ? "" : twice.error().text(), "A2A: Attempt already dispatched; inspect association");
    }
    EXPECT_EQ(peer_.count(), 1u);
}

TEST_F(A2aSends, TheChoiceMustBeMadeUnderTheSameScopeBeforeExpiry) {
    const std::string input = R"({"peerId":"peer","action":"send","text":"Hi","source":{"kind":"task","taskId":")" +
                              kTask + R"("}})";
    auto preview = *host_->Prepare(Context::background(), *protocol::Parse(input));
    ChoiceScope moved = preview->lease.scope;
    moved.Revision += 1;
    for (const auto& scope : {std::optional<ChoiceScope>(), std::optional<ChoiceScope>(moved)}) {
        const Untouched before = untouched();
        auto ran = host_->ExecuteReviewed(Context::background(), preview, scope);
        EXPECT_EQ(ran ? "sent" : ran.error().text(), "A2A: review scope changed");
        expectUntouched(before, scope ? "moved scope" : "no scope");
    }
    EXPECT_EQ(host_->stateOf(*preview), "prepared");
    EXPECT_EQ(peer_.count(), 0u);
    // At exactly its expiry the preview no longer runs.
    shift_ = std::chrono::milliseconds(preview->expires - kA2aPreviewMillis + kA2aPreviewMillis) -
             std::chrono::duration_cast<std::chrono::milliseconds>(base_.time_since_epoch());
    ASSERT_EQ(host_->nowMillis(), preview->expires);
    const Untouched before = untouched();
    auto late = host_->ExecuteReviewed(Context::background(), preview, preview->lease.scope);
    EXPECT_EQ(late ? "sent" : late.error().text(), "A2A: unknown or finished preview");
    expectUntouched(before, "at expiry");
    EXPECT_EQ(peer_.count(), 0u);
    EXPECT_TRUE(journal().isNull());
}

TEST_F(A2aSends, AtMost128PreviewsAreHeldAndOnlyExpiredOnesThatDoNotRunArePruned) {
    const int64_t now = host_->nowMillis();
    int n = 0;
    auto make = [&](int64_t expires, std::string state) {
        auto preview = std::make_shared<A2aPreview>();
        preview->host = host_.get();
        preview->operationID = "op-" + std::to_string(++n);
        preview->expires = expires;
        preview->state = std::move(state);
        return host_->keepPreview(preview);
    };
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(make(now + 1000, "prepared"));
    ASSERT_TRUE(make(now - 1, "running"));
    auto refused = make(now + 1000, "prepared");
    EXPECT_EQ(refused ? "" : refused.error().text(), "A2A: inspect or cancel pending previews first");
    shift_ = std::chrono::milliseconds(1000);
    EXPECT_TRUE(make(now + 5000, "prepared"));  // the 127 expired ones went, the running one stays
    for (int i = 0; i < 126; ++i) ASSERT_TRUE(make(now + 5000, "prepared"));
    auto full = make(now + 5000, "prepared");
    EXPECT_EQ(full ? "" : full.error().text(), "A2A: inspect or cancel pending previews first");
    host_->Close();
    auto closed = make(now + 5000, "prepared");
    EXPECT_EQ(closed ? "" : closed.error().text(), "A2A: host closed");
}

TEST_F(A2aSends, AbortDuringTheCallRecordsUnknown) {
    const std::string input = R"({"peerId":"peer","action":"send","text":"Slow","source":{"kind":"task","taskId":")" +
                              kTask + R"("}})";
    auto preview = *host_->Prepare(Context::background(), *protocol::Parse(input));
    peer_.fault = "wait";
    Result<Value> ran = Value();
    std::thread running([&] { ran = host_->ExecuteReviewed(Context::background(), preview, preview->lease.scope); });
    while (!peer_.waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto stopped = host_->Abort(preview);
    running.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*protocol::Encode(*stopped), R"({"localStopped":true,"originalOperationRetained":true,"remoteCanceled":false})");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "A2A outcome unknown; inspect retained association before another action");
    EXPECT_EQ(*association().findString("status"), "unknown");
    EXPECT_EQ(host_->stateOf(*preview), "locally-stopped");
}

TEST_F(A2aSends, RepliesContinueTheObservedTaskAndTerminalTasksRefuse) {
    const Value prepared = prepareTask("First");
    ASSERT_EQ(error(execute(prepared)), "");
    const std::string id = *association().findString("id");
    auto reply = [&](const char* action) {
        Object input{{"peerId", Value("peer")}, {"action", Value(action)}, {"associationId", Value(id)}};
        if (std::string(action) == "reply") input["text"] = Value("Second");
        return host_->Prepare(Context::background(), Value(std::move(input)));
    };
    auto next = reply("reply");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*(*next)->value.findString("taskId"), "peer-task-1");
    ASSERT_TRUE(host_->ExecuteReviewed(Context::background(), *next, (*next)->lease.scope));
    const Value& message = *peer_.calls.back().find("message");
    EXPECT_EQ(*message.findString("taskId"), "peer-task-1");
    EXPECT_EQ(*message.findString("contextId"), "ctx-peer-task-1");
    auto cancel = reply("cancel");
    ASSERT_TRUE(cancel) << cancel.error().text();
    EXPECT_TRUE((*cancel)->value.find("messageId")->isNull());
    EXPECT_EQ((*cancel)->value.find("text"), nullptr);
    ASSERT_TRUE(host_->ExecuteReviewed(Context::background(), *cancel, (*cancel)->lease.scope));
    EXPECT_EQ(*protocol::Encode(peer_.calls.back()), R"({"id":"peer-task-1","method":"CancelTask"})");
    auto late = reply("reply");
    EXPECT_EQ(late ? "" : late.error().text(), "A2A: peer Task is terminal; select work for a new exchange");

    // A call carrying a stale revision stops at the write-ahead record.
    const Untouched before = untouched();
    auto stale = host_->perform(Context::background(), (*next)->peer, (*next)->lease, *(*next)->journal,
                                (*next)->link, "poll", "0f0e0d0c-0b0a-4908-8706-050403020101", std::string(64, 'a'), "",
                                a2aTaskParams("", "peer-task-1", 0));
    EXPECT_EQ(stale ? "" : stale.error().text(), "A2A: association changed; refresh before retrying");
    expectUntouched(before, "stale revision");
    auto again = reply("cancel");
    EXPECT_EQ(again ? "" : again.error().text(), "A2A: refresh active peer task before cancellation");
}

TEST_F(A2aSends, LocalWorkMayOnlyGrowUnderItsSnapshot) {
    auto note = [&](const std::string& session, const std::string& text) {
        ASSERT_TRUE(RecordWorkNote(Context::background(), runtime_->store(),
                                   WorkNoteInput{.nimbraId = identity_.subject, .host = "codex", .sessionId = session,
                                                 .text = text}));
    };
    note("s1", "First step.");
    note("s1", "Second step.");
    const Value page = *WorkGet(Context::background(), runtime_->store(),
                                WorkQuery{.nimbraId = identity_.subject, .host = "codex", .sessionId = "s1"});
    const std::string workId = *page.find("work")->findString("workId");
    auto prepare = [&](const std::string& id, const std::string& text) {
        return host_->Prepare(Context::background(),
                              *protocol::Parse(R"({"peerId":"peer","action":"send","text":")" + text +
                                               R"(","source":{"kind":"local-work","workId":")" + id + R"("}})"));
    };
    auto missing = prepare("0f0e0d0c-0b0a-4908-8706-050403020100", "x");
    EXPECT_EQ(missing ? "" : missing.error().text(), "A2A: selected local work unavailable");

    auto preview = prepare(workId, "Steps so far");
    ASSERT_TRUE(preview) << preview.error().text();
    const Value& source = *(*preview)->value.find("source");
    EXPECT_EQ(*protocol::Encode(source), R"({"host":"codex","kind":"local-work","sessionId":"s1","throughSequence":2,)"
                                         R"("workId":")" + workId + R"("})");
    note("s1", "Third step.");  // grown since: still the same work
    auto sent = host_->ExecuteReviewed(Context::background(), *preview, (*preview)->lease.scope);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*protocol::Encode(*sent->find("source")->find("throughSequence")), "2");
    EXPECT_EQ(peer_.count(), 1u);
}

TEST(A2aParams, TenantFirstAndTheTextLimitCountsEncodedBytes) {
    const Value observed = *protocol::Parse(R"({"taskId":"t1","contextId":"c1"})");
    EXPECT_EQ(*protocol::EncodeJSValue(a2aMessageParams("acme", "hi", "m1", &observed)),
              R"({"tenant":"acme","message":{"messageId":"m1","contextId":"c1","taskId":"t1","role":"ROLE_USER",)"
              R"("parts":[{"text":"hi","mediaType":"text/plain"}]},"configuration":{"acceptedOutputModes":)"
              R"(["text/plain","application/json"],"historyLength":0,"returnImmediately":true}})");
    EXPECT_EQ(*protocol::EncodeJSValue(a2aTaskParams("", "t1", 128)), R"({"id":"t1","historyLength":128})");
}

}  // namespace
}  // namespace nimbra::native
