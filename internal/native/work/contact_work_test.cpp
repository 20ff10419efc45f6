// Contact work against the service double: the exact payloads and records of
// a send and of the answers, the person's choice with one consent and one
// send, declines, expiry under an injected clock, an edited payload, lost
// sends settled by the contact, concurrent executes of one handle, a
// reconnection, the index that drops what can no longer be sent, and a lease
// opened before any session exists.
#include <future>

#include "identityformat/sign.h"
#include "native/work/contact_work_fixture.h"
#include "native/work/work_values.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace testing;

// The JSON text with its members in byte order, as structured content reads.
std::string sorted(const std::string& text) { return *protocol::Encode(*protocol::Parse(text)); }

RemoteFamilyOptions choiceOptions() {
    RemoteFamilyOptions options;
    options.toolRuntime = true;
    options.capabilities = R"({"elicitation":{}})";
    options.timeout = std::chrono::seconds(5);
    return options;
}

class ContactWork : public ContactWorkFixture {
protected:
    ContactWork() : ContactWorkFixture(registerNativeContactWorkTools, choiceOptions()) {}

    void SetUp() override {
        ContactWorkFixture::SetUp();
        if (!ready()) return;
        client_->onRequest([this](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            asked_.push_back(*params.findString("message"));
            Object answer{{"action", Value(answer_)}};
            if (answer_ == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", true}}));
            return Value(Object{{"result", Value(std::move(answer))}});
        });
    }

    Value tool(const char* name, const std::string& arguments) {
        auto parsed = protocol::Parse(own(arguments));
        const std::string line = parsed ? *protocol::Encode(*parsed) : own(arguments);
        return client_->call(name, line.c_str());
    }
    std::string prepared(const std::string& input) {
        const Value result = tool("nimbra_contact_work_prepare", input);
        EXPECT_EQ(result.find("isError"), nullptr) << structured(result);
        const Value* handle = result.find("structuredContent") ? result.find("structuredContent")->find("handle") : nullptr;
        EXPECT_TRUE(handle) << *protocol::Encode(result);
        return handle ? handle->string() : "";
    }
    Value byHandle(const char* name, const std::string& handle) {
        return tool(name, R"({"handle":")" + handle + R"("})");
    }
    Value execute(const std::string& handle) { return byHandle("nimbra_contact_work_execute", handle); }
    static std::string stateOf(const Value& result) {
        const Value* content = result.find("structuredContent");
        const Value* state = content ? content->find("state") : nullptr;
        return state ? state->string() : "(" + *protocol::Encode(result) + ")";
    }
    ChoiceScope scope() {
        return leased([&](const Context&, const nativeIdentityLease& lease) -> Result<ChoiceScope> {
                   return lease.scope;
               }).value();
    }

    std::string answer_ = "accept";
    std::vector<std::string> asked_;
};

TEST_F(ContactWork, ASendIsPreparedExactlyAndSentOnceAfterTheChoice) {
    const std::string handle = prepared(sendInput());
    const Value record = *stored(handle);
    const std::string payload = record.find("payloadJson")->string();
    const Value opened = *protocol::Parse(payload);
    EXPECT_EQ(payload, std::string(R"({"operationId":")") + opened.find("operationId")->string() +
                           R"(","contactId":")" + opened.find("contactId")->string() +
                           R"(","expectedRevision":0,"kind":"send","recipientId":")" + kMember +
                           R"(","purpose":"reuse","context":{"kind":"project","projectId":")" + kProject +
                           R"("},"opportunityRef":{"subjectId":")" + kMember + R"(","projectId":")" + kProject +
                           R"(","statementId":")" + kStatement + R"("},"note":"想聊聊缓存的做法","roomTitle":"缓存修复"})");
    EXPECT_EQ(record.find("payloadHash")->string(), identityformat::Digest(payload));
    EXPECT_EQ(record.find("title")->string(), "发起联系");
    EXPECT_EQ(*protocol::Encode(*record.find("viewers")), std::string(R"([")") + kMember + R"("])");
    EXPECT_EQ(record.object().size(), 13u);
    // The detail read carries the one purpose and a single experience.
    const auto detail = [&] {
        for (const Value& entry : sent())
            if (entry.find("path")->string() == "/v2/discovery/detail") return *protocol::Parse(body(entry));
        return Value();
    }();
    EXPECT_EQ(*protocol::Encode(*detail.find("purposes")), R"(["reuse"])");
    EXPECT_EQ(workInteger(detail.find("experienceLimit")), 1);

    clearLog();
    const Value result = execute(handle);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].starts_with("向所选成员发送下列联系内容。")) << asked_[0];
    EXPECT_EQ(stateOf(result), "acknowledged") << structured(result);
    EXPECT_EQ(state(handle), "acknowledged");
    EXPECT_TRUE(stored(handle)->find("approved")->asBool());
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0], *protocol::Encode(Value(Object{{"consentId", *record.find("consentRequestId")},
                                                          {"payloadJson", Value(payload)}})));
    EXPECT_EQ(consents(), 1u);
    // Executing or resuming the acknowledged record only answers it.
    asked_.clear();
    EXPECT_EQ(stateOf(execute(handle)), "acknowledged");
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_resume", handle)), "acknowledged");
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(sends().size(), 1u);
}

TEST_F(ContactWork, RoomTitlesComeFromTheInputTheProjectOrTheDefault) {
    const auto roomTitle = [&](const std::string& input) {
        auto preview = prepare(input);
        EXPECT_TRUE(preview) << preview.error().text();
        if (!preview) return std::string();
        return protocol::Parse(preview->find("payloadJson")->string())->find("roomTitle")->string();
    };
    EXPECT_EQ(roomTitle(sendInput(R"(,"roomTitle":"我的标题")")), "我的标题");
    EXPECT_EQ(roomTitle(sendInput()), "缓存修复");
    double_->control("/control/answer", std::string(R"({"method":"POST","path":"/v2/discovery/detail","json":{"opportunity":{"subjectId":")") +
                                             kMember + R"("}}})");
    EXPECT_EQ(roomTitle(sendInput()), "澄屿交流");
    // A title past 120 code points is no valid event.
    double_->control("/control/answer", std::string(R"({"method":"POST","path":"/v2/discovery/detail","json":{"opportunity":{"subjectId":")") +
                                             kMember + R"(","project":{"title":")" + std::string(121, 'x') + R"("}}}})");
    auto refused = prepare(sendInput());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_contact_request");
    double_->control("/control/answer", R"({"method":"POST","path":"/v2/discovery/detail","json":{"opportunity":null}})");
    refused = prepare(sendInput());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "contact_work_source_changed");
}

TEST_F(ContactWork, AnswersNeedTheActingRoleAndASentContact) {
    seedContact();
    auto preview = prepare(answerInput("decline"));
    ASSERT_TRUE(preview) << preview.error().text();
    const Value payload = *protocol::Parse(preview->find("payloadJson")->string());
    EXPECT_EQ(preview->find("payloadJson")->string(),
              std::string(R"({"operationId":")") + payload.find("operationId")->string() + R"(","contactId":")" +
                  kContact + R"(","expectedRevision":1,"kind":"decline","note":""})");
    EXPECT_EQ(*protocol::Encode(*preview->find("relatedContact")),
              R"({"title":"缓存修复","note":"你好","purpose":"reuse"})");
    EXPECT_EQ(*protocol::Encode(*preview->find("viewers")), std::string(R"([")") + kMember + R"("])");
    // A second answer to the same contact waits for the first.
    auto second = prepare(answerInput("accept"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "contact_work_original_pending");
    // The recipient cannot withdraw, the initiator cannot accept.
    for (const auto& [ownerInitiated, action] : {std::pair{false, "withdraw"}, std::pair{true, "accept"}}) {
        seedContact(ownerInitiated);
        auto refused = prepare(answerInput(action));
        ASSERT_FALSE(refused) << action;
        EXPECT_EQ(refused.error().code(), "contact_work_source_changed") << action;
    }
    // An accept whose opening event cannot be read is refused.
    seedContact(false, R"("contentUnavailable":true,)");
    storeMember(preview->find("handle")->string(), "state", Value("canceled"));
    auto hidden = prepare(answerInput("accept"));
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().code(), "contact_work_source_changed");
    // A withdrawal by the initiator goes through and is acknowledged.
    seedContact(true);
    const std::string handle = prepared(answerInput("withdraw", R"(,"note":"  不用了  ")"));
    EXPECT_EQ(protocol::Parse(stored(handle)->find("payloadJson")->string())->find("note")->string(), "不用了");
    EXPECT_EQ(stateOf(execute(handle)), "acknowledged");
    const Value contact = *doubleState("contacts").find("contacts")->find(kContact);
    EXPECT_EQ(contact.find("state")->string(), "withdrawn");
    EXPECT_EQ(workInteger(stored(handle)->find("receipt")->find("appliedRevision")), 2);
}

TEST_F(ContactWork, ADeclineCancelsAndACanceledDialogLeavesTheRecordPrepared) {
    answer_ = "cancel";
    const std::string handle = prepared(sendInput());
    EXPECT_EQ(stateOf(execute(handle)), "canceled");
    EXPECT_EQ(state(handle), "prepared");
    answer_ = "decline";
    const Value declined = execute(handle);
    EXPECT_EQ(structured(declined), sorted(R"({"state":"canceled","handle":")" + handle +
                                               R"(","title":"发起联系","sideEffect":false})"));
    EXPECT_EQ(state(handle), "canceled");
    EXPECT_EQ(stored(handle)->find("choice")->find("state")->string(), "declined");
    asked_.clear();
    EXPECT_EQ(structured(execute(handle)), structured(declined));
    EXPECT_EQ(structured(byHandle("nimbra_contact_work_resume", handle)), structured(declined));
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(sends().empty());
    EXPECT_EQ(consents(), 0u);
}

TEST_F(ContactWork, ExpiryFollowsTheInjectedClock) {
    int64_t now = 1'900'000'000'000;
    work_->setClock([&] { return now; });
    auto preview = prepare(sendInput());
    ASSERT_TRUE(preview);
    const std::string handle = preview->find("handle")->string();
    EXPECT_EQ(workInteger(preview->find("expiresAt")), now + 1'800'000);
    const int64_t connectionNow =
        std::chrono::duration_cast<std::chrono::seconds>(runtime_->connection().now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(workInteger(preview->find("consentExpiresAt"))),
                static_cast<double>(connectionNow + 2'591'900), 5.0);
    const auto shown = [&] {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) -> Result<Value> {
            return work_->preview(ctx, lease, TRY(work_->load(ctx, lease, handle, false)));
        });
    };
    now += 1'799'999;
    EXPECT_TRUE(shown());
    now += 1;
    auto expired = shown();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code(), "contact_work_preview_expired");
    auto run = leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return work_->execute(ctx, lease, handle, false, lease.scope);
    });
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code(), "contact_work_preview_expired");
    EXPECT_EQ(state(handle), "prepared");
    EXPECT_TRUE(sends().empty());
}

TEST_F(ContactWork, AnEditedPayloadMakesTheRecordUnavailable) {
    const std::string handle = prepared(sendInput());
    const std::string payload = stored(handle)->find("payloadJson")->string();
    storeMember(handle, "payloadJson", Value(contactReplaced(payload, "想聊聊", "想谈谈")));
    for (const char* name : {"nimbra_contact_work_execute", "nimbra_contact_work_status", "nimbra_contact_work_resume"}) {
        const Value refused = byHandle(name, handle);
        EXPECT_EQ(structured(refused), R"({"error":"contact_work_unavailable","handle":")" + handle +
                                           R"(","reconcileOriginal":)" +
                                           (std::string_view(name).ends_with("status") ? "false" : "true") + "}")
            << name;
    }
    // A save may not change the payload, its hash or the consent request.
    auto changed = leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        Value record = *stored(handle);
        record.object().insert_or_assign("consentRequestId", Value(kOpening));
        return work_->save(ctx, lease, record);
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "contact_work_unavailable");
    EXPECT_TRUE(asked_.empty());
}

TEST_F(ContactWork, AnAcknowledgedRecordStaysAcknowledged) {
    const std::string handle = prepared(sendInput());
    ASSERT_EQ(stateOf(execute(handle)), "acknowledged");
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        Value record = *stored(handle);
        record.object().insert_or_assign("state", Value("sending"));
        return work_->save(ctx, lease, record);
    }));
    EXPECT_EQ(state(handle), "acknowledged");
}

TEST_F(ContactWork, LostSendsAreSettledByTheContactAndResumedWithTheSameBytes) {
    // An unapplied refusal: the record is unknown until resume sends the
    // same consent and bytes once more.
    const std::string handle = prepared(sendInput());
    double_->fault("POST", "/v2/contacts", R"("status":503,"json":{"error":"service_unavailable"})");
    EXPECT_EQ(stateOf(execute(handle)), "unknown");
    EXPECT_EQ(state(handle), "unknown");
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_status", handle)), "unknown");
    EXPECT_EQ(stateOf(execute(handle)), "unknown");  // execute only reconciles
    double_->control("/control/faults/clear", "{}");
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_resume", handle)), "acknowledged");
    ASSERT_EQ(sends().size(), 2u);
    EXPECT_EQ(sends()[1], sends()[0]);
    EXPECT_EQ(consents(), 1u);

    // Applied, then the answer lost: the contact already carries the event.
    const std::string lost = prepared(sendInput());
    double_->fault("POST", "/v2/contacts", R"("apply":true,"drop":true)");
    EXPECT_EQ(stateOf(execute(lost)), "acknowledged");
    // Sent, the contact's events not readable yet: it reads unknown.
    double_->control("/control/faults/clear", "{}");
    double_->control("/control/state", R"({"contacts":{"hideEvents":true}})");
    const std::string hidden = prepared(sendInput());
    EXPECT_EQ(stateOf(execute(hidden)), "unknown");
    EXPECT_EQ(state(hidden), "sending");
    double_->control("/control/state", R"({"contacts":{"hideEvents":false}})");
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_status", hidden)), "acknowledged");
    // The consent lost on the way: unknown, and the status of a contact that
    // was never opened reads unknown too.
    const std::string noConsent = prepared(sendInput());
    double_->fault("POST", "/v1/consents", R"("drop":true)");
    EXPECT_EQ(stateOf(execute(noConsent)), "unknown");
    EXPECT_EQ(state(noConsent), "unknown");
    // Resume of a prepared record needs the person's choice first.
    double_->control("/control/faults/clear", "{}");
    const std::string fresh = prepared(sendInput());
    EXPECT_EQ(structured(byHandle("nimbra_contact_work_resume", fresh)),
              R"({"error":"contact_work_original_choice_required","handle":")" + fresh +
                  R"(","reconcileOriginal":true})");
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_status", fresh)), "prepared");
    // Any 404 of the contact read means not applied, whatever its code.
    const std::string contactId = protocol::Parse(stored(noConsent)->find("payloadJson")->string())->find("contactId")->string();
    double_->fault("GET", "/v2/contacts/" + contactId, R"("status":404,"json":{"error":"gone"})");
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_status", noConsent)), "unknown");
    // Another failure of the read is the status's failure.
    double_->control("/control/faults/clear", "{}");
    double_->fault("GET", "/v2/contacts/" + contactId, R"("status":500,"json":{"error":"broken"})");
    const Value failed = byHandle("nimbra_contact_work_status", noConsent);
    EXPECT_TRUE(failed.find("isError")) << structured(failed);
    EXPECT_EQ(state(noConsent), "unknown");
}

TEST_F(ContactWork, TwoExecutesOfOneHandleConsentAndSendOnce) {
    const std::string handle = prepared(sendInput());
    const ChoiceScope chosen = scope();
    double_->fault("POST", "/v2/contacts", R"("through":true,"delay":0.5)");
    const auto run = [&] {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->execute(ctx, lease, handle, false, chosen);
        });
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    const auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(a->find("state")->string(), "acknowledged");
    EXPECT_EQ(b->find("state")->string(), "acknowledged");
    EXPECT_EQ(consents(), 1u);
    EXPECT_EQ(sends().size(), 1u);
    // Another scope than the lease's, or none, runs nothing.
    const std::string other = prepared(sendInput());
    for (std::optional<ChoiceScope> given : {std::optional<ChoiceScope>(), std::optional<ChoiceScope>(chosen)}) {
        if (given) given->Revision += 1;
        auto refused = leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->execute(ctx, lease, other, false, given);
        });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native_choice_binding_changed");
    }
    EXPECT_EQ(state(other), "prepared");
}

TEST_F(ContactWork, AfterAReconnectionStatusReadsAndExecuteRefuses) {
    const std::string handle = prepared(sendInput());
    runtime_->connection().Disconnect();
    EXPECT_EQ(stateOf(byHandle("nimbra_contact_work_status", handle)), "prepared");
    EXPECT_EQ(structured(execute(handle)), R"({"error":"contact_work_identity_changed","handle":")" + handle +
                                               R"(","reconcileOriginal":true})");
    EXPECT_TRUE(asked_.empty());
}

TEST_F(ContactWork, ExpiredPreparationsBlockNothingAndTheIndexDropsWhatIsDone) {
    int64_t now = 1'900'000'000'000;
    work_->setClock([&] { return now; });
    seedContact();
    auto first = prepare(answerInput("decline"));
    ASSERT_TRUE(first);
    now += 1'800'000;
    // The first can never be sent now, so it does not hold the contact.
    auto second = prepare(answerInput("decline"));
    ASSERT_TRUE(second) << second.error().text();
    const std::string handle = second->find("handle")->string();
    storeMember(handle, "state", Value("canceled"));
    auto third = prepare(answerInput("accept"));
    ASSERT_TRUE(third) << third.error().text();
    // The canceled record left the index; the expired one stays while room is left.
    const Value index = *stored("index");
    ASSERT_EQ(index.array().size(), 2u);
    EXPECT_EQ(index.array()[0].string(), first->find("handle")->string());
    EXPECT_EQ(index.array()[1].string(), third->find("handle")->string());
    EXPECT_TRUE(stored(handle));

    // Past the limit the oldest expired preparations go, never an open one.
    std::vector<std::string> filled;
    for (std::size_t i = 0; i < kContactWorkIndexLimit; ++i) filled.push_back(*identityformat::RandomUUID());
    Value listed(protocol::Array{});
    listed.array().push_back(Value(third->find("handle")->string()));
    for (const std::string& entry : filled) {
        listed.array().push_back(Value(entry));
        ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            Value record = *stored(third->find("handle")->string());
            record.object().insert_or_assign("handle", Value(entry));
            record.object().insert_or_assign("payloadJson", Value("{}"));
            record.object().insert_or_assign("payloadHash", Value(identityformat::Digest("{}")));
            return lease.updateAny(ctx, key(entry), [&](std::optional<Value>) -> Result<Value> { return record; });
        }));
    }
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return lease.updateAny(ctx, key("index"), [&](std::optional<Value>) -> Result<Value> { return listed; });
    }));
    now += 1'800'000;  // every stored preparation expires
    auto next = prepare(sendInput());
    ASSERT_TRUE(next) << next.error().text();
    const Value trimmed = *stored("index");
    ASSERT_EQ(trimmed.array().size(), kContactWorkIndexLimit);
    EXPECT_EQ(trimmed.array()[0].string(), filled[1]);
    EXPECT_EQ(trimmed.array().back().string(), next->find("handle")->string());
    // An unknown record can still be resumed: it keeps its place.
    storeMember(filled[1], "state", Value("unknown"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(prepare(sendInput()));
    EXPECT_EQ(stored("index")->array()[0].string(), filled[1]);
    EXPECT_EQ(stored("index")->array().size(), kContactWorkIndexLimit);
}

TEST_F(ContactWork, PendingListsOpenOperationsInIndexOrder) {
    const std::string done = prepared(sendInput());
    ASSERT_EQ(stateOf(execute(done)), "acknowledged");
    const std::string waiting = prepared(sendInput());
    seedContact();
    const std::string answer = prepared(answerInput("decline"));
    const Value listed = tool("nimbra_contact_work_pending", "{}");
    EXPECT_EQ(structured(listed), sorted(R"({"items":[{"handle":")" + waiting +
                                         R"(","action":"send","title":"发起联系","state":"prepared"},{"handle":")" +
                                         answer + R"(","action":"decline","title":"谢绝这次交流","state":"prepared"}]})"));
}

TEST_F(ContactWork, InputsAreTrimmedAndCheckedAgain) {
    EXPECT_EQ(structured(tool("nimbra_contact_work_prepare", contactReplaced(sendInput(), " 想聊聊缓存的做法 ", " \u3000 "))),
              R"({"error":"native_remote_input_invalid","handle":null,"reconcileOriginal":true})");
    // The schema itself refuses a send without a note.
    const Value noNote = tool("nimbra_contact_work_prepare", contactReplaced(sendInput(), R"(,"note":" 想聊聊缓存的做法 ")", ""));
    EXPECT_EQ(structured(noNote).find("contact_work_unavailable") != std::string::npos, true) << structured(noNote);
    EXPECT_EQ(structured(tool("nimbra_contact_work_status", R"({"handle":"00000000-0000-0000-0000-000000000000"})")),
              R"({"error":"contact_work_unavailable","handle":"00000000-0000-0000-0000-000000000000","reconcileOriginal":false})");
    work_->Close();
    auto closed = work_->begin(ctx_);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), "native_runtime_closed");
}

// A service just started: no session exists until the first authenticated
// call, so a lease without the session flag reads as unbound.
TEST_F(ContactWork, ALeaseOpensWithoutALiveSession) {
    {
        auto plain = runtime_->identityLease(ctx_, false);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_TRUE(plain->lease.connection.bindingID.empty());
    }
    EXPECT_EQ(structured(tool("nimbra_contact_work_pending", "{}")), R"({"items":[]})");
    auto handle = work_->begin(ctx_);
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_FALSE(handle->lease.connection.bindingID.empty());
}

}  // namespace
}  // namespace nimbra::native
