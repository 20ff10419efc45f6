// The trust host against the service double: a package prepared from claims
// and selected sources, signed once and exported; exports that never replace
// a file; permissions signed once, journalled before they are sent and
// settled only by their receipt.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "jstext/jstext.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"
#include "native/trust/trust_host.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using protocol::Array;
using protocol::Object;
using protocol::Value;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrustWithService : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        config_.version = 2;
        config_.endpoint = double_->endpoint();
        config_.website = "https://www.service.test";
        config_.dataDirectory = dir_.path();
        config_.trustedKeys = double_->pins();
        auto made = NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                               ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                                     return std::chrono::system_clock::now() +
                                                            std::chrono::seconds(offset_.load());
                                                 }});
        ASSERT_TRUE(made) << made.error().text();
        runtime_ = *made;
        auto restored = runtime_->Restore(ctx_);
        ASSERT_TRUE(restored) << restored.error().text();
        host_ = std::make_unique<NativeTrust>(runtime_.get());
    }
    void TearDown() override {
        if (host_) host_->Close();
        if (runtime_) runtime_->Close();
    }

    Value ref(int n) const {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        return Value(Object{{"endpoint", double_->endpoint()}, {"kind", "evidence"}, {"id", std::string(id)},
                            {"version", 1}});
    }
    Value packageInput(Array selections) const {
        return Value(Object{{"action", "package"},
                            {"claims", Value(Array{Value(Object{{"id", "11111111-1111-4111-8111-111111111111"},
                                                                {"text", "ok"},
                                                                {"authority", "self-asserted"},
                                                                {"capabilityVerified", false}})})},
                            {"selections", Value(std::move(selections))},
                            {"audience", Value(Object{{"kind", "public"}})},
                            {"expiresAt", host_->now() + 7 * 86'400}});
    }
    ChoiceScope scope() { return *choiceScope(ctx_, runtime_->store()); }
    std::string prepared(const Value& input) {
        auto answer = host_->Prepare(ctx_, input);
        EXPECT_TRUE(answer) << answer.error().text();
        return answer && answer->findString("operationId") ? *answer->findString("operationId") : std::string();
    }
    std::size_t sent(std::string_view path) {
        std::size_t n = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array()) n += entry.find("path")->string() == path;
        return n;
    }
    Value grantInput() const {
        return Value(Object{{"action", "grant"},
                            {"input", Value(Object{{"id", "22222222-2222-4222-8222-222222222222"},
                                                   {"operationId", "33333333-3333-4333-8333-333333333333"},
                                                   {"source", ref(7)},
                                                   {"grantee", identity_.subject},
                                                   {"audience", Value(Object{{"kind", "public"}})},
                                                   {"expiresAt", host_->now() + 86'400}})}});
    }
    Result<Value> recover(std::string action, std::string operationId = "33333333-3333-4333-8333-333333333333") {
        return host_->Recover(ctx_, Value(Object{{"action", std::move(action)}, {"operationId", operationId}}));
    }
    Value journal(std::string_view operationId = "33333333-3333-4333-8333-333333333333") {
        Value record;
        (void)readJSON(connectionRecordPath(dir_.path(), "native-trust:" + double_->endpoint() + ":" +
                                                             identity_.subject + ":trust-package:permission:" +
                                                             std::string(operationId)),
                       record);
        return record;
    }

    test::TempDir dir_;
    Configuration config_;
    Context ctx_ = Context::background();
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<NativeTrust> host_;
    std::atomic<int64_t> offset_{0};
};

TEST_F(TrustWithService, APackageIsSignedOnceExportedAndVerifiesElsewhere) {
    if (!ready()) return;
    const std::string id = prepared(packageInput(
        Array{Value(Object{{"ref", ref(1)}, {"mode", "reference"}}), Value(Object{{"ref", ref(2)}, {"mode", "copy"}})}));
    ASSERT_FALSE(id.empty());
    auto receipt = host_->ExecuteReviewed(ctx_, id, scope());
    ASSERT_TRUE(receipt) << receipt.error().text();
    const Value& files = *receipt->find("files");
    ASSERT_EQ(files.array().size(), 6u);
    for (const Value& path : files.array()) {
        struct stat st{};
        ASSERT_EQ(::lstat(path.string().c_str(), &st), 0) << path.string();
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat dirStat{};
    ASSERT_EQ(::lstat(receipt->find("directory")->string().c_str(), &dirStat), 0);
    EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
    const std::string manifest = readFile(files.array()[3].string());
    EXPECT_FALSE(manifest.starts_with("\xef\xbb\xbf"));
    EXPECT_FALSE(manifest.ends_with("\n"));

    // The whole-package file verifies offline anywhere, without an identity.
    auto container = jstext::DecodeJSON(readFile(files.array()[5].string()));
    ASSERT_TRUE(container);
    auto report = trustpackages::Verify(*container, trustpackages::VerifyOptions{.Now = host_->now()});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->find("packageId")->string(), receipt->find("packageId")->string());
    EXPECT_EQ(report->find("sources")->array().size(), 2u);

    // Executed once: a second execution answers its state without signing.
    auto again = host_->ExecuteReviewed(ctx_, id, scope());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->find("state")->string(), "completed");
    EXPECT_EQ(again->find("retryWith")->string(), "nimbra_trust_native_recover");
    auto cancel = host_->Cancel(ctx_, id);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->find("state")->string(), "completed");

    // The last export can be recovered.
    auto last = recover("last-export", "");
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(last->find("packageId")->string(), receipt->find("packageId")->string());

    // Exporting the same package again writes nothing; an edited file is a conflict.
    auto lease = host_->capture(ctx_);
    ASSERT_TRUE(lease);
    std::vector<fs::file_time_type> times;
    for (const Value& path : files.array()) times.push_back(fs::last_write_time(path.string()));
    auto repeat = host_->writeExport(ctx_, **lease, *container, std::nullopt);
    ASSERT_TRUE(repeat) << repeat.error().text();
    EXPECT_EQ(*repeat->find("files"), files);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(fs::last_write_time(files.array()[i].string()), times[i]);
    test::writeFile(files.array()[0].string(), readFile(files.array()[0].string()) + " ");
    auto conflict = host_->writeExport(ctx_, **lease, *container, std::nullopt);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code(), "trust_export_existing_file_conflict");

    // A link in place of the export root is refused, even to a real directory.
    const std::string root = dir_.path() + "/trust-packages";
    fs::rename(root, dir_.path() + "/elsewhere");
    fs::create_directory_symlink(dir_.path() + "/elsewhere", root);
    auto linked = host_->writeExport(ctx_, **lease, *container, std::nullopt);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code(), "trust_export_directory_changed");
}

TEST_F(TrustWithService, ACompanionAddsTwoFilesNamedByTheCredentialDigest) {
    if (!ready()) return;
    const std::string id = prepared(packageInput(Array{}));
    auto receipt = host_->ExecuteReviewed(ctx_, id, scope());
    ASSERT_TRUE(receipt) << receipt.error().text();
    auto container = jstext::DecodeJSON(readFile(receipt->find("files")->array()[5].string()));
    ASSERT_TRUE(container);
    const std::string vc = prepared(Value(Object{{"action", "vc-package"}, {"package", *container}}));
    ASSERT_FALSE(vc.empty());
    auto companion = host_->ExecuteReviewed(ctx_, vc, scope());
    ASSERT_TRUE(companion) << companion.error().text();
    const Array& files = companion->find("files")->array();
    ASSERT_EQ(files.size(), 8u);
    const std::string credential = readFile(files[6].string());
    const std::string digest = identityformat::Digest(credential);
    EXPECT_EQ(fs::path(files[6].string()).filename(), "credential-" + digest + ".vc.jwt");
    EXPECT_EQ(fs::path(files[7].string()).filename(), "nimbra-trust-vc-jose-" + digest + ".json");
    EXPECT_EQ(companion->find("profile")->string(), "nimbra-trust-vc-jose/v1");
    auto last = recover("last-vc-export", "");
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(last->find("bundle")->find("credential")->string(), credential);
}

TEST_F(TrustWithService, UnavailableSourcesStoreNoPreviewAndAChangedScopeSignsNothing) {
    if (!ready()) return;
    double_->control("/control/trust-package", R"({"unavailable":["00000000-0000-4000-8000-000000000002"]})");
    auto unavailable = host_->Prepare(
        ctx_, packageInput(Array{Value(Object{{"ref", ref(1)}, {"mode", "reference"}}),
                                 Value(Object{{"ref", ref(2)}, {"mode", "copy"}})}));
    ASSERT_TRUE(unavailable) << unavailable.error().text();
    EXPECT_EQ(unavailable->find("state")->string(), "sources-unavailable");
    EXPECT_EQ(host_->pendingInteractions().first, 0);

    const std::string id = prepared(grantInput());
    ASSERT_FALSE(id.empty());
    ChoiceScope moved = scope();
    moved.Revision += 1;
    auto refused = host_->ExecuteReviewed(ctx_, id, moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "trust_identity_changed");
    EXPECT_EQ(sent("/v2/trust-package/permissions/submit"), 0u);
    EXPECT_TRUE(journal().isNull());
}

TEST_F(TrustWithService, ALostSubmitIsSettledByItsReceiptAndAStaleRetrySendsNothing) {
    if (!ready()) return;
    const std::string id = prepared(grantInput());
    ASSERT_FALSE(id.empty());
    double_->fault("POST", "/v2/trust-package/permissions/submit", R"("apply":true,"drop":true,"times":1)");
    auto lost = host_->ExecuteReviewed(ctx_, id, scope());
    ASSERT_FALSE(lost);
    EXPECT_TRUE(nativeOutcomeUnknown(lost.error()) || lost.error().status() == 503) << lost.error().text();
    const Value record = journal();
    EXPECT_EQ(*record.findString("state"), "result-unknown");
    EXPECT_EQ(*record.findString("signatureHash"), identityformat::Digest(*record.findString("signed")));
    auto again = host_->ExecuteReviewed(ctx_, id, scope());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->find("state")->string(), "original-operation-needs-reconciliation");

    auto pending = recover("pending", "");
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_EQ(pending->array().size(), 1u);
    EXPECT_EQ(*pending->array()[0].findString("state"), "result-unknown");
    auto settled = recover("reconcile");
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_TRUE(settled->find("reconciled")->asBool());
    EXPECT_EQ(*journal().findString("state"), "acknowledged");
    EXPECT_TRUE(recover("pending", "")->array().empty());
    EXPECT_EQ(sent("/v2/trust-package/permissions/submit"), 1u);
}

TEST_F(TrustWithService, AfterARestartTheFirstTrustCallRestoresTheSavedConnection) {
    if (!ready()) return;
    const std::string id = prepared(grantInput());
    ASSERT_FALSE(id.empty());
    double_->fault("POST", "/v2/trust-package/permissions/submit", R"("apply":true,"drop":true,"times":1)");
    ASSERT_FALSE(host_->ExecuteReviewed(ctx_, id, scope()));
    EXPECT_EQ(*journal().findString("state"), "result-unknown");

    // A new service process: a fresh runtime over the same data directory that
    // nothing has connected yet.
    host_->Close();
    runtime_->Close();
    auto made = NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                           ConnectionOptions{.HTTPClient = double_->client()});
    ASSERT_TRUE(made) << made.error().text();
    runtime_ = *made;
    host_ = std::make_unique<NativeTrust>(runtime_.get());
    ASSERT_FALSE(*runtime_->connection().Snapshot(ctx_));

    auto settled = recover("reconcile");
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_TRUE(settled->find("reconciled")->asBool()) << *protocol::Encode(*settled);
    EXPECT_EQ(*journal().findString("state"), "acknowledged");
    EXPECT_EQ(sent("/v2/trust-package/permissions/submit"), 1u);
}

TEST_F(TrustWithService, OnlyADefinitiveRejectionBlocksAndARetryResendsTheSameText) {
    if (!ready()) return;
    const std::string id = prepared(grantInput());
    double_->fault("POST", "/v2/trust-package/permissions/submit",
                   R"("status":409,"json":{"error":"trust_permission_conflict"},"times":1)");
    ASSERT_FALSE(host_->ExecuteReviewed(ctx_, id, scope()));
    const Value blocked = journal();
    ASSERT_NE(blocked.find("automaticRetryBlock"), nullptr);
    EXPECT_EQ(*blocked.find("automaticRetryBlock")->findString("code"), "trust_permission_conflict");
    EXPECT_EQ(*protocol::Encode(*blocked.find("automaticRetryBlock")->find("status")), "409");

    offset_ = 301;
    double_->control("/control/log/clear", "{}");
    auto stale = recover("retry");
    ASSERT_TRUE(stale) << stale.error().text();
    EXPECT_EQ(*stale->findString("reason"), "original-signature-stale");
    EXPECT_EQ(sent("/v2/trust-package/permissions/submit"), 0u);
    EXPECT_EQ(journal(), blocked);
    offset_ = 0;

    auto retried = recover("retry");
    ASSERT_TRUE(retried) << retried.error().text();
    const Value after = journal();
    EXPECT_EQ(*after.findString("state"), "acknowledged");
    EXPECT_EQ(*after.findString("signed"), *blocked.findString("signed"));
    EXPECT_EQ(after.find("automaticRetryBlock"), nullptr);
    EXPECT_EQ(after.find("rejections")->array().size(), 1u);
    EXPECT_EQ(sent("/v2/trust-package/permissions/submit"), 1u);
}

TEST_F(TrustWithService, ASessionRefusalDoesNotBlockAndANewBindingStopsTheRetry) {
    if (!ready()) return;
    const std::string id = prepared(grantInput());
    double_->fault("POST", "/v2/trust-package/permissions/submit",
                   R"("status":401,"json":{"error":"unauthorized"},"times":1)");
    ASSERT_FALSE(host_->ExecuteReviewed(ctx_, id, scope()));
    EXPECT_EQ(journal().find("automaticRetryBlock"), nullptr);
    EXPECT_EQ(*journal().findString("state"), "result-unknown");
    // The refusal ended the session; the next trust call restores the saved
    // connection itself, under a new binding, so the old text is not resent.
    double_->control("/control/log/clear", "{}");
    auto rebound = recover("retry");
    ASSERT_TRUE(rebound) << rebound.error().text();
    EXPECT_EQ(*rebound->findString("reason"), "original-binding-changed");
    EXPECT_EQ(sent("/v2/trust-package/permissions/submit"), 0u);
    auto stopped = recover("stop-retry");
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(*stopped->findString("state"), "stopped-local");
    EXPECT_EQ(*journal().findString("state"), "stopped-local");
}

TEST_F(TrustWithService, ASnapshotIsRefreshedAndNeverRolledBack) {
    if (!ready()) return;
    auto context = host_->refresh(ctx_);
    ASSERT_TRUE(context) << context.error().text();
    EXPECT_EQ(*context->findString("endpoint"), double_->endpoint());
    EXPECT_FALSE(context->find("bindingId")->isNull());
    const std::string key = connectionRecordPath(dir_.path(), "native-trust-identity:" + double_->endpoint() + ":" +
                                                                  identity_.subject);
    std::filesystem::remove(key);
    auto lease = host_->baseLease(ctx_);
    ASSERT_TRUE(lease);
    auto missing = (*lease)->current(ctx_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "trust_identity_snapshot_required");
    auto sign = (*lease)->sign(ctx_, "{}", "nimbra-identity-control-v2+jws");
    ASSERT_FALSE(sign);
    EXPECT_EQ(sign.error().code(), "trust_signature_type_forbidden");
    ASSERT_TRUE(host_->refresh(ctx_));
    ASSERT_TRUE((*lease)->current(ctx_));
}

// A second device makes the chain two events long; a served chain of one event
// afterwards is a rollback and leaves the stored snapshot as it was.
class TrustSnapshotRollback : public TrustWithService {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path(), test::SeedOptions{.secondDevice = std::vector<std::string>{"binding", "history", "consent"}});
        config_.version = 2;
        config_.endpoint = double_->endpoint();
        config_.website = "https://www.service.test";
        config_.dataDirectory = dir_.path();
        config_.trustedKeys = double_->pins();
        runtime_ = *NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                               ConnectionOptions{.HTTPClient = double_->client()});
        ASSERT_TRUE(runtime_->Restore(ctx_));
        host_ = std::make_unique<NativeTrust>(runtime_.get());
    }
};

TEST_F(TrustSnapshotRollback, AnOlderChainIsRefused) {
    if (!ready()) return;
    ASSERT_TRUE(host_->refresh(ctx_));
    const std::string path = connectionRecordPath(dir_.path(), "native-trust-identity:" + double_->endpoint() + ":" +
                                                                   identity_.subject);
    const std::string stored = test::readFile(path);
    double_->control("/control/chain", *protocol::Encode(Value(Object{
                                           {"subjectId", identity_.subject},
                                           {"genesisProof", identity_.genesisProof},
                                           {"privateKeyPem", identity_.genesisKey},
                                           {"deviceId", "55555555-5555-4555-8555-555555555555"},
                                           {"scopes", Value(Array{Value("*"), Value("manage-identity")})}})));
    auto refused = host_->refresh(ctx_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "trust_identity_snapshot_rollback") << refused.error().text();
    EXPECT_EQ(test::readFile(path), stored);
}

}  // namespace
}  // namespace nimbra::native
