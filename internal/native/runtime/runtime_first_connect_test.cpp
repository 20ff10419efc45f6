// Connecting a new identity over real TLS against the service double: first
// use registers the first device with one bootstrap operation and connects;
// an interrupted first use finishes by connecting again with the same ids;
// disconnect and connect again.
#include <unistd.h>

#include <gtest/gtest.h>

#include "identity/sign.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/store/native_record.h"
#include "native/testing/service_double.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class FirstConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::ServiceDouble::unavailable().empty()) return;
        double_ = new test::ServiceDouble();
    }
    static void TearDownTestSuite() {
        delete double_;
        double_ = nullptr;
    }
    void SetUp() override {
        if (auto why = test::ServiceDouble::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(double_ && double_->running()) << (double_ ? double_->error() : "");
        double_->reset();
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
                                  ConnectionOptions{.HTTPClient = double_->client()});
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
    std::string code(const Result<ConnectionSnapshot>& r) { return r ? std::string("ok") : std::string(r.error().code()); }

    static test::ServiceDouble* double_;
    test::TempDir dir_;
    Configuration config_;
    Context ctx_ = Context::background();
    std::string subject_;
    Value proof_;
    std::shared_ptr<Runtime> runtime_;
};

test::ServiceDouble* FirstConnect::double_ = nullptr;

TEST_F(FirstConnect, RegistersTheFirstDeviceAndConnects) {
    auto plan = runtime_->PrepareConnect(ctx_);
    ASSERT_TRUE(plan) << plan.error().code();
    EXPECT_TRUE(plan->FirstUse);
    EXPECT_EQ(plan->ControlVerification, "first-device-registration");
    EXPECT_EQ(plan->Scopes.size(), 15u);
    EXPECT_EQ(plan->DeviceKeyID, identity::Digest(proof_.find("publicKeyPem")->string()));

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
    const Value journal = record("identity-operation:" + config_.endpoint + ":" +
                                 first.find("request")->find("operationId")->string());
    EXPECT_EQ(journal.find("state")->string(), "signed-awaiting-result");
    EXPECT_FALSE(fileExists(connectionRecordPath(dir_.path(), "native-selection:" + config_.endpoint)));

    auto connected = runtime_->ConnectService(ctx_);
    ASSERT_TRUE(connected) << connected.error().code();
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

}  // namespace
}  // namespace nimbra::native
