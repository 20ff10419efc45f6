// Moving an identity between two data directories over real TLS against the
// service double: A is connected and controls the identity, B starts empty.
// Offer on B, approval on A, acceptance on B; tampered packets; unknown
// outcomes settled by status; expiry, cancel and the pending view.
#include <dirent.h>
#include <sys/types.h>

#include <thread>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/device/device_handoff_packets.h"
#include "native/device/device_handoff_tools.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/review_page.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

std::string encode(const Value& value) {
    return *protocol::Encode(value);
}

template <class T>
std::string codeOf(const Result<T>& r) {
    return r ? std::string("ok") : std::string(r.error().code());
}

std::size_t filesIn(const std::string& path) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

class DeviceHandoff : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        auto made = double_->control("/control/identity", "{}");
        subject_ = made.find("subjectId")->string();
        const Value document(protocol::Object{{"id", subject_}, {"genesisProof", *made.find("genesisProof")}});
        test::writeFile(joinPath(dirA_.path(), "nimbra-id.json"), encode(document));
        test::writeFile(joinPath(dirA_.path(), "nimbra-id-private-key.pem"), made.find("privateKeyPem")->string());
        a_ = runtimeOn(dirA_.path());
        b_ = runtimeOn(dirB_.path());
        ASSERT_TRUE(a_ && b_);
        auto connected = a_->ConnectService(ctx_);
        ASSERT_TRUE(connected) << connected.error().text();
        double_->control("/control/log/clear", "{}");
    }
    void TearDown() override {
        for (auto& runtime : {a_, b_, c_})
            if (runtime) runtime->Close();
    }

    std::shared_ptr<Runtime> runtimeOn(const std::string& directory) {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = directory;
        config.trustedKeys = double_->pins();
        auto runtime = NewRuntime(
            *NewStore(directory, config.endpoint), config,
            ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                  if (const int64_t at = frozen_.load(); at != 0)
                                      return std::chrono::system_clock::time_point(std::chrono::seconds(at));
                                  return std::chrono::system_clock::now() + std::chrono::seconds(shift_.load());
                              }});
        EXPECT_TRUE(runtime) << runtime.error().code();
        return runtime ? *runtime : nullptr;
    }
    ChoiceScope scopeOf(const std::shared_ptr<Runtime>& runtime) { return *choiceScope(ctx_, runtime->store()); }
    Result<Value> offer() { return b_->deviceHandoff().OfferReviewed(ctx_, subject_, scopeOf(b_)); }
    Result<Value> approve(const std::string& text) {
        return a_->deviceHandoff().ApproveReviewed(ctx_, text, scopeOf(a_));
    }
    Result<Value> accept(const std::string& text) {
        return b_->deviceHandoff().AcceptReviewed(ctx_, text, scopeOf(b_));
    }
    // Offer on B and approval on A; the approval's text.
    std::string approved() {
        auto offered = offer();
        EXPECT_TRUE(offered) << offered.error().text();
        auto packet = approve(encode(*offered));
        EXPECT_TRUE(packet) << packet.error().text();
        return packet ? encode(*packet) : std::string();
    }
    Value recordOf(const std::string& directory, const std::string& key) {
        Value out;
        EXPECT_TRUE(*readJSON(connectionRecordPath(directory, key), out)) << key;
        return out;
    }
    Value handoffRecord(const std::string& operationId) {
        return recordOf(dirB_.path(), "identity-handoff:" + double_->endpoint() + ":" + operationId);
    }
    Value journalOn(const std::string& directory, const std::string& operationId) {
        return recordOf(directory, "identity-operation:" + double_->endpoint() + ":" + operationId);
    }
    Value selectionOf(const std::string& directory) {
        return recordOf(directory, "native-selection:" + double_->endpoint());
    }
    std::vector<Value> sent(std::string_view path) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry);
        return out;
    }
    std::size_t chainLength() {
        const Value state = double_->controlGet("/control/state");
        return state.find("controls")->find(subject_)->find("events")->array().size();
    }
    static std::string operationOf(const std::string& approvalText) {
        auto packet = *connectionObject(approvalText);
        return packet.find("offer")->find("operationId")->string();
    }
    static int64_t expiresOf(const std::string& approvalText) {
        auto packet = *connectionObject(approvalText);
        auto challenge = *connectionObject(packet.find("challenge")->string());
        return static_cast<int64_t>(identityformat::integer(*challenge.find("expiresAt")));
    }
    int64_t clientNow() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + std::chrono::seconds(shift_.load())).time_since_epoch())
            .count();
    }

    test::TempDir dirA_;
    test::TempDir dirB_;
    test::TempDir dirC_;
    Context ctx_ = Context::background();
    std::atomic<int64_t> shift_{0};   // seconds added to both clients' clocks
    std::atomic<int64_t> frozen_{0};  // when set, both clients' clocks stand at this Unix second
    std::string subject_;
    std::shared_ptr<Runtime> a_, b_, c_;
};

TEST_F(DeviceHandoff, MovesTheIdentityToAnEmptyDirectory) {
    auto offered = offer();
    ASSERT_TRUE(offered) << offered.error().text();
    const std::string offerText = encode(*offered);
    EXPECT_EQ(offered->object().size(), 8u);
    EXPECT_EQ(offered->find("scopes")->array().size(), 16u);
    EXPECT_EQ(offered->find("scopes")->array()[0].string(), "manage-identity");
    // The same request again is the same offer; no second key.
    auto again = offer();
    ASSERT_TRUE(again);
    EXPECT_EQ(encode(*again), offerText);
    EXPECT_EQ(filesIn(joinPath(joinPath(dirB_.path(), "native-v2"), "keys")), 1u);

    auto preview = a_->deviceHandoff().PreviewOffer(ctx_, offerText);
    ASSERT_TRUE(preview) << preview.error().code();
    EXPECT_EQ(preview->first.find("fingerprint")->string(), identityformat::Digest(offered->find("publicKeyPem")->string()));
    EXPECT_EQ(preview->second, scopeOf(a_));

    auto packet = approve(offerText);
    ASSERT_TRUE(packet) << packet.error().text();
    const std::string approvalText = encode(*packet);
    // Approving again while the service returns the same challenge: byte for byte the same.
    auto repeated = approve(offerText);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(encode(*repeated), approvalText);
    const std::string operationId = operationOf(approvalText);
    const Value controllerJournal = journalOn(dirA_.path(), operationId);
    EXPECT_EQ(controllerJournal.find("state")->string(), "prepared");
    EXPECT_EQ(controllerJournal.find("controllerApproval")->string(), packet->find("controllerSignature")->string());
    EXPECT_EQ(approvalText.find("PRIVATE KEY"), std::string::npos);

    auto shown = b_->deviceHandoff().PreviewApproval(ctx_, approvalText);
    ASSERT_TRUE(shown) << shown.error().text();
    EXPECT_EQ(shown->first.find("expiresAt")->number().text, std::to_string(expiresOf(approvalText)));
    EXPECT_EQ(shown->first.find("scopes")->array().size(), 16u);

    auto accepted = accept(approvalText);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_TRUE(accepted->find("activated")->asBool());
    EXPECT_TRUE(accepted->find("connectionRequired")->asBool());
    EXPECT_EQ(accepted->find("dataRecovery")->string(), "separate/not-performed");
    EXPECT_EQ(accepted->find("receipt")->find("state")->string(), "committed");

    const Value selected = selectionOf(dirB_.path());
    EXPECT_EQ(selected.find("active")->find("subjectId")->string(), subject_);
    EXPECT_EQ(selected.find("active")->find("deviceId")->string(), offered->find("deviceId")->string());
    EXPECT_EQ(selected.find("active")->find("installationId")->string(),
              handoffRecord(operationId).find("installationId")->string());
    EXPECT_FALSE(selected.find("permission")->find("enabled")->asBool());
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "committed");
    EXPECT_EQ(journalOn(dirB_.path(), operationId).find("state")->string(), "committed");
    EXPECT_EQ(chainLength(), 2u);
    const Value state = double_->controlGet("/control/state");
    const Value& last = state.find("controls")->find(subject_)->find("events")->array().back();
    EXPECT_EQ(last.find("kind")->string(), "authorize-device");
    EXPECT_EQ(scopeOf(b_).Owner, subject_);

    // Accepting again sends no second commit and reports the activation done.
    auto second = accept(approvalText);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->find("activated")->asBool());
    EXPECT_TRUE(second->find("alreadyActivated")->asBool());
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        if (!entry.find("path")->string().starts_with("/v2/identity/control/")) continue;
        for (const Value& header : entry.find("headers")->array())
            EXPECT_NE(header.array()[0].string(), "Authorization");
    }

    auto pending = b_->deviceHandoff().Pending(ctx_);
    ASSERT_TRUE(pending) << pending.error().code();
    EXPECT_EQ(pending->find("state")->string(), "committed");
    EXPECT_TRUE(pending->find("hasOriginalCommit")->asBool());
    EXPECT_FALSE(pending->find("canRetryOriginalCommit")->asBool());
    EXPECT_FALSE(pending->find("needsLocalDeviceSelection")->asBool());
}

TEST_F(DeviceHandoff, ARetryOfAnAllowedAcceptAnswersTheActivation) {
    // Accepting changes the identity and the device the choice was asked
    // under; the host's retry of the same call still gets the activation.
    c_ = runtimeOn(dirC_.path());
    ASSERT_TRUE(c_);
    auto structured = [](const Value& result) {
        const Value* content = result.find("structuredContent");
        return content ? *content : Value();
    };
    const struct {
        const char* way;
        std::shared_ptr<Runtime> device;
        const char* version;
        const char* capabilities;
    } ways[] = {
        {"review page", b_, "2025-06-18", "{}"},
        {"input request", c_, "2026-07-28", R"({"elicitation":{"form":{}}})"},
    };
    for (const auto& way : ways) {
        auto offered = way.device->deviceHandoff().OfferReviewed(ctx_, subject_, scopeOf(way.device));
        ASSERT_TRUE(offered) << way.way << " " << offered.error().text();
        auto approval = approve(encode(*offered));
        ASSERT_TRUE(approval) << way.way << " " << approval.error().text();
        const std::string arguments = encode(Value(protocol::Object{{"approval", encode(*approval)}}));
        const std::size_t commits = sent("/v2/identity/control/commit").size();

        mcp::Server server(mcp::Implementation{.name = "test", .version = "1"});
        auto tools = *newToolRuntime(way.device->store());
        registerNativeHandoffTools(server, tools, way.device);
        native::testing::TestClient host(server, way.version, way.capabilities);
        auto accept = [&](const protocol::Object& extra) {
            return structured(host.call("nimbra_device_accept", arguments.c_str(), extra));
        };
        Value accepted;
        protocol::Object retry;
        if (std::string_view(way.way) == "review page") {
            Value page = accept({});
            ASSERT_EQ(*page.findString("state"), "user-choice-needs-browser") << encode(page);
            EXPECT_EQ(native::testing::pressOnReviewPage(*page.findString("url")), 303);
            // Retries while the accept runs see it processing; accepting stops
            // the runtime's operations, so they must not read anything then.
            accepted = native::testing::retryUntilDecided([&] { return accept({}); });
        } else {
            Value asking = host.call("nimbra_device_accept", arguments.c_str());
            const std::string* token = asking.findString("requestState");
            ASSERT_TRUE(token) << encode(asking);
            retry = protocol::Object{
                {"requestState", Value(*token)},
                {"inputResponses",
                 Value(protocol::Object{
                     {"choice", Value(protocol::Object{{"action", Value("accept")},
                                                       {"content", Value(protocol::Object{{"confirm", true}})}})}})}};
            accepted = accept(retry);
        }
        ASSERT_TRUE(accepted.find("activated")) << way.way << " " << encode(accepted);
        EXPECT_TRUE(accepted.find("activated")->asBool()) << way.way;
        EXPECT_EQ(scopeOf(way.device).Owner, subject_) << way.way;
        EXPECT_EQ(encode(accept(retry)), encode(accepted)) << way.way;
        EXPECT_EQ(sent("/v2/identity/control/commit").size(), commits + 1) << way.way;
    }
}

TEST_F(DeviceHandoff, RefusesTamperedPacketsBeforeAnythingIsSent) {
    const std::string approvalText = approved();
    ASSERT_FALSE(approvalText.empty());
    const Value packet = *connectionObject(approvalText);
    const std::string operationId = operationOf(approvalText);
    const Value recordBefore = handoffRecord(operationId);

    auto changed = [&](const std::function<void(Value&)>& edit) {
        Value copy = packet;
        edit(copy);
        return encode(copy);
    };
    auto inRequest = [](Value& p) -> Value& { return *p.find("request"); };
    auto challengeWith = [&](const std::function<void(Value&)>& edit) {
        return changed([&](Value& p) {
            Value challenge = *connectionObject(p.find("challenge")->string());
            edit(challenge);
            p.object().insert_or_assign("challenge", Value(encode(challenge)));
        });
    };
    auto other = identityformat::PrivateKey::fromSeed(std::array<uint8_t, 32>{7});
    std::string padded = approvalText;
    padded.append(kHandoffPacketLimit - protocol::TextLength(approvalText), ' ');

    const std::vector<std::pair<std::string, std::string>> cases = {
        {padded, "ok"},
        {padded + " ", "device_handoff_private_material"},
        {changed([](Value& p) { p.object().insert_or_assign("note", Value("-----BEGIN PRIVATE KEY-----")); }),
         "device_handoff_private_material"},
        {changed([](Value& p) { p.object().insert_or_assign("note", Value("nimbra-recovery-v1:abc")); }),
         "device_handoff_private_material"},
        {"not json", "device_handoff_invalid"},
        {approvalText + approvalText, "device_handoff_invalid"},
        {"[1]", "device_handoff_invalid"},
        {changed([](Value& p) { p.object().insert_or_assign("extra", Value(1)); }), "device_approval_invalid"},
        {changed([](Value& p) { p.object().insert_or_assign("version", Value(2)); }), "device_approval_invalid"},
        {changed([](Value& p) { p.object().insert_or_assign("type", Value("nimbra-device-request")); }),
         "device_approval_invalid"},
        {changed([](Value& p) { p.object().insert_or_assign("endpoint", Value("https://other.test")); }),
         "device_approval_invalid"},
        {changed([](Value& p) { p.find("offer")->object().insert_or_assign("ninth", Value(1)); }),
         "device_request_invalid"},
        {changed([](Value& p) { p.find("offer")->object().insert_or_assign("version", Value(2)); }),
         "device_request_invalid"},
        {changed([](Value& p) { p.find("offer")->object().insert_or_assign("subjectId", Value("XQID1")); }),
         "device_request_invalid"},
        {changed([](Value& p) {
             p.find("offer")->object().insert_or_assign("deviceId", Value("00000000-0000-0000-0000-000000000000"));
         }),
         "device_request_invalid"},
        {changed([](Value& p) {
             p.find("offer")->object().insert_or_assign("publicKeyPem", Value("-----BEGIN PUBLIC KEY-----\nAA\n"));
         }),
         "device_request_invalid"},
        {changed([](Value& p) { p.find("offer")->object().insert_or_assign("scopes", Value(protocol::Array{})); }),
         "device_scopes_invalid"},
        {changed([&](Value& p) { inRequest(p).object().insert_or_assign("kind", Value("revoke-device")); }),
         "device_approval_changed_request"},
        {changed(
             [&](Value& p) { inRequest(p).object().insert_or_assign("operationId", Value(*identityformat::RandomUUID())); }),
         "device_approval_changed_request"},
        {changed([&](Value& p) {
             inRequest(p).find("newDevice")->object().insert_or_assign("deviceId", Value(*identityformat::RandomUUID()));
         }),
         "device_approval_changed_request"},
        {changed([&](Value& p) {
             inRequest(p)
                 .find("newDevice")
                 ->object()
                 .insert_or_assign("scopes", Value(protocol::Array{"binding", "root"}));
         }),
         "device_scopes_invalid"},
        {changed(
             [](Value& p) { p.find("offer")->object().insert_or_assign("scopes", Value(protocol::Array{"binding"})); }),
         "device_approval_changed_request"},
        {changed([](Value& p) { p.object().insert_or_assign("challenge", Value("{")); }), "device_challenge_invalid"},
        {challengeWith([](Value& c) { c.object().insert_or_assign("seventh", Value(1)); }), "device_challenge_changed"},
        {challengeWith([](Value& c) { c.object().insert_or_assign("nonce", Value("AAAA")); }),
         "device_challenge_changed"},
        {challengeWith([](Value& c) { c.find("request")->object().insert_or_assign("expectedEpoch", Value(9)); }),
         "device_challenge_changed"},
        {challengeWith(
             [](Value& c) { c.object().insert_or_assign("nonce", Value(identityformat::Base64URL(std::string(32, 'x')))); }),
         "device_approval_signature_invalid"},
        {changed([&](Value& p) {
             p.object().insert_or_assign(
                 "controllerSignature",
                 Value(*identityformat::SignIdentityPayload(*other, p.find("challenge")->string(), kHandoffControlTyp)));
         }),
         "device_approval_signature_invalid"},
        {changed([&](Value& p) { inRequest(p).object().insert_or_assign("signerKeyId", Value(std::string(64, 'a'))); }),
         "device_challenge_changed"},
    };
    for (const auto& [text, expected] : cases) {
        auto previewed = b_->deviceHandoff().PreviewApproval(ctx_, text);
        EXPECT_EQ(codeOf(previewed), expected) << text.substr(0, 200);
        if (expected != "ok") {
            EXPECT_EQ(codeOf(accept(text)), expected) << text.substr(0, 200);
        }
    }
    EXPECT_TRUE(sent("/v2/identity/control/commit").empty());
    EXPECT_TRUE(connectionEqual(handoffRecord(operationId), recordBefore));

    // An approval pasted on a directory that did not make the offer.
    c_ = runtimeOn(dirC_.path());
    EXPECT_EQ(codeOf(c_->deviceHandoff().PreviewApproval(ctx_, approvalText)), "device_request_not_owned");
}

TEST_F(DeviceHandoff, AcceptsAChallengeOnlyWithinItsWindow) {
    const int64_t now = clientNow();
    double_->control("/control/state", R"({"challenge":{"expiresAt":)" + std::to_string(now + 200) + "}}");
    const std::string approvalText = approved();
    ASSERT_FALSE(approvalText.empty());
    double_->control("/control/state", R"({"challenge":null})");
    const int64_t expires = expiresOf(approvalText);
    // 181 seconds ahead is too far; 180 is shown; at the moment itself it has expired.
    const std::pair<int64_t, std::string> cases[] = {
        {expires - 181, "device_approval_expired"},
        {expires - 180, "ok"},
        {expires - 1, "ok"},
        {expires, "device_approval_expired"},
    };
    for (const auto& [at, expected] : cases) {
        frozen_ = at;
        EXPECT_EQ(codeOf(b_->deviceHandoff().PreviewApproval(ctx_, approvalText)), expected) << expires - at;
    }
}

TEST_F(DeviceHandoff, ADroppedCommitIsSettledByReconcileNotByANewCommit) {
    const std::string approvalText = approved();
    const std::string operationId = operationOf(approvalText);
    double_->fault("POST", "/v2/identity/control/commit", R"("apply":true,"drop":true,"times":1)");
    EXPECT_NE(codeOf(accept(approvalText)), "ok");
    EXPECT_EQ(journalOn(dirB_.path(), operationId).find("state")->string(), "result-unknown");
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "awaiting-result");

    // A restarted process settles it by the status alone.
    b_->Close();
    b_ = runtimeOn(dirB_.path());
    auto settled = b_->deviceHandoff().Reconcile(ctx_, operationId);
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_TRUE(settled->find("activated")->asBool());
    EXPECT_TRUE(settled->find("hasOriginalCommit")->asBool());
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);
    EXPECT_EQ(selectionOf(dirB_.path()).find("active")->find("subjectId")->string(), subject_);
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "committed");
    EXPECT_EQ(chainLength(), 2u);
}

TEST_F(DeviceHandoff, OnlyARepeatedAcceptResendsTheJournalledCommit) {
    const std::string approvalText = approved();
    const std::string operationId = operationOf(approvalText);
    double_->fault("POST", "/v2/identity/control/commit", R"("drop":true,"times":1)");
    EXPECT_NE(codeOf(accept(approvalText)), "ok");

    auto reconciled = b_->deviceHandoff().Reconcile(ctx_, operationId);
    ASSERT_TRUE(reconciled) << reconciled.error().text();
    EXPECT_EQ(reconciled->find("receipt")->find("state")->string(), "requested");
    EXPECT_TRUE(reconciled->find("canRetryOriginalCommit")->asBool());
    EXPECT_FALSE(reconciled->find("activated")->asBool());
    EXPECT_EQ(sent("/v2/identity/control/commit").size(), 1u);

    auto resent = accept(approvalText);
    ASSERT_TRUE(resent) << resent.error().text();
    EXPECT_TRUE(resent->find("activated")->asBool());
    const auto commits = sent("/v2/identity/control/commit");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].find("body")->string(), commits[1].find("body")->string());
    EXPECT_EQ(chainLength(), 2u);
}

TEST_F(DeviceHandoff, ExpiresLocallyWithoutACommit) {
    const std::string approvalText = approved();
    const std::string operationId = operationOf(approvalText);
    // A process that stored the approval and stopped before journalling its
    // commit: the record holds the approval, the journal only the challenge.
    {
        auto held = b_->deviceHandoff().begin(ctx_);
        ASSERT_TRUE(held);
        const Value packet = *connectionObject(approvalText);
        ASSERT_TRUE(
            b_->deviceHandoff().prepareControl(held->operation.context(), held->lease, *packet.find("request")));
        ASSERT_TRUE(held->lease.update(held->operation.context(),
                                       "identity-handoff:" + double_->endpoint() + ":" + operationId,
                                       [&](std::optional<protocol::Object> r) -> Result<protocol::Object> {
                                           r->insert_or_assign("approval", packet);
                                           r->insert_or_assign("state", Value("awaiting-result"));
                                           return *r;
                                       }));
    }
    auto early = b_->deviceHandoff().Reconcile(ctx_, operationId);
    ASSERT_TRUE(early) << early.error().text();
    EXPECT_EQ(early->find("receipt")->find("state")->string(), "prepared");
    EXPECT_TRUE(early->find("needsReview")->asBool());

    shift_ = expiresOf(approvalText) - clientNow();
    auto expired = b_->deviceHandoff().Reconcile(ctx_, operationId);
    ASSERT_TRUE(expired) << expired.error().text();
    EXPECT_EQ(encode(*expired->find("receipt")), R"({"localOnly":true,"operationId":")" + operationId +
                                                     R"(","registered":false,"state":"expired","subjectId":")" +
                                                     subject_ + R"("})");
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "expired");
    shift_ = 0;
    EXPECT_EQ(codeOf(accept(approvalText)), "device_request_canceled");
    EXPECT_TRUE(sent("/v2/identity/control/commit").empty());
}

TEST_F(DeviceHandoff, ReconcileNeedsASubmittedHandoffAndAHandoffId) {
    auto offered = offer();
    ASSERT_TRUE(offered) << offered.error().text();
    EXPECT_EQ(codeOf(b_->deviceHandoff().Reconcile(ctx_, offered->find("operationId")->string())),
              "device_handoff_not_submitted");
    EXPECT_EQ(codeOf(b_->deviceHandoff().Reconcile(ctx_, "00000000-0000-0000-0000-000000000000")),
              "device_request_not_owned");
    EXPECT_EQ(codeOf(b_->deviceHandoff().Cancel(ctx_, "ffffffff-ffff-ffff-ffff-ffffffffffff")),
              "device_request_not_owned");
    EXPECT_EQ(codeOf(b_->deviceHandoff().Cancel(ctx_, *identityformat::RandomUUID())), "device_request_not_owned");
}

TEST_F(DeviceHandoff, CancelBeforeAndAfterTheCommit) {
    // Before any approval: only the record changes; a new offer follows.
    auto first = offer();
    ASSERT_TRUE(first) << first.error().text();
    const std::string firstId = first->find("operationId")->string();
    double_->control("/control/log/clear", "{}");
    auto canceled = b_->deviceHandoff().Cancel(ctx_, firstId);
    ASSERT_TRUE(canceled) << canceled.error().text();
    EXPECT_EQ(encode(*canceled->find("receipt")),
              R"({"localOnly":true,"operationId":")" + firstId + R"(","state":"canceled"})");
    EXPECT_EQ(handoffRecord(firstId).find("state")->string(), "canceled");
    EXPECT_TRUE(double_->log().array().empty());

    // A commit that never arrived: the service cancels it; accept is refused.
    const std::string approvalText = approved();
    const std::string operationId = operationOf(approvalText);
    EXPECT_NE(operationId, firstId);
    double_->fault("POST", "/v2/identity/control/commit", R"("drop":true,"times":1)");
    EXPECT_NE(codeOf(accept(approvalText)), "ok");
    auto withdrawn = b_->deviceHandoff().Cancel(ctx_, operationId);
    ASSERT_TRUE(withdrawn) << withdrawn.error().text();
    EXPECT_EQ(withdrawn->find("receipt")->find("state")->string(), "canceled");
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "canceled");
    EXPECT_EQ(sent("/v2/identity/control/cancel").size(), 1u);
    EXPECT_EQ(sent("/v2/identity/control/cancel")[0].find("body")->string(),
              sent("/v2/identity/control/commit")[0].find("body")->string());
    EXPECT_EQ(codeOf(accept(approvalText)), "device_request_canceled");
    EXPECT_EQ(chainLength(), 1u);
}

TEST_F(DeviceHandoff, CancelAfterACommittedCommitStaysCommitted) {
    const std::string approvalText = approved();
    const std::string operationId = operationOf(approvalText);
    double_->fault("POST", "/v2/identity/control/commit", R"("apply":true,"drop":true,"times":1)");
    EXPECT_NE(codeOf(accept(approvalText)), "ok");
    auto canceled = b_->deviceHandoff().Cancel(ctx_, operationId);
    ASSERT_TRUE(canceled) << canceled.error().text();
    EXPECT_EQ(canceled->find("receipt")->find("state")->string(), "committed");
    EXPECT_TRUE(canceled->find("activated")->asBool());
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "committed");

    // A cancel receipt in another state is refused.
    double_->control("/control/state", R"({"forcedReceipt":{"cancel":"requested"}})");
    EXPECT_EQ(codeOf(b_->deviceHandoff().Cancel(ctx_, operationId)), "device_cancel_receipt_invalid");
    double_->control("/control/state", R"({"forcedReceipt":null})");
}

TEST_F(DeviceHandoff, AnExpiredReceiptClosesTheHandoff) {
    const std::string approvalText = approved();
    const std::string operationId = operationOf(approvalText);
    double_->fault("POST", "/v2/identity/control/commit", R"("drop":true,"times":1)");
    EXPECT_NE(codeOf(accept(approvalText)), "ok");
    double_->control("/control/state", R"({"forcedReceipt":{"status":"expired"}})");
    auto settled = b_->deviceHandoff().Reconcile(ctx_, operationId);
    double_->control("/control/state", R"({"forcedReceipt":null})");
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(settled->find("receipt")->find("state")->string(), "expired");
    EXPECT_EQ(handoffRecord(operationId).find("state")->string(), "expired");
    EXPECT_EQ(journalOn(dirB_.path(), operationId).find("state")->string(), "expired");
}

TEST_F(DeviceHandoff, APendingViewAndTheIdentityItBelongsTo) {
    EXPECT_TRUE(b_->deviceHandoff().Pending(ctx_)->isNull());
    auto offered = offer();
    ASSERT_TRUE(offered) << offered.error().text();
    auto pending = b_->deviceHandoff().Pending(ctx_);
    ASSERT_TRUE(pending) << pending.error().code();
    EXPECT_EQ(pending->find("state")->string(), "offered");
    EXPECT_TRUE(pending->find("approval")->isNull());
    EXPECT_FALSE(pending->find("registered")->asBool());

    // Another identity's offer while this one is open.
    auto other = double_->control("/control/identity", "{}");
    EXPECT_EQ(codeOf(b_->deviceHandoff().OfferReviewed(ctx_, other.find("subjectId")->string(), scopeOf(b_))),
              "device_pending_request_exists");
    // A directory active for another identity.
    EXPECT_EQ(codeOf(a_->deviceHandoff().OfferReviewed(ctx_, other.find("subjectId")->string(), scopeOf(a_))),
              "device_identity_switch_required");
    // The controlling device cannot approve an offer for another identity.
    Value foreign = *offered;
    foreign.object().insert_or_assign("subjectId", *other.find("subjectId"));
    EXPECT_EQ(codeOf(approve(encode(foreign))), "device_controller_identity_mismatch");
    // A scope that moved since the person chose.
    ChoiceScope stale = scopeOf(b_);
    stale.Revision += 1;
    EXPECT_EQ(codeOf(b_->deviceHandoff().OfferReviewed(ctx_, subject_, stale)), "device_handoff_owner_changed");
    EXPECT_EQ(codeOf(b_->deviceHandoff().OfferReviewed(ctx_, subject_, std::nullopt)),
              "device_request_confirmation_required");

    // B becomes active for another identity: its pending view is refused.
    const std::string selection = R"({"version":1,"revision":1,"active":{"subjectId":")" +
                                  other.find("subjectId")->string() +
                                  R"(","deviceId":"d","installationId":"i"},"permission":{"enabled":false}})";
    test::writeFile(connectionRecordPath(dirB_.path(), "native-selection:" + double_->endpoint()), selection);
    EXPECT_EQ(codeOf(b_->deviceHandoff().Pending(ctx_)), "device_identity_switch_required");
}

TEST_F(DeviceHandoff, AnOfferForAnUnknownSubjectCreatesNothing) {
    auto unknown = double_->control("/control/identity", "{}");
    EXPECT_NE(codeOf(b_->deviceHandoff().OfferReviewed(ctx_, unknown.find("subjectId")->string(), scopeOf(b_))), "ok");
    EXPECT_EQ(filesIn(joinPath(joinPath(dirB_.path(), "native-v2"), "keys")), 0u);
    EXPECT_TRUE(b_->deviceHandoff().Pending(ctx_)->isNull());
}

TEST_F(DeviceHandoff, TwoProcessesOfferingAtOnceOpenOneHandoff) {
    c_ = runtimeOn(dirB_.path());
    Result<Value> results[2] = {fail("unset", 500), fail("unset", 500)};
    std::thread first([&] { results[0] = offer(); });
    std::thread second([&] { results[1] = c_->deviceHandoff().OfferReviewed(ctx_, subject_, scopeOf(c_)); });
    first.join();
    second.join();
    int made = 0;
    for (auto& r : results) {
        if (r) {
            ++made;
        } else {
            EXPECT_EQ(r.error().code(), "device_pending_request_exists");
        }
    }
    EXPECT_GE(made, 1);
    if (made == 2) {
        EXPECT_EQ(encode(*results[0]), encode(*results[1]));
    }
    EXPECT_EQ(filesIn(joinPath(joinPath(dirB_.path(), "native-v2"), "keys")), 1u);
}

// A controlling directory of an identity whose chain holds a genesis device
// with "*" and a second device that may manage but holds only "binding".
class DeviceHandoffSigners : public DeviceHandoff {
protected:
    void SetUp() override {
        DeviceHandoff::SetUp();
        if (IsSkipped()) return;
        auto genesis = double_->control("/control/identity", "{}");
        auto second = double_->control("/control/identity", "{}");
        seeded_ = genesis.find("subjectId")->string();
        const Value proof = *genesis.find("genesisProof");
        genesisDevice_ = *identityformat::RandomUUID();
        limitedDevice_ = *identityformat::RandomUUID();
        const Value chain(protocol::Object{
            {"subjectId", seeded_},
            {"genesisProof", proof},
            {"privateKeyPem", *genesis.find("privateKeyPem")},
            {"deviceId", genesisDevice_},
            {"served", true},
            {"devices", Value(protocol::Array{Value(
                            protocol::Object{{"deviceId", limitedDevice_},
                                             {"privateKeyPem", *second.find("privateKeyPem")},
                                             {"scopes", Value(protocol::Array{"manage-identity", "binding"})}})})},
        });
        double_->control("/control/chain", encode(chain));
        const std::string limitedPem = second.find("genesisProof")->find("publicKeyPem")->string();
        select(dirC_.path(), proof, limitedDevice_, limitedPem, false);
        test::writeFile(joinPath(joinPath(joinPath(dirC_.path(), "native-v2"), "keys"), limitedDevice_ + ".pem"),
                        second.find("privateKeyPem")->string());
        select(dirG_.path(), proof, genesisDevice_, proof.find("publicKeyPem")->string(), true);
        test::writeFile(joinPath(dirG_.path(), "nimbra-id-private-key.pem"), genesis.find("privateKeyPem")->string());
    }
    void select(const std::string& dir, const Value& proof, const std::string& device, const std::string& pem,
                bool genesis) {
        test::writeFile(joinPath(dir, "nimbra-id.json"),
                        encode(Value(protocol::Object{{"id", seeded_}, {"genesisProof", proof}})));
        protocol::Object record{{"deviceId", device}, {"publicKeyPem", pem}, {"nativeDeviceKey", device}};
        if (genesis) record.insert_or_assign("nativeGenesis", Value(true));
        test::writeFile(connectionRecordPath(dir, "device:" + seeded_ + ":" + device), encode(Value(record)));
        const Value selection(protocol::Object{
            {"version", 1},
            {"revision", 1},
            {"active", Value(protocol::Object{{"subjectId", seeded_},
                                              {"deviceId", device},
                                              {"installationId", *identityformat::RandomUUID()},
                                              {"genesisProof", proof}})},
            {"permission", Value(protocol::Object{{"enabled", false}})},
        });
        test::writeFile(connectionRecordPath(dir, "native-selection:" + double_->endpoint()), encode(selection));
    }

    test::TempDir dirG_;
    std::string seeded_, genesisDevice_, limitedDevice_;
};

TEST_F(DeviceHandoffSigners, ADeviceGrantsNoScopeItDoesNotHold) {
    auto offered = b_->deviceHandoff().OfferReviewed(ctx_, seeded_, scopeOf(b_));
    ASSERT_TRUE(offered) << offered.error().text();
    const std::string offerText = encode(*offered);

    c_ = runtimeOn(dirC_.path());
    EXPECT_EQ(codeOf(c_->deviceHandoff().ApproveReviewed(ctx_, offerText, scopeOf(c_))), "device_scopes_expanded");
    EXPECT_TRUE(sent("/v2/identity/control/challenges").empty());

    // The genesis device holds "*": it may grant every scope asked for.
    auto g = runtimeOn(dirG_.path());
    auto approval = g->deviceHandoff().ApproveReviewed(ctx_, offerText, scopeOf(g));
    g->Close();
    ASSERT_TRUE(approval) << approval.error().text();
    auto accepted = accept(encode(*approval));
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_TRUE(accepted->find("activated")->asBool());
}

TEST(DeviceHandoffPackets, ScopeLists) {
    auto list = [](std::initializer_list<const char*> names) {
        protocol::Array out;
        for (const char* n : names) out.emplace_back(n);
        return Value(std::move(out));
    };
    protocol::Array many;
    for (int i = 0; i < 65; ++i) many.emplace_back("binding");
    const std::pair<Value, bool> cases[] = {
        {list({}), false},
        {Value(many), false},
        {list({"history"}), false},
        {list({"binding", "binding"}), false},
        {list({"binding", "root"}), false},
        {list({"binding", "*"}), false},
        {Value(protocol::Array{Value("binding"), Value(1)}), false},
        {list({"manage-identity", "binding"}), true},
        {list({"binding"}), true},
    };
    for (const auto& [scopes, ok] : cases) EXPECT_EQ(handoffScopes(scopes).has_value(), ok) << encode(scopes);
}

}  // namespace
}  // namespace nimbra::native
