// The capsule work tools against the service double: the person's choice, one
// consent and one send settled by the receipt, declines, expiry on a clock the
// test stands a millisecond before, at and after it, both before asking and at
// the choice, a payload off its hash, lost and refused sends, concurrent
// executes of one handle, a reconnection, pending and a closed component.
#include <atomic>
#include <future>

#include "native/work/capsule_work_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace testing;

constexpr const char* kExecute = "nimbra_capsule_work_execute";

// The component's clock in Unix milliseconds; 0 for the system clock.
std::atomic<int64_t> gClockMs{0};

std::chrono::system_clock::time_point clockNow() {
    const int64_t at = gClockMs.load();
    return at == 0 ? std::chrono::system_clock::now()
                   : std::chrono::system_clock::time_point(std::chrono::milliseconds(at));
}

// The tools on a component that reads the test's clock; the connection keeps
// the system clock, so its session stays the one the records were prepared
// under.
void registerOnTestClock(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
    registerCapsuleWorkToolsOn(server, std::move(tools),
                               std::make_shared<NativeCapsuleWork>(std::move(runtime), CapsuleWorkOptions{.Now = clockNow}));
}

RemoteFamilyOptions choiceOptions() {
    RemoteFamilyOptions options;
    options.toolRuntime = true;
    options.capabilities = R"({"elicitation":{}})";
    options.timeout = std::chrono::seconds(5);
    return options;
}

class CapsuleWorkTools : public CapsuleWorkFixture {
protected:
    CapsuleWorkTools() : CapsuleWorkFixture(registerOnTestClock, choiceOptions()) {}

    void SetUp() override {
        gClockMs = 0;
        CapsuleWorkFixture::SetUp();
        if (!ready()) return;
        client_->onRequest([this](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            asked_.push_back(*params.findString("message"));
            if (onAsk_) onAsk_();
            Object answer{{"action", Value(answer_)}};
            if (answer_ == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", true}}));
            return Value(Object{{"result", Value(std::move(answer))}});
        });
    }

    void TearDown() override {
        gClockMs = 0;
        CapsuleWorkFixture::TearDown();
    }

    // Stands the component's clock at the record's expiry plus offset milliseconds.
    void clockAtExpiry(const std::string& handle, int64_t offset) {
        gClockMs = workInteger(protocol::Parse(*stored(handle))->find("expiresAt")) + offset;
    }

    // The arguments on one line, as the line-based client sends them.
    Value tool(const char* name, const std::string& arguments) {
        auto parsed = protocol::Parse(own(arguments));
        const std::string line = parsed ? *protocol::Encode(*parsed) : own(arguments);
        return client_->call(name, line.c_str());
    }
    std::string prepared(const std::string& input) {
        const Value result = tool("nimbra_capsule_work_prepare", input);
        EXPECT_EQ(result.find("isError"), nullptr) << structured(result);
        const Value* handle = result.find("structuredContent") ? result.find("structuredContent")->find("handle") : nullptr;
        EXPECT_TRUE(handle) << *protocol::Encode(result);
        return handle ? handle->string() : "";
    }
    Value execute(const std::string& handle) {
        return tool(kExecute, R"({"handle":")" + handle + R"("})");
    }
    static const Value& content(const Value& result) { return *result.find("structuredContent"); }
    std::string state(const std::string& handle) {
        auto text = stored(handle);
        return text ? protocol::Parse(*text)->find("state")->string() : "";
    }
    Value doubleState(const char* name) {
        const Value all = double_->controlGet("/control/state");
        const Value* member = all.find(name);
        return member ? *member : Value(Object{});
    }
    std::size_t consents() { return doubleState("consents").object().size(); }
    std::size_t sends() {
        std::size_t n = 0;
        for (const Value& entry : sent())
            if (const std::string& path = entry.find("path")->string();
                path == "/v2/capsules/events" || path == "/v2/capsules/uses")
                ++n;
        return n;
    }

    std::string answer_ = "accept";
    std::vector<std::string> asked_;
    std::function<void()> onAsk_;
};

const std::string kApply = R"(,"note":"按方法清理了缓存","adoptedParts":["清理缓存"])";

TEST_F(CapsuleWorkTools, AnAcceptedChoiceConsentsSendsOnceAndIsAcknowledged) {
    struct Case {
        const char* name;
        std::string input;
        const char* path;
        const char* title;
    };
    for (const Case& c : {Case{"publish", publishInput(), "/v2/capsules/events", "方法保存"},
                          Case{"apply", useInput("apply", kResult, kApply), "/v2/capsules/uses", "实际应用"}}) {
        SCOPED_TRACE(c.name);
        const std::string handle = prepared(c.input);
        ASSERT_TRUE(stored(handle));
        const std::string payload = *protocol::Parse(*stored(handle))->findString("payloadJson");
        const std::string consentId = *protocol::Parse(*stored(handle))->findString("consentRequestId");
        clearLog();
        asked_.clear();
        const Value result = execute(handle);
        ASSERT_EQ(result.find("isError"), nullptr) << structured(result);
        ASSERT_EQ(asked_.size(), 1u);
        EXPECT_TRUE(asked_[0].starts_with("提交所选方法的使用内容与结果。")) << asked_[0];
        EXPECT_EQ(content(result).find("state")->string(), "acknowledged");
        EXPECT_EQ(content(result).find("title")->string(), c.title);
        EXPECT_FALSE(content(result).find("currentReadPermissionConfirmed")->asBool());
        EXPECT_EQ(state(handle), "acknowledged");
        std::vector<std::string> bodies;
        for (const Value& entry : sent())
            if (entry.find("path")->string() == c.path) bodies.push_back(body(entry));
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0], *protocol::Encode(Value(Object{{"consentId", Value(consentId)}, {"payloadJson", Value(payload)}})));
        // A second execute only answers the acknowledged record.
        asked_.clear();
        const Value again = execute(handle);
        EXPECT_TRUE(asked_.empty());
        EXPECT_EQ(content(again).find("state")->string(), "acknowledged");
        EXPECT_EQ(sends(), 1u);
    }
    EXPECT_EQ(consents(), 2u);
}

TEST_F(CapsuleWorkTools, ADeclineOrCancelLeavesTheRecordPrepared) {
    for (const char* choice : {"decline", "cancel"}) {
        SCOPED_TRACE(choice);
        answer_ = choice;
        const std::string handle = prepared(referenceInput());
        const Value result = execute(handle);
        EXPECT_EQ(result.find("isError"), nullptr);
        EXPECT_EQ(content(result).find("sideEffect")->asBool(), false);
        EXPECT_EQ(state(handle), "prepared");
        EXPECT_EQ(consents(), 0u);
        const Value status = tool("nimbra_capsule_work_status", R"({"handle":")" + handle + R"("})");
        EXPECT_EQ(structured(status), R"({"handle":")" + handle + R"(","state":"prepared","title":"方法引用"})");
    }
    const Value pending = tool("nimbra_capsule_work_pending", "{}");
    EXPECT_EQ(content(pending).find("items")->array().size(), 2u);
}

TEST_F(CapsuleWorkTools, RefusalsBeforeTheChoiceAskNobody) {
    const std::string handle = prepared(useInput("apply", kResult, kApply));
    seed("/v2/capsules/read", method(kAuthor, "false"));
    Value result = execute(handle);
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(structured(result), R"({"error":"capsule_not_applicable","reconcileOriginal":true})");
    // Expiry is checked before anyone is asked: a millisecond before it the
    // person is still asked (and declines), at it and after it nobody is.
    seedDefaults();
    answer_ = "decline";
    struct Moment {
        int64_t offset;
        bool live;
    };
    for (const Moment m : {Moment{-1, true}, Moment{0, false}, Moment{1, false}}) {
        SCOPED_TRACE(m.offset);
        asked_.clear();
        clockAtExpiry(handle, m.offset);
        result = execute(handle);
        if (m.live) {
            EXPECT_EQ(result.find("isError"), nullptr) << structured(result);
            EXPECT_EQ(asked_.size(), 1u);
        } else {
            EXPECT_EQ(structured(result), R"({"error":"capsule_work_preview_expired","reconcileOriginal":true})");
            EXPECT_TRUE(asked_.empty());
        }
        EXPECT_EQ(sends(), 0u);
        EXPECT_EQ(state(handle), "prepared");
        // Reported by status either way; pending only while it can still run.
        EXPECT_EQ(content(tool("nimbra_capsule_work_status", R"({"handle":")" + handle + R"("})")).find("state")->string(),
                  "prepared");
        EXPECT_EQ(content(tool("nimbra_capsule_work_pending", "{}")).find("items")->array().size(), m.live ? 1u : 0u);
    }
    // A read-only tool's failure does not ask to reconcile; an unknown handle is unavailable.
    EXPECT_EQ(structured(tool("nimbra_capsule_work_status", R"({"handle":"00000000-0000-4000-8000-000000000000"})")),
              R"({"error":"capsule_work_unavailable","reconcileOriginal":false})");
    EXPECT_EQ(structured(tool("nimbra_capsule_work_pending", R"({"x":1})")), R"({"error":"capsule_work_unavailable"})");
}

TEST_F(CapsuleWorkTools, AChoiceMadeAtOrAfterExpirySendsNothing) {
    // The clock moves while the person is asked.
    struct Moment {
        int64_t offset;
        const char* expected;  // the stored state after the choice
    };
    std::size_t consented = 0;
    for (const Moment m : {Moment{-1, "acknowledged"}, Moment{0, "prepared"}, Moment{1, "prepared"}}) {
        SCOPED_TRACE(m.offset);
        gClockMs = 0;
        const std::string handle = prepared(referenceInput());
        onAsk_ = [&] { clockAtExpiry(handle, m.offset); };
        const std::size_t sendsBefore = sends();
        const Value result = execute(handle);
        EXPECT_EQ(state(handle), m.expected);
        if (m.offset < 0) {
            EXPECT_EQ(result.find("isError"), nullptr) << structured(result);
            EXPECT_EQ(consents(), ++consented);
            EXPECT_EQ(sends(), sendsBefore + 1);
        } else {
            ASSERT_TRUE(result.find("isError"));
            EXPECT_EQ(structured(result), R"({"error":"capsule_work_preview_expired"})");
            EXPECT_EQ(consents(), consented);
            EXPECT_EQ(sends(), sendsBefore);
        }
    }
}

TEST_F(CapsuleWorkTools, APayloadOffItsHashIsRefusedAfterTheChoice) {
    const std::string handle = prepared(referenceInput());
    // Still one JSON object, no longer the bytes its hash names.
    Value record = *protocol::Parse(*stored(handle));
    record.object().insert_or_assign("payloadJson", Value(replaced(record.find("payloadJson")->string(), "参考", "借鉴")));
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return lease.updateAny(ctx, key(handle), [&](std::optional<Value>) -> Result<Value> { return record; });
    }));
    const std::string before = *stored(handle);
    const Value result = execute(handle);
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_EQ(structured(result), R"({"error":"capsule_work_original_changed"})");
    EXPECT_EQ(*stored(handle), before);
    EXPECT_EQ(consents(), 0u);
    EXPECT_EQ(sends(), 0u);
}

TEST_F(CapsuleWorkTools, LostOrRefusedSendsAreSettledByTheReceipt) {
    // The service applies the send and the answer is lost: the receipt acknowledges it.
    std::string handle = prepared(referenceInput());
    double_->fault("POST", "/v2/capsules/uses", R"("apply":true,"drop":true)");
    Value result = execute(handle);
    ASSERT_EQ(result.find("isError"), nullptr) << structured(result);
    EXPECT_EQ(content(result).find("state")->string(), "acknowledged");
    EXPECT_EQ(state(handle), "acknowledged");

    // An unapplied 503 and an absent receipt: unknown, and a later execute only reconciles.
    handle = prepared(referenceInput());
    double_->control("/control/faults/clear", "{}");
    double_->fault("POST", "/v2/capsules/uses", R"("status":503,"json":{"error":"service_unavailable"})");
    result = execute(handle);
    ASSERT_EQ(result.find("isError"), nullptr) << structured(result);
    EXPECT_EQ(content(result).find("state")->string(), "unknown");
    EXPECT_EQ(state(handle), "unknown");
    clearLog();
    asked_.clear();
    result = execute(handle);
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(content(result).find("state")->string(), "unknown");
    EXPECT_EQ(sends(), 0u);
    const auto items = content(tool("nimbra_capsule_work_pending", "{}")).find("items")->array();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].find("handle")->string(), handle);
    EXPECT_EQ(items[0].find("state")->string(), "unknown");

    // A consent that fails also ends unknown, with nothing sent.
    handle = prepared(referenceInput());
    double_->control("/control/faults/clear", "{}");
    double_->fault("POST", "/v1/consents", R"("status":503,"json":{"error":"service_unavailable"})");
    clearLog();
    result = execute(handle);
    ASSERT_EQ(result.find("isError"), nullptr) << structured(result);
    EXPECT_EQ(content(result).find("state")->string(), "unknown");
    EXPECT_EQ(sends(), 0u);

    // The receipt cannot be read either: the send's own failure is the answer.
    handle = prepared(referenceInput());
    double_->control("/control/faults/clear", "{}");
    double_->fault("POST", "/v2/capsules/uses", R"("status":503,"json":{"error":"service_unavailable"})");
    double_->fault("POST", "/v2/capsules/receipt", R"("status":503,"json":{"error":"receipt_down"})");
    result = execute(handle);
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(structured(result), R"({"error":"service_unavailable"})");
    EXPECT_EQ(state(handle), "unknown");
}

TEST_F(CapsuleWorkTools, TwoExecutesOfOneHandleConsentAndSendOnce) {
    const std::string handle = prepared(referenceInput());
    auto work = std::make_shared<NativeCapsuleWork>(runtime_);
    const ChoiceScope scope = leased([&](const Context&, const nativeIdentityLease& lease) -> Result<ChoiceScope> {
                                  return lease.scope;
                              }).value();
    double_->fault("POST", "/v2/capsules/uses", R"("pass":true,"delay":0.5)");
    auto first = std::async(std::launch::async, [&] { return work->ExecuteReviewed(ctx_, handle, scope); });
    auto second = std::async(std::launch::async, [&] { return work->ExecuteReviewed(ctx_, handle, scope); });
    const auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(a->find("state")->string(), "acknowledged");
    EXPECT_EQ(b->find("state")->string(), "acknowledged");
    EXPECT_EQ(consents(), 1u);
    EXPECT_EQ(sends(), 1u);
    EXPECT_EQ(workInteger(doubleState("capsuleWork").find("repeats")), 0);
    // Without the person's scope nothing runs.
    auto refused = work->ExecuteReviewed(ctx_, handle, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "capsule_work_choice_required");
    auto other = scope;
    other.Revision += 1;
    refused = work->ExecuteReviewed(ctx_, handle, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "capsule_work_identity_changed");
    // Execute is no tool of Call.
    refused = work->Call(ctx_, kExecute, *protocol::Parse(R"({"handle":")" + handle + R"("})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "native_remote_input_invalid");
}

TEST_F(CapsuleWorkTools, AfterAReconnectionStatusReconcilesAndExecuteRefuses) {
    const std::string sentHandle = prepared(referenceInput());
    double_->fault("POST", "/v2/capsules/uses", R"("status":503,"json":{"error":"service_unavailable"})");
    ASSERT_EQ(content(execute(sentHandle)).find("state")->string(), "unknown");
    const std::string waiting = prepared(referenceInput());
    runtime_->connection().Disconnect();
    // The send did arrive after all.
    const Value operation = *protocol::Parse(*protocol::Parse(*stored(sentHandle))->findString("payloadJson"));
    double_->control("/control/state",
                     R"({"capsuleWork":{"operations":{},"repeats":0,"receipts":{")" + operation.find("id")->string() +
                         R"(":{"state":"acknowledged","eventId":"e1"}}}})");
    const Value status = tool("nimbra_capsule_work_status", R"({"handle":")" + sentHandle + R"("})");
    EXPECT_EQ(content(status).find("state")->string(), "acknowledged") << structured(status);
    EXPECT_EQ(state(sentHandle), "acknowledged");
    const Value refused = execute(waiting);
    EXPECT_EQ(structured(refused), R"({"error":"capsule_work_identity_changed","reconcileOriginal":true})");
}

TEST_F(CapsuleWorkTools, PendingListsUnsettledWorkInIndexOrder) {
    const std::string done = prepared(referenceInput());
    ASSERT_EQ(content(execute(done)).find("state")->string(), "acknowledged");
    const std::string first = prepared(useInput("apply", kResult, kApply));
    const std::string second = prepared(referenceInput());
    // An index entry whose record is missing is left out.
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return work_->remember(ctx, lease, "00000000-0000-4000-8000-000000000000");
    }));
    const Value pending = tool("nimbra_capsule_work_pending", "{}");
    EXPECT_EQ(structured(pending), R"({"items":[{"action":"apply","handle":")" + first +
                                       R"(","state":"prepared","title":"实际应用"},{"action":"reference","handle":")" +
                                       second + R"(","state":"prepared","title":"方法引用"}]})");
}

TEST_F(CapsuleWorkTools, AClosedFamilyRefusesEveryTool) {
    auto work = std::make_shared<NativeCapsuleWork>(runtime_);
    work->Close();
    for (const char* name : {"nimbra_capsule_work_pending", "nimbra_capsule_work_sources"}) {
        auto refused = work->Call(ctx_, name, *protocol::Parse(std::string(name) == "nimbra_capsule_work_pending"
                                                                   ? "{}"
                                                                   : R"({"action":"reference"})"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native_runtime_closed");
    }
    auto preview = work->Preview(ctx_, "00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().code(), "native_runtime_closed");
}

}  // namespace
}  // namespace nimbra::native
