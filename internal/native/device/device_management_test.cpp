// Device management against the service double over real TLS: the device
// list and its revocation rule, a revocation prepared, confirmed and settled
// by its receipt, unknown outcomes reconciled, stopped retries, the preview
// limits, and the four device tools through a real MCP session.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/device/device_management.h"
#include "native/device/device_management_tools.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"
#include "tests/support/json_member.h"
#include "native/tool/mcp.h"

namespace nimbra::native {

struct deviceManagementTestAccess {
    static std::mutex& mu(NativeDeviceManagement& m) { return m.mu_; }
};

namespace {

using protocol::Value;

class DeviceManagement : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        self_ = identity_.deviceId;
        double_->control("/control/serve-devices", R"({"subjectId":")" + identity_.subject + R"("})");
        config_.version = 2;
        config_.endpoint = double_->endpoint();
        config_.website = "https://www.service.test";
        config_.dataDirectory = dir_.path();
        config_.trustedKeys = double_->pins();
        auto runtime =
            NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                       ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                             std::lock_guard lock(clockMu_);
                                             return frozen_ ? *frozen_ : std::chrono::system_clock::now() + offset_;
                                         }});
        ASSERT_TRUE(runtime) << runtime.error().code();
        runtime_ = *runtime;
        devices_ = std::make_shared<NativeDeviceManagement>(runtime_.get());
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    // Adds a device to the identity's chain; its device id.
    std::string authorize(const char* scopes = R"(["manage-identity"])") {
        auto made =
            double_->control("/control/authorize-device",
                             R"({"subjectId":")" + identity_.subject + R"(","signerPrivateKeyPem":)" +
                                 *protocol::Encode(Value(identity_.genesisKey)) + R"(,"scopes":)" + scopes + "}");
        return testsupport::member(made, {"deviceId"}).string();
    }
    // The connection's clock stands still from here on (the double's does not).
    void freeze() {
        std::lock_guard lock(clockMu_);
        frozen_ = std::chrono::system_clock::time_point(std::chrono::seconds(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())));
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(clockMu_);
        if (frozen_) *frozen_ += by;
        offset_ += by;
        double_->control("/control/clock", R"({"offset":)" + std::to_string(offset_.count()) + "}");
    }
    int64_t now() {
        std::lock_guard lock(clockMu_);
        const auto at = frozen_ ? *frozen_ : std::chrono::system_clock::now() + offset_;
        return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    }
    void bend(const std::string& challenge) {
        double_->control("/control/state", R"({"challenge":null})");
        double_->control("/control/state", R"({"challenge":)" + challenge + "}");
    }
    ChoiceScope scope() { return choiceScope(ctx_, *NewStore(dir_.path(), config_.endpoint)).value(); }
    Value record(const std::string& key) {
        Value out;
        auto read = readJSON(connectionRecordPath(dir_.path(), key), out);
        EXPECT_TRUE(read) << read.error().code();
        if (!read || !*read) return Value(nullptr);
        return out;
    }
    Value management() { return record("identity-device-management:" + config_.endpoint + ":" + identity_.subject); }
    Value journal(const std::string& operationId) {
        return record("identity-operation:" + config_.endpoint + ":" + operationId);
    }
    std::vector<Value> sent(std::string_view path) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (testsupport::member(entry, {"path"}).string() == path) out.push_back(entry);
        return out;
    }
    Value served() {
        const Value state = double_->controlGet("/control/state");
        return *state.find("controls")->find(identity_.subject);
    }
    static std::string code(const Result<Value>& r) { return r ? std::string("ok") : std::string(r.error().code()); }
    static std::string text(const Value& v, std::string_view name) {
        const std::string* s = v.findString(name);
        return s ? *s : std::string();
    }
    // Prepares the revocation of device; its preview id (empty on failure).
    std::string prepare(const std::string& device) {
        auto prepared = devices_->PrepareRevoke(ctx_, device);
        EXPECT_TRUE(prepared) << prepared.error().code();
        return prepared ? text(*prepared, "previewId") : std::string();
    }
    const Value* entryOf(const Value& list, const std::string& device) {
        for (const Value& entry : list.find("devices")->array())
            if (text(entry, "deviceId") == device) return &entry;
        return nullptr;
    }

    test::TempDir dir_;
    Configuration config_;
    Context ctx_ = Context::background();
    std::mutex clockMu_;
    std::optional<std::chrono::system_clock::time_point> frozen_;
    std::chrono::seconds offset_{0};
    test::SeededIdentity identity_;
    std::string self_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<NativeDeviceManagement> devices_;
};

TEST_F(DeviceManagement, ListsDevicesByTheRevocationRule) {
    // The sole manager without a recovery key may not revoke itself.
    auto alone = devices_->Read(ctx_, "current", "");
    ASSERT_TRUE(alone) << alone.error().code();
    EXPECT_TRUE(alone->find("canManage")->asBool());
    EXPECT_FALSE(entryOf(*alone, self_)->find("canRevoke")->asBool());
    EXPECT_EQ(text(*alone, "identityMeaning"), "device-control-only; no-professional-qualification-or-data-recovery");
    EXPECT_FALSE(alone->find("recoveryConfigured")->asBool());
    EXPECT_TRUE(connectionEqual(*alone->find("checkedAt"), *served().find("checkedAt")));
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, self_)), "identity_last_controller");

    // A device without the managing scope changes nothing for the own entry.
    const std::string reader = authorize(R"(["history"])");
    auto list = devices_->Read(ctx_, "list", "");
    ASSERT_TRUE(list);
    EXPECT_FALSE(entryOf(*list, self_)->find("canRevoke")->asBool());
    EXPECT_TRUE(entryOf(*list, reader)->find("canRevoke")->asBool());
    EXPECT_FALSE(entryOf(*list, reader)->find("currentDevice")->asBool());
    EXPECT_TRUE(entryOf(*list, self_)->find("currentDevice")->asBool());

    // Another manager makes the own entry revocable.
    const std::string manager = authorize();
    list = devices_->Read(ctx_, "current", "");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find("devices")->array().size(), 3u);
    EXPECT_TRUE(entryOf(*list, self_)->find("canRevoke")->asBool());
    EXPECT_TRUE(entryOf(*list, manager)->find("canRevoke")->asBool());
    EXPECT_EQ(text(*entryOf(*list, manager), "state"), "active");
    EXPECT_EQ(text(*list, "chainHead"), text(served(), "chainHead"));
}

TEST_F(DeviceManagement, AServedDeviceListThatDisagreesWithTheChainIsRefused) {
    authorize();
    Value state = double_->controlGet("/control/state");
    Value document = *state.find("controls")->find(identity_.subject);
    // The served list grants the managing scope the chain never gave.
    Value& entry = document.find("devices")->array()[1];
    entry.object().insert_or_assign("scopes", Value(protocol::Array{"*", "manage-identity"}));
    double_->control("/control/state", *protocol::Encode(Value(protocol::Object{
                                           {"controls", Value(protocol::Object{{identity_.subject, document}})}})));
    EXPECT_EQ(code(devices_->Read(ctx_, "current", "")), "device_control_state_invalid");
}

TEST_F(DeviceManagement, RevokesAnotherDeviceOnceAfterConfirmation) {
    const std::string other = authorize();
    auto prepared = devices_->PrepareRevoke(ctx_, other);
    ASSERT_TRUE(prepared) << prepared.error().code();
    const std::string previewId = text(*prepared, "previewId");
    const Value& preview = *prepared->find("preview");
    EXPECT_FALSE(prepared->find("signed")->asBool());
    EXPECT_EQ(text(*preview.find("target"), "deviceId"), other);
    EXPECT_EQ(text(*preview.find("effects"), "dataDeletion"), "not-performed");
    // The hash is over the request encoded with its members in their fixed order.
    const Value& request = *preview.find("request");
    const std::string ordered =
        R"({"version":2,"operationId":")" + text(request, "operationId") + R"(","subjectId":")" + identity_.subject +
        R"(","kind":"revoke-device","expectedEpoch":)" + request.find("expectedEpoch")->number().text +
        R"(,"previousEventHash":")" + text(served(), "chainHead") + R"(","signerKeyId":")" +
        identityformat::Digest(identity_.genesisProof.find("publicKeyPem")->string()) + R"(","deviceId":")" + other + R"("})";
    EXPECT_EQ(text(preview, "requestHash"), identityformat::Digest(ordered));
    EXPECT_EQ(management().find("active")->find("state")->string(), "prepared");
    EXPECT_TRUE(sent("/v2/identity/control/commit").empty());

    auto shown = devices_->Preview(ctx_, previewId);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(connectionEqual(*shown, preview));

    auto confirmed = devices_->ConfirmReviewed(ctx_, previewId, nullptr);
    EXPECT_EQ(code(confirmed), "device_management_confirmation_required");
    const ChoiceScope chosen = scope();
    confirmed = devices_->ConfirmReviewed(ctx_, previewId, &chosen);
    ASSERT_TRUE(confirmed) << confirmed.error().code();
    EXPECT_EQ(text(*confirmed->find("receipt"), "state"), "committed");
    EXPECT_TRUE(confirmed->find("acceptedOperationOnly")->asBool());

    const Value stored = management();
    EXPECT_TRUE(stored.find("active")->isNull());
    ASSERT_EQ(stored.find("history")->array().size(), 1u);
    EXPECT_EQ(text(stored.find("history")->array()[0], "state"), "committed");
    const Value document = served();
    EXPECT_EQ(text(document.find("events")->array().back(), "kind"), "revoke-device");
    for (const Value& device : document.find("devices")->array())
        if (text(device, "device_id") == other) {
            EXPECT_EQ(text(device, "status"), "revoked");
        }
    auto list = devices_->Read(ctx_, "current", "");
    ASSERT_TRUE(list) << list.error().code();
    EXPECT_FALSE(entryOf(*list, other)->find("canRevoke")->asBool());
    EXPECT_EQ(text(*entryOf(*list, other), "state"), "revoked");

    // The preview is gone; the operation answers from history.
    EXPECT_EQ(code(devices_->ConfirmReviewed(ctx_, previewId, &chosen)),
              "device_management_native_preview_expired_or_unavailable");
    auto reconciled = devices_->Read(ctx_, "reconcile", text(*prepared, "operationId"));
    ASSERT_TRUE(reconciled);
    EXPECT_TRUE(reconciled->find("recordedLocalReceipt")->asBool());
    EXPECT_TRUE(reconciled->find("acceptedOperationOnly")->asBool());
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    for (std::string_view path : {"/v2/identity/control/challenges", "/v2/identity/control/commit"})
        for (const Value& entry : sent(path))
            for (const Value& header : entry.find("headers")->array())
                EXPECT_NE(header.array()[0].string(), "Authorization");
}

TEST_F(DeviceManagement, PreparingTheSameDeviceAgainReusesTheOperationAndItsChallenge) {
    const std::string other = authorize();
    const std::string third = authorize();
    auto first = devices_->PrepareRevoke(ctx_, other);
    auto second = devices_->PrepareRevoke(ctx_, other);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(text(*first, "operationId"), text(*second, "operationId"));
    EXPECT_NE(text(*first, "previewId"), text(*second, "previewId"));
    EXPECT_EQ(text(*first->find("preview"), "challengeHash"), text(*second->find("preview"), "challengeHash"));
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, third)), "device_management_pending_exists");
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, "not-a-uuid")), "device_management_target_invalid");
    bend(R"({"fresh":true})");
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, other)), "device_management_pending_changed");
}

TEST_F(DeviceManagement, ChecksEveryChallengeBeforeJournallingIt) {
    const std::string other = authorize();
    freeze();
    const std::string at = std::to_string(now());
    struct Case {
        std::string bend;
        std::string code;
    } cases[] = {
        {R"({"fresh":true,"expiresAt":)" + std::to_string(now() + 181) + "}", "device_management_challenge_invalid"},
        {R"({"fresh":true,"expiresAt":)" + at + "}", "device_management_challenge_invalid"},
        {R"({"fresh":true,"nonceBytes":31})", "device_management_challenge_invalid"},
        {R"({"fresh":true,"set":{"extra":1}})", "device_management_challenge_invalid"},
        {R"({"fresh":true,"set":{"audience":"https://other.test"}})", "device_management_challenge_invalid"},
        {R"({"fresh":true,"answerExpiresAt":1})", "device_management_challenge_invalid"},
        {R"({"fresh":true,"expiresAt":)" + std::to_string(now() + 180) + "}", "ok"},
    };
    for (const auto& c : cases) {
        bend(c.bend);
        auto prepared = devices_->PrepareRevoke(ctx_, other);
        EXPECT_EQ(code(prepared), c.code) << c.bend;
        const std::string id = text(*management().find("active"), "operationId");
        if (c.code != "ok") {
            EXPECT_TRUE(journal(id).isNull()) << c.bend;
            continue;
        }
        // At the limit the preview lapses 180 s after the preparation began.
        EXPECT_EQ(prepared->find("expiresAt")->number().text, std::to_string((now() + 180) * 1000));
    }
}

TEST_F(DeviceManagement, APreviewLapsesWithItsChallenge) {
    const std::string other = authorize();
    freeze();
    bend(R"({"expiresAt":)" + std::to_string(now() + 30) + "}");
    auto prepared = devices_->PrepareRevoke(ctx_, other);
    ASSERT_TRUE(prepared) << prepared.error().code();
    EXPECT_EQ(prepared->find("expiresAt")->number().text, std::to_string((now() + 30) * 1000));
    advance(std::chrono::seconds(29));
    EXPECT_TRUE(devices_->Preview(ctx_, text(*prepared, "previewId")));
    advance(std::chrono::seconds(1));
    EXPECT_EQ(code(devices_->Preview(ctx_, text(*prepared, "previewId"))),
              "device_management_native_preview_expired_or_unavailable");
}

TEST_F(DeviceManagement, AnUnknownOutcomeIsSettledOnlyByItsReceipt) {
    const std::string other = authorize();
    const std::string previewId = prepare(other);
    const std::string operationId = text(*management().find("active"), "operationId");
    double_->fault("POST", "/v2/identity/control/commit", R"("apply":true,"drop":true,"times":1)");
    const ChoiceScope chosen = scope();
    EXPECT_NE(code(devices_->ConfirmReviewed(ctx_, previewId, &chosen)), "ok");
    EXPECT_EQ(text(journal(operationId), "state"), "result-unknown");
    EXPECT_TRUE(journal(operationId).find("commit")->isObject());
    EXPECT_EQ(text(*management().find("active"), "state"), "result-unknown");

    // The same preview again: nothing is signed or sent.
    auto again = devices_->ConfirmReviewed(ctx_, previewId, &chosen);
    ASSERT_TRUE(again) << again.error().code();
    EXPECT_TRUE(again->find("originalOperationRetained")->asBool());
    EXPECT_FALSE(again->find("remoteResent")->asBool());
    EXPECT_EQ(text(*again, "recoverWith"), "nimbra_identity_device_native_read");
    EXPECT_EQ(text(*again, "state"), "original-operation-needs-reconciliation");
    EXPECT_EQ(devices_->pendingInteractions(), 0);

    auto pending = devices_->Read(ctx_, "pending", "");
    ASSERT_TRUE(pending);
    EXPECT_EQ(text(*pending->find("active"), "state"), "result-unknown");
    EXPECT_EQ(code(devices_->Read(ctx_, "reconcile", "")), "device_management_native_input_invalid");
    EXPECT_EQ(code(devices_->Read(ctx_, "reconcile", *identityformat::RandomUUID())),
              "device_management_operation_unavailable");
    auto settled = devices_->Read(ctx_, "reconcile", operationId);
    ASSERT_TRUE(settled) << settled.error().code();
    EXPECT_EQ(text(*settled->find("receipt"), "state"), "committed");
    EXPECT_TRUE(management().find("active")->isNull());
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    EXPECT_EQ(sent("/v2/identity/control/status").size(), 1u);
    // The reconcile dropped the preview.
    EXPECT_EQ(code(devices_->Preview(ctx_, previewId)), "device_management_native_preview_expired_or_unavailable");
}

TEST_F(DeviceManagement, ASavedCommitIsResentByteForByteOnlyWhileRequested) {
    const std::string other = authorize();
    const std::string previewId = prepare(other);
    double_->fault("POST", "/v2/identity/control/commit", R"("drop":true,"times":1)");
    const ChoiceScope chosen = scope();
    EXPECT_NE(code(devices_->ConfirmReviewed(ctx_, previewId, &chosen)), "ok");
    // A fresh preview of the same operation: the service still holds it as requested.
    const std::string fresh = prepare(other);
    EXPECT_EQ(text(*management().find("active"), "state"), "requested");
    auto confirmed = devices_->ConfirmReviewed(ctx_, fresh, &chosen);
    ASSERT_TRUE(confirmed) << confirmed.error().code();
    EXPECT_EQ(text(*confirmed->find("receipt"), "state"), "committed");
    const auto commits = sent("/v2/identity/control/commit");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(text(commits[0], "body"), text(commits[1], "body"));
}

TEST_F(DeviceManagement, StoppingWithoutACommitClosesTheOperationLocally) {
    const std::string other = authorize();
    prepare(other);
    const std::string operationId = text(testsupport::member(management(), {"active"}), "operationId");
    EXPECT_EQ(code(devices_->StopRetryReviewed(ctx_, operationId, nullptr)), "device_management_confirmation_required");
    const ChoiceScope chosen = scope();
    EXPECT_EQ(code(devices_->StopRetryReviewed(ctx_, *identityformat::RandomUUID(), &chosen)),
              "device_management_operation_unavailable");
    auto stopped = devices_->StopRetryReviewed(ctx_, operationId, &chosen);
    ASSERT_TRUE(stopped) << stopped.error().code();
    EXPECT_TRUE(testsupport::member(*stopped, {"localRetryStopped"}).asBool());
    EXPECT_EQ(text(*stopped, "submission"), "not-dispatched-by-this-client");
    const Value stored = management();
    EXPECT_TRUE(testsupport::member(stored, {"active"}).isNull());
    const auto& history = testsupport::member(stored, {"history"}).array();
    ASSERT_FALSE(history.empty());
    const Value& entry = history[0];
    EXPECT_EQ(text(entry, "state"), "stopped-local");
    EXPECT_TRUE(testsupport::member(entry, {"stopped"}).asBool());
    EXPECT_TRUE(sent("/v2/identity/control/status").empty());
    // A new revocation can be prepared.
    EXPECT_NE(prepare(other), "");
}

TEST_F(DeviceManagement, StoppingAfterACommitKeepsTheOperationForReconciliation) {
    const std::string other = authorize();
    const std::string first = prepare(other);
    const std::string second = prepare(other);
    const std::string operationId = text(*management().find("active"), "operationId");
    double_->fault("POST", "/v2/identity/control/commit", R"("apply":true,"drop":true,"times":1)");
    const ChoiceScope chosen = scope();
    EXPECT_NE(code(devices_->ConfirmReviewed(ctx_, first, &chosen)), "ok");
    double_->control("/control/state", R"({"forceRequested":true})");
    auto stopped = devices_->StopRetryReviewed(ctx_, operationId, &chosen);
    ASSERT_TRUE(stopped) << stopped.error().code();
    EXPECT_EQ(text(*stopped->find("receipt"), "state"), "requested");
    EXPECT_TRUE(management().find("active")->find("stopped")->asBool());
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, other)), "device_management_local_retry_stopped");
    EXPECT_EQ(code(devices_->ConfirmReviewed(ctx_, second, &chosen)), "device_management_pending_changed");
    auto pending = devices_->Read(ctx_, "pending", "");
    EXPECT_TRUE(pending->find("active")->find("localRetryStopped")->asBool());

    double_->control("/control/state", R"({"forceRequested":false})");
    auto settled = devices_->Read(ctx_, "reconcile", operationId);
    ASSERT_TRUE(settled) << settled.error().code();
    EXPECT_EQ(text(*settled->find("receipt"), "state"), "committed");
    EXPECT_TRUE(management().find("active")->isNull());
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
}

TEST_F(DeviceManagement, RevokingItselfNeedsAnotherManagerOrARecoveryKey) {
    Value state = double_->controlGet("/control/state");
    Value document = *state.find("controls")->find(identity_.subject);
    document.object().insert_or_assign("recovery", Value(protocol::Object{{"generation", 1}}));
    double_->control("/control/state", *protocol::Encode(Value(protocol::Object{
                                           {"controls", Value(protocol::Object{{identity_.subject, document}})}})));
    auto list = devices_->Read(ctx_, "current", "");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->find("recoveryConfigured")->asBool());
    EXPECT_TRUE(entryOf(*list, self_)->find("canRevoke")->asBool());
    auto prepared = devices_->PrepareRevoke(ctx_, self_);
    ASSERT_TRUE(prepared) << prepared.error().code();
    EXPECT_TRUE(prepared->find("preview")->find("target")->find("currentDevice")->asBool());
}

TEST_F(DeviceManagement, TwoConfirmationsOfOnePreviewCommitOnce) {
    const std::string other = authorize();
    const std::string previewId = prepare(other);
    const ChoiceScope chosen = scope();
    std::vector<Result<Value>> results(2, Result<Value>(Value()));
    std::thread a([&] { results[0] = devices_->ConfirmReviewed(ctx_, previewId, &chosen); });
    std::thread b([&] { results[1] = devices_->ConfirmReviewed(ctx_, previewId, &chosen); });
    a.join();
    b.join();
    int committed = 0;
    for (const auto& r : results) {
        if (r && r->find("receipt") != nullptr)
            ++committed;
        else if (r)
            EXPECT_TRUE(r->find("originalOperationRetained")->asBool());
        else
            EXPECT_EQ(r.error().code(), "device_management_native_preview_expired_or_unavailable");
    }
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
}

TEST_F(DeviceManagement, HoldsAtMost32PreviewsAndDropsStaleOnesFirst) {
    const std::string other = authorize();
    for (int i = 0; i < 32; ++i) ASSERT_NE(prepare(other), "") << i;
    EXPECT_EQ(devices_->pendingInteractions(), 32);
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, other)), "device_management_native_preview_capacity");
    // Lapsed previews make room (the lapsed challenge goes with its operation).
    advance(std::chrono::seconds(181));
    EXPECT_EQ(devices_->pendingInteractions(), 0);
    const ChoiceScope chosen = scope();
    ASSERT_TRUE(devices_->StopRetryReviewed(ctx_, text(*management().find("active"), "operationId"), &chosen));
    for (int i = 0; i < 32; ++i) ASSERT_NE(prepare(other), "") << i;
    EXPECT_EQ(code(devices_->PrepareRevoke(ctx_, other)), "device_management_native_preview_capacity");
    // So do previews of an earlier runtime generation.
    runtimeTestAccess::rotate(*runtime_);
    EXPECT_NE(prepare(other), "");
    EXPECT_EQ(devices_->pendingInteractions(), 1);
}

TEST_F(DeviceManagement, PreviewsOfAnEarlierConnectionGenerationAreDropped) {
    const std::string other = authorize();
    for (int i = 0; i < 32; ++i) ASSERT_NE(prepare(other), "") << i;
    runtime_->connection().Disconnect();
    EXPECT_NE(prepare(other), "");
    EXPECT_EQ(devices_->pendingInteractions(), 1);
}

TEST_F(DeviceManagement, PreviewsOfAnotherSelectionRevisionAreDropped) {
    const std::string other = authorize();
    for (int i = 0; i < 32; ++i) ASSERT_NE(prepare(other), "") << i;
    // The person's choice was written again (same identity and device).
    Value selection = record("native-selection:" + config_.endpoint);
    selection.object().insert_or_assign("revision", 2);
    ASSERT_TRUE(uploadNativeRecordWithin(dir_.path(), "native-selection:" + config_.endpoint, selection));
    const std::string fresh = prepare(other);
    ASSERT_NE(fresh, "");
    EXPECT_EQ(devices_->pendingInteractions(), 1);
}

TEST_F(DeviceManagement, KeepsTheFiftyNewestClosedOperations) {
    const std::string other = authorize();
    const ChoiceScope chosen = scope();
    std::string oldest;
    for (int i = 0; i < 51; ++i) {
        prepare(other);
        const std::string id = text(*management().find("active"), "operationId");
        if (i == 0) oldest = id;
        ASSERT_TRUE(devices_->StopRetryReviewed(ctx_, id, &chosen)) << i;
    }
    const Value history = *management().find("history");
    ASSERT_EQ(history.array().size(), 50u);
    for (const Value& entry : history.array()) EXPECT_NE(text(entry, "operationId"), oldest);
    EXPECT_EQ(code(devices_->Read(ctx_, "reconcile", oldest)), "device_management_operation_unavailable");
}

TEST_F(DeviceManagement, CountsPendingInteractionsWithoutWaiting) {
    const std::string other = authorize();
    prepare(other);
    EXPECT_EQ(devices_->pendingInteractions(), 1);
    std::lock_guard held(deviceManagementTestAccess::mu(*devices_));
    EXPECT_EQ(devices_->pendingInteractions(), 1);
}

// The tools through a real MCP session with form elicitation.
class DeviceTools : public DeviceManagement {
protected:
    void SetUp() override {
        DeviceManagement::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        tools_ = newToolRuntime(*NewStore(dir_.path(), config_.endpoint)).value();
        registerIdentityDeviceTools(server_, tools_, devices_);
    }
    static Value content(const Value& result) {
        const Value* sc = result.find("structuredContent");
        return sc ? *sc : Value();
    }
    static bool isError(const Value& result) {
        const Value* e = result.find("isError");
        return e && e->isBool() && e->asBool();
    }

    mcp::Server server_{mcp::Implementation{.name = "test", .version = "1"}};
    std::shared_ptr<toolRuntime> tools_;
};

TEST_F(DeviceTools, RefuseArgumentsOutsideTheirSchemas) {
    testing::TestClient client(server_, "2025-06-18", R"({"elicitation":{}})");
    const std::string uuid = *identityformat::RandomUUID();
    for (auto [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
             {"nimbra_identity_device_native_read", R"({"action":"reconcile"})"},
             {"nimbra_identity_device_native_read", R"({"action":"current","operationId":")" + uuid + R"("})"},
             {"nimbra_identity_device_native_read", R"({"action":"delete"})"},
             {"nimbra_identity_device_native_confirm", R"({"previewId":")" + uuid + R"(","confirmed":true})"},
             {"nimbra_identity_device_native_prepare_revoke", R"({"deviceId":"abc"})"},
             {"nimbra_identity_device_native_stop_retry", R"({})"},
         }) {
        const Value result = client.call(tool, arguments.c_str());
        EXPECT_TRUE(isError(result)) << arguments;
        EXPECT_EQ(*protocol::Encode(content(result)), R"({"error":"device_management_native_input_invalid"})")
            << arguments;
    }
}

TEST_F(DeviceTools, FailuresBeforeTheChoiceKeepTheOriginalOperation) {
    testing::TestClient client(server_, "2025-06-18", R"({"elicitation":{}})");
    bool asked = false;
    client.onRequest([&](const std::string&, const Value&) {
        asked = true;
        return Value(protocol::Object{{"result", Value(protocol::Object{{"action", "decline"}})}});
    });
    const std::string uuid = *identityformat::RandomUUID();
    Value result = client.call("nimbra_identity_device_native_confirm", (R"({"previewId":")" + uuid + R"("})").c_str());
    EXPECT_TRUE(isError(result));
    EXPECT_EQ(*protocol::Encode(content(result)),
              R"({"error":"device_management_native_preview_expired_or_unavailable","originalOperationRetained":true,)"
              R"("privateResultWithheld":true,"recoverWith":"nimbra_identity_device_native_read"})");
    result = client.call("nimbra_identity_device_native_stop_retry", (R"({"operationId":")" + uuid + R"("})").c_str());
    EXPECT_EQ(*content(result).findString("error"), "device_management_native_operation_unavailable");
    EXPECT_FALSE(asked);

    // A failure without a code of its own reads as the connection being unavailable.
    auto internal = identityDeviceResult(std::unexpected(fault::Error::plain("plain failure")));
    ASSERT_TRUE(internal);
    EXPECT_TRUE(internal->isError);
    EXPECT_NE(internal->content[0].text.find(R"("error":"native_connection_unavailable")"), std::string::npos);
}

TEST_F(DeviceTools, ThePersonConfirmsTheRevocation) {
    const std::string other = authorize();
    testing::TestClient client(server_, "2025-06-18", R"({"elicitation":{}})");
    std::string message;
    client.onRequest([&](const std::string&, const Value& params) {
        message = *params.findString("message");
        return Value(protocol::Object{
            {"result",
             Value(protocol::Object{{"action", "accept"}, {"content", Value(protocol::Object{{"confirm", true}})}})}});
    });
    Value list = client.call("nimbra_identity_device_native_read", R"({"action":"list"})");
    EXPECT_EQ(content(list).find("devices")->array().size(), 2u);
    Value prepared =
        client.call("nimbra_identity_device_native_prepare_revoke", (R"({"deviceId":")" + other + R"("})").c_str());
    ASSERT_FALSE(isError(prepared)) << *protocol::Encode(prepared);
    EXPECT_TRUE(message.empty());
    const std::string previewId = text(content(prepared), "previewId");
    Value confirmed =
        client.call("nimbra_identity_device_native_confirm", (R"({"previewId":")" + previewId + R"("})").c_str());
    ASSERT_FALSE(isError(confirmed)) << *protocol::Encode(confirmed);
    EXPECT_TRUE(message.starts_with("移除下列设备的访问权限。该设备将无法继续使用此澄屿身份；已有资料保留。"))
        << message;
    EXPECT_EQ(text(*content(confirmed).find("receipt"), "state"), "committed");
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
}

TEST_F(DeviceTools, AStopChosenOnAnOutdatedViewHasNoEffect) {
    const std::string other = authorize();
    prepare(other);
    const std::string operationId = text(*management().find("active"), "operationId");
    testing::TestClient client(server_, "2025-06-18", R"({"elicitation":{}})");
    std::string message;
    client.onRequest([&](const std::string&, const Value& params) {
        message = *params.findString("message");
        // The operation changes while the person decides.
        Value stored = management();
        stored.find("active")->object().insert_or_assign("state", "requested");
        EXPECT_TRUE(uploadNativeRecordWithin(
            dir_.path(), "identity-device-management:" + config_.endpoint + ":" + identity_.subject, stored));
        return Value(protocol::Object{
            {"result",
             Value(protocol::Object{{"action", "accept"}, {"content", Value(protocol::Object{{"confirm", true}})}})}});
    });
    Value result = client.call("nimbra_identity_device_native_stop_retry",
                               (R"({"operationId":")" + operationId + R"("})").c_str());
    EXPECT_TRUE(message.starts_with("停止等待这次设备操作。已发送到服务器的请求仍可能完成。")) << message;
    EXPECT_TRUE(isError(result));
    EXPECT_EQ(*content(result).findString("error"), "device_management_native_pending_changed");
    EXPECT_FALSE(management().find("active")->find("stopped")->asBool());
}

}  // namespace
}  // namespace nimbra::native
