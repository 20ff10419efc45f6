// Connecting a new identity over real TLS against the service double: first
// use registers the first device with one bootstrap operation and connects;
// an interrupted first use finishes by connecting again with the same ids;
// disconnect and connect again.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class FirstConnect : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        auto made = double_->control("/control/identity", "{}");
        subject_ = made.find("subjectId")->string();
        proof_ = *made.find("genesisProof");
        const Value document(protocol::Object{{"id", subject_}, {"genesisProof", proof_}});
        test::writeFile(joinPath(dir_.path(), "nimbra-id.json"), *protocol::Encode(document));
        test::writeFile(joinPath(dir_.path(), "nimbra-id-private-key.pem"), made.find("privateKeyPem")->string());
        config_.version = 2;
        config_.endpoint = double_->endpoint();
        config_.website = "https://www.service.test";
        config_.dataDirectory = dir_.path();
        config_.trustedKeys = double_->pins();
        auto runtime = NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                                  ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                                        return frozen_ ? *frozen_ : std::chrono::system_clock::now();
                                                    }});
        ASSERT_TRUE(runtime) << runtime.error().code();
        runtime_ = *runtime;
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    Value record(const std::string& key) {
        Value out;
        EXPECT_TRUE(*readJSON(connectionRecordPath(dir_.path(), key), out)) << key;
        return out;
    }
    static bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
    Value selection() { return record("native-selection:" + config_.endpoint); }
    Value firstConnect() { return record("native-first-connect:" + config_.endpoint + ":" + subject_); }
    std::vector<Value> sent(std::string_view path) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry);
        return out;
    }
    std::string code(const Result<ConnectionSnapshot>& r) {
        return r ? std::string("ok") : std::string(r.error().code());
    }

    test::TempDir dir_;
    Configuration config_;
    Context ctx_ = Context::background();
    // The connection's clock stands still when set (before any request).
    std::optional<std::chrono::system_clock::time_point> frozen_;
    std::string subject_;
    Value proof_;
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(FirstConnect, RegistersTheFirstDeviceAndConnects) {
    auto plan = runtime_->PrepareConnect(ctx_);
    ASSERT_TRUE(plan) << plan.error().code();
    EXPECT_TRUE(plan->FirstUse);
    EXPECT_EQ(plan->ControlVerification, "first-device-registration");
    EXPECT_EQ(plan->Scopes.size(), 15u);
    EXPECT_EQ(plan->DeviceKeyID, identityformat::Digest(proof_.find("publicKeyPem")->string()));

    auto connected = runtime_->ConnectService(ctx_);
    ASSERT_TRUE(connected) << connected.error().code();
    EXPECT_EQ(connected->SubjectID, subject_);
    EXPECT_EQ(connected->Scopes.size(), 15u);

    const Value chosen = selection();
    EXPECT_EQ(chosen.find("revision")->number().text, "2");
    const Value* permission = chosen.find("permission");
    EXPECT_TRUE(permission->find("enabled")->asBool());
    EXPECT_EQ(permission->find("scopes")->array().size(), 15u);
    const std::string deviceId = chosen.find("active")->find("deviceId")->string();
    const Value device = record("device:" + subject_ + ":" + deviceId);
    EXPECT_TRUE(device.find("nativeGenesis")->asBool());

    // The bootstrap request as journalled and as the service chained it.
    const Value stored = firstConnect();
    const Value& request = *stored.find("request");
    EXPECT_EQ(request.find("kind")->string(), "bootstrap");
    EXPECT_TRUE(request.find("previousEventHash")->isNull());
    EXPECT_EQ(request.find("newDevice")->find("scopes")->array().size(), 16u);
    EXPECT_EQ(request.find("newDevice")->find("scopes")->array()[0].string(), "manage-identity");
    EXPECT_EQ(request.find("newDevice")->find("deviceId")->string(), deviceId);
    EXPECT_TRUE(handoffUUID(*stored.find("installationId")));
    const Value state = double_->controlGet("/control/state");
    const Value& events = *state.find("controls")->find(subject_)->find("events");
    ASSERT_EQ(events.array().size(), 1u);
    EXPECT_EQ(events.array()[0].find("kind")->string(), "bootstrap");
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        if (!entry.find("path")->string().starts_with("/v2/identity/control/")) continue;
        for (const Value& header : entry.find("headers")->array())
            EXPECT_NE(header.array()[0].string(), "Authorization");
    }

    // Status reads connected; disconnect twice; a later connect plans again.
    auto status = runtime_->Status(ctx_, RuntimeStatusOptions{.SkipAccount = true});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->find("connected")->asBool());
    for (int i = 0; i < 2; ++i) {
        auto stopped = runtime_->Disconnect(ctx_);
        ASSERT_TRUE(stopped) << stopped.error().code();
        EXPECT_EQ(*protocol::Encode(*stopped), R"({"connected":false,"remoteBindingRevoked":false})");
    }
    EXPECT_EQ(selection().find("revision")->number().text, "4");
    auto again = runtime_->ConnectService(ctx_);
    ASSERT_TRUE(again) << again.error().code();
    EXPECT_EQ(selection().find("revision")->number().text, "5");
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
}

TEST_F(FirstConnect, AnInterruptedCommitIsSettledByItsStatus) {
    double_->fault("POST", "/v2/identity/control/commit", R"("apply":true,"drop":true,"times":1)");
    EXPECT_NE(code(runtime_->ConnectService(ctx_)), "ok");
    const Value first = firstConnect();
    const Value journal =
        record("identity-operation:" + config_.endpoint + ":" + first.find("request")->find("operationId")->string());
    EXPECT_EQ(journal.find("state")->string(), "signed-awaiting-result");
    EXPECT_FALSE(fileExists(connectionRecordPath(dir_.path(), "native-selection:" + config_.endpoint)));

    auto connected = runtime_->ConnectService(ctx_);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(connectionEqual(firstConnect(), first));
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    EXPECT_EQ(sent("/v2/identity/control/status").size(), 1u);
    EXPECT_EQ(selection().find("active")->find("installationId")->string(), first.find("installationId")->string());
}

TEST_F(FirstConnect, ADisconnectAfterAFailedAttemptDoesNotBlockFirstUse) {
    double_->fault("POST", "/v2/identity/control/challenges", R"("status":503,"json":{"error":"busy"},"times":1)");
    EXPECT_NE(code(runtime_->ConnectService(ctx_)), "ok");
    const Value first = firstConnect();
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    auto connected = runtime_->ConnectService(ctx_);
    ASSERT_TRUE(connected) << connected.error().code();
    const Value mended = firstConnect();
    EXPECT_TRUE(connectionEqual(*mended.find("request"), *first.find("request")));
    EXPECT_NE(mended.find("selectionDigest")->string(), first.find("selectionDigest")->string());
}

TEST_F(FirstConnect, AKeyOfAnotherIdentityIsRefusedBeforeAnythingIsSent) {
    auto other = double_->control("/control/identity", "{}");
    test::writeFile(joinPath(dir_.path(), "nimbra-id-private-key.pem"), other.find("privateKeyPem")->string());
    EXPECT_EQ(code(runtime_->ConnectService(ctx_)), "native_device_key_mismatch");
    EXPECT_TRUE(sent("/v2/identity/control/challenges").empty());
}

// The engine on its own: the checks of a challenge, the journal, the slot.
class IdentityControl : public FirstConnect {
protected:
    void SetUp() override {
        FirstConnect::SetUp();
        frozen_ = std::chrono::system_clock::time_point(std::chrono::seconds(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())));
    }
    int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(frozen_->time_since_epoch()).count();
    }
    void bend(const std::string& challenge) {
        double_->control("/control/state", R"({"challenge":null})");
        double_->control("/control/state", R"({"challenge":)" + challenge + "}");
    }
    Value request() {
        return Value(protocol::Object{
            {"version", 2}, {"operationId", *identityformat::RandomUUID()}, {"subjectId", subject_}, {"kind", "bootstrap"}});
    }
    std::string prepare(const Value& request) {
        auto held = runtime_->deviceHandoff().begin(ctx_);
        if (!held) return std::string(held.error().code());
        auto record = runtime_->deviceHandoff().prepareControl(held->operation.context(), held->lease, request);
        return record ? std::string("ok") : std::string(record.error().code());
    }
    Value journal(const Value& request) {
        return record("identity-operation:" + config_.endpoint + ":" + request.find("operationId")->string());
    }
};

TEST_F(IdentityControl, ChecksEveryChallengeBeforeJournallingIt) {
    const std::string t = std::to_string(now());
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "ok"},
        {R"({"expiresAt":)" + t + "}", "device_challenge_expiry_invalid"},
        {R"({"expiresAt":)" + std::to_string(now() + 210) + "}", "ok"},
        {R"({"expiresAt":)" + std::to_string(now() + 211) + "}", "device_challenge_expiry_invalid"},
        {R"({"answerExpiresAt":)" + std::to_string(now() + 100) + "}", "device_challenge_expiry_invalid"},
        {R"({"set":{"expiresAt":"99"}})", "device_challenge_expiry_invalid"},
        {R"({"nonceBytes":31})", "device_challenge_nonce_invalid"},
        {R"({"nonceBytes":33})", "device_challenge_nonce_invalid"},
        {R"({"set":{"nonce":"AAAA="}})", "device_challenge_nonce_invalid"},
        {R"({"set":{"seventh":1}})", "device_challenge_identity_changed"},
        {R"({"drop":["nonce"]})", "device_challenge_identity_changed"},
        {R"({"set":{"version":1}})", "device_challenge_identity_changed"},
        {R"({"set":{"type":"binding"}})", "device_challenge_identity_changed"},
        {R"({"set":{"audience":"https://other.test"}})", "device_challenge_identity_changed"},
        {R"({"set":{"request":{"kind":"bootstrap"}}})", "device_challenge_request_changed"},
    };
    for (const auto& [challenge, expected] : cases) {
        bend(challenge);
        const Value asked = request();
        EXPECT_EQ(prepare(asked), expected) << challenge;
        const std::string path = connectionRecordPath(
            dir_.path(), "identity-operation:" + config_.endpoint + ":" + asked.find("operationId")->string());
        EXPECT_EQ(fileExists(path), expected == "ok") << challenge;
    }
}

TEST_F(IdentityControl, AJournalIsNeverReplaced) {
    const Value asked = request();
    ASSERT_EQ(prepare(asked), "ok");
    const Value first = journal(asked);
    EXPECT_EQ(first.find("state")->string(), "prepared");

    // The same request again: the same text, the journal unchanged.
    ASSERT_EQ(prepare(asked), "ok");
    EXPECT_TRUE(connectionEqual(journal(asked), first));

    // Another text for the same request.
    bend(R"({"fresh":true})");
    EXPECT_EQ(prepare(asked), "device_challenge_changed");
    EXPECT_TRUE(connectionEqual(journal(asked), first));

    // Another request under the journalled operation id: nothing is sent.
    Value other = asked;
    other.object().insert_or_assign("kind", Value("authorize-device"));
    double_->control("/control/log/clear", "{}");
    EXPECT_EQ(prepare(other), "device_handoff_original_changed");
    auto held = runtime_->deviceHandoff().begin(ctx_);
    ASSERT_TRUE(held);
    auto key = identityformat::PrivatePEM(test::readFile(joinPath(dir_.path(), "nimbra-id-private-key.pem")));
    ASSERT_TRUE(key);
    auto executed =
        runtime_->deviceHandoff().executeControl(held->operation.context(), held->lease, other, &*key, nullptr);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().code(), "identity_control_original_changed");
    EXPECT_TRUE(sent("/v2/identity/control/challenges").empty());
    EXPECT_TRUE(sent("/v2/identity/control/commit").empty());
}

TEST_F(IdentityControl, ASecondOperationWaitsForTheSlotAsLongAsItsContextAllows) {
    auto held = runtime_->deviceHandoff().begin(ctx_);
    ASSERT_TRUE(held);
    auto first = std::make_unique<handoffOperation>(std::move(*held));
    Context waiting = Context::background().child();
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waiting.cancel();
    });
    auto second = runtime_->deviceHandoff().begin(waiting);
    cancel.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "context canceled");
    // The first still holds the slot; once it lets go another may take it.
    EXPECT_TRUE(first->lease.check(first->operation.context()));
    first.reset();
    EXPECT_TRUE(runtime_->deviceHandoff().begin(ctx_));
}

TEST_F(IdentityControl, CheckedReceipts) {
    const Value asked = request();
    const std::string head(64, 'a');
    auto receipt = [&](std::string members) {
        return *protocol::Parse(R"({"operationId":")" + asked.find("operationId")->string() + R"(","subjectId":")" +
                                subject_ + "\"" + members + "}");
    };
    const std::pair<std::string, bool> cases[] = {
        {R"(,"state":"requested")", true},
        {R"(,"state":"committed","epoch":1,"chainHead":")" + head + "\"", true},
        {R"(,"state":"committed","epoch":0,"chainHead":")" + head + "\"", false},
        {R"(,"state":"committed","epoch":1,"chainHead":")" + std::string(64, 'A') + "\"", false},
        {R"(,"state":"unknown")", false},
    };
    for (const auto& [members, ok] : cases)
        EXPECT_EQ(identityCheckControlReceipt(receipt(members), asked).has_value(), ok) << members;
    EXPECT_FALSE(handoffUUID(Value("00000000-0000-0000-0000-000000000000")));
    EXPECT_FALSE(handoffUUID(Value("ffffffff-ffff-ffff-ffff-ffffffffffff")));
    EXPECT_TRUE(handoffUUID(Value("0F8FAD5B-D9CB-469F-A165-70867728950E")));
    EXPECT_FALSE(handoffUUID(Value("0f8fad5b-d9cb-969f-a165-70867728950e")));
    const Value control = *protocol::Parse(
        R"({"epoch":2,"devices":[{"device_id":"d","status":"active","epoch":1,"scopes":["manage-identity"]},)"
        R"({"device_id":"e","status":"active","epoch":2,"scopes":["manage-identity",3]}]})");
    EXPECT_FALSE(deviceManager(control, "d"));
    EXPECT_TRUE(deviceManager(control, "e"));
    EXPECT_FALSE(deviceCanManage(deviceManager(control, "e")));
}

TEST_F(FirstConnect, TheServedControlStateMustAgreeWithTheVerifiedChain) {
    ASSERT_TRUE(runtime_->ConnectService(ctx_));
    const Value state = double_->controlGet("/control/state");
    const Value served = *state.find("controls")->find(subject_);
    const Value& device = served.find("devices")->array()[0];
    auto withDevice = [&](std::string_view name, Value value) {
        Value changed = device;
        changed.object().insert_or_assign(std::string(name), std::move(value));
        return Value(protocol::Array{changed});
    };
    const std::pair<std::string, std::pair<std::string, Value>> cases[] = {
        {"ok", {"", Value()}},
        {"device_control_state_invalid", {"authority", Value("https://other.test")}},
        {"device_control_state_invalid", {"checkedAt", Value("12")}},
        {"device_control_state_invalid", {"checkedAt", *protocol::Parse("-1")}},
        {"device_control_state_invalid", {"epoch", Value(2)}},
        {"device_control_state_invalid", {"chainHead", Value(std::string(64, 'b'))}},
        {"device_control_state_invalid", {"devices", withDevice("scopes", *protocol::Parse(R"(["*"])"))}},
        {"device_control_state_invalid", {"devices", withDevice("device_id", Value(*identityformat::RandomUUID()))}},
        {"device_control_state_invalid", {"devices", withDevice("public_key", Value(""))}},
        {"ok", {"devices", withDevice("status", Value("revoked"))}},
    };
    for (const auto& [expected, change] : cases) {
        Value document = served;
        if (!change.first.empty()) document.object().insert_or_assign(change.first, change.second);
        double_->control("/control/state",
                         R"({"controls":{")" + subject_ + R"(":)" + *protocol::Encode(document) + "}}");
        auto held = runtime_->handoffLease(ctx_);
        ASSERT_TRUE(held) << held.error().code();
        auto control = held->lease.handoffControl(held->operation.context(), subject_);
        EXPECT_EQ(control ? std::string("ok") : std::string(control.error().code()), expected) << change.first;
    }
}

TEST_F(FirstConnect, NewDeviceKeysAndReadingThemBack) {
    ASSERT_TRUE(runtime_->ConnectService(ctx_));
    const std::string genesisDevice = selection().find("active")->find("deviceId")->string();
    auto held = runtime_->handoffLease(ctx_);
    ASSERT_TRUE(held) << held.error().code();
    const nativeIdentityLease& lease = held->lease;
    const Context& ctx = held->operation.context();

    // The genesis device reads the identity key.
    auto genesis = lease.handoffKey(ctx, subject_, genesisDevice);
    ASSERT_TRUE(genesis) << genesis.error().code();
    EXPECT_EQ(genesis->second, proof_.find("publicKeyPem")->string());

    std::vector<Value> made;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(runtime_->store().With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
            made.push_back(TRY(lease.newHandoffDeviceWithin(directory, subject_)));
            return {};
        }));
    }
    ASSERT_NE(made[0].find("deviceId")->string(), made[1].find("deviceId")->string());
    const std::string deviceId = made[0].find("deviceId")->string();
    const std::string keyPath = joinPath(joinPath(joinPath(dir_.path(), "native-v2"), "keys"), deviceId + ".pem");
    struct stat info {};
    ASSERT_EQ(::stat(keyPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Value stored = record("device:" + subject_ + ":" + deviceId);
    EXPECT_EQ(*protocol::Encode(stored), *protocol::Encode(made[0]));
    EXPECT_EQ(protocol::Encode(stored)->find("PRIVATE KEY"), std::string::npos);
    auto key = lease.handoffKey(ctx, subject_, deviceId);
    ASSERT_TRUE(key) << key.error().code();
    EXPECT_EQ(key->second, stored.find("publicKeyPem")->string());

    const std::string original = test::readFile(keyPath);
    auto codeOf = [&](std::string_view id) {
        auto read = lease.handoffKey(ctx, subject_, id);
        return read ? std::string("ok") : std::string(read.error().code());
    };
    // A valid key of another device.
    test::writeFile(keyPath, test::readFile(joinPath(joinPath(joinPath(dir_.path(), "native-v2"), "keys"),
                                                     made[1].find("deviceId")->string() + ".pem")));
    EXPECT_EQ(codeOf(deviceId), "native_device_key_mismatch");
    // Up to 4096 bytes goes on to decoding; one more is refused whatever it holds.
    test::writeFile(keyPath, std::string(4096 - original.size(), '\n') + original);
    EXPECT_EQ(codeOf(deviceId), "ok");
    test::writeFile(keyPath, std::string(4097 - original.size(), '\n') + original);
    EXPECT_EQ(codeOf(deviceId), "device_key_unavailable");
    ::unlink(keyPath.c_str());
    EXPECT_EQ(codeOf(deviceId), "device_key_unavailable");
    EXPECT_EQ(codeOf(*identityformat::RandomUUID()), "device_key_unavailable");
}

TEST_F(FirstConnect, ActivationWritesOnlyAfterItsVerifyAndOnlyOverTheLeasedSelection) {
    auto held = runtime_->handoffLease(ctx_);
    ASSERT_TRUE(held) << held.error().code();
    const Value active(protocol::Object{{"subjectId", subject_},
                                        {"deviceId", *identityformat::RandomUUID()},
                                        {"installationId", *identityformat::RandomUUID()},
                                        {"genesisProof", proof_}});
    const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + config_.endpoint);
    auto failed = runtime_->activateHandoff(held->operation.context(), held->lease, active,
                                            [](const std::string&) -> Result<void> { return fail("refused", 409); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "refused");
    EXPECT_FALSE(fileExists(path));
    EXPECT_TRUE(held->lease.check(held->operation.context()));

    // Another process writes a selection after the lease was taken: what
    // verify wrote stays, the selection is not replaced.
    const pid_t child = ::fork();
    if (child == 0) {
        test::writeFile(path, R"({"version":1,"revision":1,"active":null,"permission":{"enabled":false}})");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string marker = joinPath(dir_.path(), "verified");
    auto changed = runtime_->activateHandoff(ctx_, held->lease, active, [&](const std::string&) -> Result<void> {
        test::writeFile(marker, "1");
        return {};
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "native_connection_selection_changed");  // the lease saw it first
    EXPECT_FALSE(fileExists(marker));

    auto again = runtime_->handoffLease(ctx_);
    ASSERT_TRUE(again);
    auto scope = runtime_->activateHandoff(again->operation.context(), again->lease, active,
                                           [](const std::string&) -> Result<void> { return {}; });
    ASSERT_TRUE(scope) << scope.error().code();
    EXPECT_EQ(scope->Revision, 2);
    EXPECT_EQ(scope->DeviceID, active.find("deviceId")->string());
    EXPECT_FALSE(selection().find("permission")->find("enabled")->asBool());
    // The runtime stopped: ordinary calls wait for a reviewed connect.
    auto call = runtime_->Call(ctx_, "/v2/echo", std::nullopt, {});
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().code(), "native_connection_choice_required");
}

TEST_F(FirstConnect, OnlyLegacyRecords) {
    test::TempDir legacy;
    test::SeededIdentity seeded = double_->seed(legacy.path());
    const std::string selectionPath = connectionRecordPath(legacy.path(), "native-selection:" + config_.endpoint);
    const Value seededSelection = *protocol::Parse(seeded.selection);
    ::unlink(selectionPath.c_str());
    const std::string activePath = connectionRecordPath(legacy.path(), "native-active:" + config_.endpoint);
    test::writeFile(activePath, *protocol::Encode(*seededSelection.find("active")));
    const std::string activeText = test::readFile(activePath);

    Configuration config = config_;
    config.dataDirectory = legacy.path();
    auto runtime = NewRuntime(*NewStore(legacy.path(), config.endpoint), config,
                              ConnectionOptions{.HTTPClient = double_->client()});
    ASSERT_TRUE(runtime);
    auto plan = (*runtime)->PrepareConnect(ctx_);
    ASSERT_TRUE(plan) << plan.error().code();
    EXPECT_EQ(plan->Revision, 0);
    EXPECT_EQ(plan->ControlVerification, "checked-during-connect");
    EXPECT_FALSE(plan->ControlEpoch);
    auto connected = (*runtime)->ConnectService(ctx_);
    ASSERT_TRUE(connected) << connected.error().code();
    (*runtime)->Close();
    Value written;
    ASSERT_TRUE(*readJSON(selectionPath, written));
    EXPECT_EQ(written.find("revision")->number().text, "1");
    EXPECT_TRUE(connectionEqual(*written.find("active"), *seededSelection.find("active")));
    EXPECT_EQ(test::readFile(activePath), activeText);
}

TEST_F(FirstConnect, TwoRuntimesOnOneDirectoryCommitTheFirstUseOnce) {
    auto other = NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                            ConnectionOptions{.HTTPClient = double_->client()});
    ASSERT_TRUE(other);
    Result<ConnectionSnapshot> results[2] = {std::unexpected(fault::Error("unset", 500)),
                                             std::unexpected(fault::Error("unset", 500))};
    std::thread second([&] { results[1] = (*other)->ConnectService(ctx_); });
    results[0] = runtime_->ConnectService(ctx_);
    second.join();
    // Whichever lost the race connects on its next attempt, on the same device.
    if (!results[0]) results[0] = runtime_->ConnectService(ctx_);
    if (!results[1]) results[1] = (*other)->ConnectService(ctx_);
    ASSERT_TRUE(results[0]) << results[0].error().code();
    ASSERT_TRUE(results[1]) << results[1].error().code();
    (*other)->Close();
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    const Value state = double_->controlGet("/control/state");
    EXPECT_EQ(state.find("controls")->find(subject_)->find("events")->array().size(), 1u);
    EXPECT_EQ(selection().find("active")->find("deviceId")->string(),
              firstConnect().find("request")->find("newDevice")->find("deviceId")->string());
}

TEST_F(FirstConnect, AControlStateWithoutEventsIsNoControlState) {
    double_->control("/control/chain",
                     R"({"subjectId":")" + subject_ + R"(","genesisProof":)" + *protocol::Encode(proof_) +
                         R"(,"privateKeyPem":)" +
                         *protocol::Encode(test::readFile(joinPath(dir_.path(), "nimbra-id-private-key.pem"))) +
                         R"(,"events":false})");
    auto held = runtime_->handoffLease(ctx_);
    ASSERT_TRUE(held);
    auto control = held->lease.handoffControl(held->operation.context(), subject_);
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().code(), "device_control_state_invalid");
}

TEST_F(FirstConnect, ARevisionThatCannotGrowIsRefusedAndWritesNothing) {
    ASSERT_TRUE(runtime_->ConnectService(ctx_));
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + config_.endpoint);
    Value chosen = selection();
    chosen.object().insert_or_assign("revision", Value(int64_t{9007199254740991}));
    test::writeFile(path, *protocol::Encode(chosen));
    const std::string before = test::readFile(path);
    // The connect binds and opens a session, then cannot write: it drops the session.
    EXPECT_EQ(code(runtime_->ConnectService(ctx_)), "native_selection_invalid");
    auto snapshot = runtime_->connection().Snapshot(ctx_);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(*snapshot);
    auto stopped = runtime_->Disconnect(ctx_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "native_selection_invalid");
    EXPECT_EQ(test::readFile(path), before);
}

TEST_F(FirstConnect, ASelectionChangedBetweenPlanAndConnectIsRefused) {
    ASSERT_TRUE(runtime_->ConnectService(ctx_));
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    auto plan = runtime_->PrepareConnect(ctx_);
    ASSERT_TRUE(plan) << plan.error().code();
    EXPECT_FALSE(plan->FirstUse);
    auto scope = choiceScope(ctx_, runtime_->store());
    ASSERT_TRUE(scope);
    // Another process rewrites the record (same content, next revision).
    const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + config_.endpoint);
    Value chosen = selection();
    chosen.object().insert_or_assign("revision", Value(plan->Revision + 1));
    const pid_t child = ::fork();
    if (child == 0) {
        test::writeFile(path, *protocol::Encode(chosen));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(code(runtime_->ConnectReviewed(ctx_, *scope, *plan)), "native_connection_selection_changed");
    EXPECT_EQ(selection().find("revision")->number().text, std::to_string(plan->Revision + 1));
}

}  // namespace
}  // namespace nimbra::native
