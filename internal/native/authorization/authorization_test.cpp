// Signed consent: the input, the field list and the policy on their own; then
// the reviewed flow against the service double (the journal before the send,
// a lost answer settled by the receipt, a stale intent never resent) and the
// tool with the person answering the question.
#include <gtest/gtest.h>

#include <atomic>

#include "identityformat/sign.h"
#include "native/authorization/authorization.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

const std::string kRequest = "3f0c8a52-7d1e-4b6a-9c2f-0a1b2c3d4e5f";
constexpr int64_t kNow = 1'800'000'000;

Value parsed(std::string_view text) { return *protocol::Parse(text); }

std::string fields(std::string_view payload) {
    auto listed = nativeAuthorizationFields(payload);
    if (!listed) return "error " + std::string(listed.error().code());
    std::string out;
    for (const auto& name : *listed) out += (out.empty() ? "" : ",") + name;
    return out;
}

TEST(AuthorizationInput, ListsTopLevelNamesOnceAndRefusesWhatIsNotOneObject) {
    EXPECT_EQ(fields(R"( {"b":1,"a":{"token":[1,{"x":2}]},"b":3} )"), "b,a");
    EXPECT_EQ(fields("{}"), "");
    EXPECT_EQ(fields("[]"), "error invalid_consent");
    EXPECT_EQ(fields(R"({"a":1} {"b":2})"), "error invalid_consent");
    EXPECT_EQ(fields(R"("text")"), "error invalid_consent");
    // A malformed value is the reader's own failure, without a code.
    auto broken = nativeAuthorizationFields(R"({"a":tru})");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), "internal_error");
}

TEST(AuthorizationInput, NormalisesWithDefaultsAndStoresTheMembersInTheirOrder) {
    auto normalised = nativeAuthorizationNormalize(parsed(
        R"({"expiresAt":1900000000.0,"payloadJson":"{\"a\":\"\u2028\"}","objectId":"o","action":"hub.publish","requestId":")" +
        kRequest + R"("})"));
    ASSERT_TRUE(normalised) << normalised.error().text();
    EXPECT_EQ(*nativeAuthorizationInputJSON(*normalised),
              R"({"requestId":")" + kRequest +
                  "\",\"action\":\"hub.publish\",\"objectId\":\"o\",\"payloadJson\":\"{\\\"a\\\":\\\"\u2028\\\"}\","
                  "\"visibility\":\"Private\",\"viewers\":[],\"expiresAt\":1900000000}");
    for (const std::string& bad : std::vector<std::string>{
             R"({"requestId":"x","action":"hub.publish","objectId":"o","payloadJson":"{}"})",
             R"({"requestId":")" + kRequest + R"(","action":"hub.delete","objectId":"o","payloadJson":"{}"})",
             R"({"requestId":")" + kRequest + R"(","action":"hub.publish","objectId":"o","payloadJson":"{}","x":1})",
             R"({"requestId":")" + kRequest + R"(","action":"hub.publish","objectId":"o","payloadJson":"{}","expiresAt":0})",
             R"({"requestId":")" + kRequest + R"(","action":"hub.publish","objectId":"","payloadJson":"{}"})",
         }) {
        auto refused = nativeAuthorizationNormalize(parsed(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code(), "native_authorization_input_invalid");
    }
}

TEST(AuthorizationInput, ThePolicyDeniesWhatTheTableNames) {
    auto intent = [] {
        nativeAuthorizationIntent out;
        out.recipient = "https://service.test";
        out.visibility = "Private";
        out.purpose = "operational";
        out.fields = {"title"};
        out.issuedAt = kNow;
        out.expiresAt = kNow + kConsentDefaultLife;
        return out;
    };
    using change = std::function<void(nativeAuthorizationIntent&)>;
    for (const auto& [what, edit, allowed] : std::vector<std::tuple<std::string, change, bool>>{
             {"private", [](auto&) {}, true},
             {"local", [](auto& i) { i.visibility = "Local"; }, false},
             {"issued ahead", [](auto& i) { i.issuedAt = kNow + 1; }, false},
             {"issued 300 s ago", [](auto& i) { i.issuedAt = kNow - 300; i.expiresAt = kNow + 60; }, true},
             {"issued 301 s ago", [](auto& i) { i.issuedAt = kNow - 301; }, false},
             {"expired", [](auto& i) { i.expiresAt = kNow; }, false},
             {"30 days", [](auto& i) { i.expiresAt = kNow + 2'592'000; }, true},
             {"longer", [](auto& i) { i.expiresAt = kNow + 2'592'001; }, false},
             {"hub without viewer", [](auto& i) { i.visibility = "Hub-scoped"; }, false},
             {"hub with viewer", [](auto& i) { i.visibility = "Hub-scoped"; i.viewers = {"v"}; }, true},
             {"public operational", [](auto& i) { i.visibility = "Public"; }, false},
             {"public profile", [](auto& i) { i.visibility = "Public"; i.purpose = "public-profile"; }, true},
             {"token", [](auto& i) { i.fields = {"title", "token"}; }, false},
             {"cookie", [](auto& i) { i.fields = {"cookie"}; }, false},
             {"Token", [](auto& i) { i.fields = {"Token"}; }, true},
             {"repeated field", [](auto& i) { i.fields = {"a", "a"}; }, false},
             {"repeated viewer", [](auto& i) { i.viewers = {"v", "v"}; }, false},
         }) {
        auto candidate = intent();
        edit(candidate);
        auto checked = nativeAuthorizationPolicy(kNow, candidate);
        EXPECT_EQ(checked.has_value(), allowed) << what;
        if (!checked) {
            EXPECT_EQ(checked.error().code(), "consent_policy_denied") << what;
        }
    }
}

class Authorization : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        seeded_ = double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config.endpoint);
        auto offset = offset_;
        runtime_ = *NewRuntime(*store_, config,
                               ConnectionOptions{.HTTPClient = double_->client(), .Now = [offset] {
                                                     return std::chrono::system_clock::now() +
                                                            std::chrono::seconds(offset->load());
                                                 }});
    }
    void TearDown() override {
        if (server_) server_->Close();
        if (runtime_) runtime_->Close();
    }

    std::string input(std::string_view payload, std::string_view more = "") {
        std::string quoted;
        protocol::appendQuoted(quoted, payload);
        return R"({"requestId":")" + kRequest + R"(","action":"profile.publish","objectId":"profile-1","payloadJson":)" +
               quoted + std::string(more) + "}";
    }
    ChoiceScope scope() { return *choiceScope(ctx_, *store_); }
    std::string code(const Result<Value>& answer) {
        return answer ? *protocol::Encode(*answer) : "error " + std::string(answer.error().code());
    }
    std::optional<Value> record() {
        Value out;
        const std::string key = "native-authorization:" + double_->endpoint() + ":" + kRequest;
        if (!*readJSON(connectionRecordPath(dir_.path(), key), out)) return std::nullopt;
        return out;
    }
    std::vector<Value> sent(std::string_view path) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry);
        return out;
    }
    std::string active(std::string_view payload) {
        std::string quoted;
        protocol::appendQuoted(quoted, payload);
        return R"({"consentId":")" + kRequest + R"(","payloadJson":)" + quoted + R"(,"requestId":")" + kRequest +
               R"(","state":"active"})";
    }

    test::TempDir dir_;
    test::SeededIdentity seeded_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
    std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
    Context ctx_ = Context::background();
};

TEST_F(Authorization, SignsJournalsAndSubmitsOnceThenSettlesARepeatByTheReceipt) {
    const std::string payload = R"({"title":"Hi","body":{"token":"nested is fine"},"title":"Again"})";
    auto first = runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), scope());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*protocol::Encode(*first), active(payload));

    const auto submitted = sent("/v1/consents");
    ASSERT_EQ(submitted.size(), 1u);
    const Value body = parsed(submitted[0].find("body")->string());
    const std::string jws = *body.findString("signedIntent");
    const auto dot = jws.find('.');
    const Value header = parsed(*identityformat::DecodeBase64URL(jws.substr(0, dot)));
    EXPECT_EQ(header, parsed(R"({"alg":"Ed25519","typ":"nimbra-consent+jws"})"));
    const Value intent = parsed(*identityformat::DecodeBase64URL(jws.substr(dot + 1, jws.rfind('.') - dot - 1)));
    EXPECT_EQ(*intent.find("fields"), parsed(R"(["title","body"])"));
    EXPECT_EQ(intent.find("purpose")->string(), "operational");
    EXPECT_EQ(intent.find("subjectId")->string(), seeded_.subject);
    EXPECT_EQ(intent.find("payloadHash")->string(), identityformat::Digest(payload));
    EXPECT_EQ(std::stoll(intent.find("expiresAt")->number().text) - std::stoll(intent.find("issuedAt")->number().text),
              kConsentDefaultLife);

    auto saved = record();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->find("state")->string(), "active");
    EXPECT_EQ(*saved->find("prepared")->findString("signedIntent"), jws);

    // The same request again, without a person's choice: the receipt only.
    double_->control("/control/log/clear", "{}");
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), std::nullopt)), active(payload));
    EXPECT_EQ(sent("/v2/consents/receipt").size(), 1u);
    EXPECT_TRUE(sent("/v1/consents").empty());
    // Another input under the same request id signs nothing.
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(R"({"title":"Other"})")), scope())),
              "error native_authorization_request_changed");
    EXPECT_TRUE(sent("/v1/consents").empty());
}

TEST_F(Authorization, ALostAnswerIsSettledByTheReceiptWithoutSendingAgain) {
    const std::string payload = R"({"title":"Hi"})";
    double_->fault("POST", "/v1/consents", R"("apply":true,"drop":true,"times":1)");
    auto lost = runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), scope());
    ASSERT_FALSE(lost);
    EXPECT_EQ(record()->find("state")->string(), "result-unknown");
    EXPECT_TRUE(*runtime_->AuthorizationExists(ctx_, parsed(input(payload))));
    EXPECT_FALSE(*runtime_->AuthorizationExists(ctx_, parsed(input(payload, R"(,"visibility":"Public")"))));

    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), std::nullopt)), active(payload));
    EXPECT_EQ(sent("/v1/consents").size(), 1u);
    EXPECT_EQ(record()->find("state")->string(), "active");
}

TEST_F(Authorization, AnIntentThatNeverArrivedIsResentOnlyWhileFresh) {
    const std::string payload = R"({"title":"Hi"})";
    double_->fault("POST", "/v1/consents", R"("status":503,"json":{"error":"busy"},"times":2)");
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), scope())), "error busy");
    const std::string signedIntent = *record()->find("prepared")->findString("signedIntent");
    // Within 300 seconds the very same JWS goes out again.
    *offset_ = 120;
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), std::nullopt)), "error busy");
    const auto submitted = sent("/v1/consents");
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].find("body")->string(), submitted[1].find("body")->string());

    *offset_ = 301;
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(payload)), std::nullopt)),
              "error consent_reauthorization_required");
    EXPECT_EQ(sent("/v1/consents").size(), 2u);
    auto saved = record();
    EXPECT_EQ(saved->find("state")->string(), "result-unknown");
    EXPECT_EQ(*saved->find("prepared")->findString("signedIntent"), signedIntent);
}

TEST_F(Authorization, RefusalsBeforeAnythingIsSignedOrWritten) {
    for (const auto& [args, expected] : std::vector<std::pair<std::string, std::string>>{
             {input(R"({"title":"x","token":"t"})"), "error consent_policy_denied"},
             {input("{}"), "error invalid_consent"},
             {input(R"({"a_b":1})"), "error invalid_consent"},
             {input("[1]"), "error invalid_consent"},
             {input(R"({"title":"x"})", R"(,"visibility":"Local")"), "error consent_policy_denied"},
             {input(R"({"title":"x"})", R"(,"visibility":"Hub-scoped")"), "error consent_policy_denied"},
         }) {
        EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(args), scope())), expected) << args;
        EXPECT_FALSE(record()) << args;
    }
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(input(R"({"title":"x"})")), std::nullopt)),
              "error native_authorization_choice_required");
    EXPECT_FALSE(record());

    // Materials of a context grant need work content allowed by the privacy
    // level, which stays local-only here.
    std::string grant = input(R"({"materials":[{"text":"notes"}]})");
    grant.replace(grant.find("profile.publish"), 15, "context.grant");
    EXPECT_EQ(code(runtime_->AuthorizeReviewed(ctx_, parsed(grant), scope())), "error local_upload_type_not_allowed");
    EXPECT_FALSE(record());
    EXPECT_TRUE(sent("/v1/consents").empty());
}

TEST_F(Authorization, TheToolAsksOnceAndARepeatReconcilesWithoutAsking) {
    server_ = std::move(*NewRuntimeToolServer(*store_, runtime_, {}));
    int asked = 0;
    native::testing::TestClient client(server_->server(), "2025-06-18", R"({"elicitation":{"form":{}}})");
    client.onRequest([&](const std::string& method, const Value&) {
        EXPECT_EQ(method, "elicitation/create");
        ++asked;
        return Value(Object{{"result", Value(Object{{"action", "accept"}, {"content", Value(Object{{"confirm", true}})}})}});
    });
    const std::string payload = R"({"title":"Hi"})";
    std::string args = input("[]");
    EXPECT_EQ(*protocol::Encode(*client.call("nimbra_native_authorize", args.c_str()).find("structuredContent")),
              R"({"error":"native_server_proof_invalid"})");
    EXPECT_EQ(asked, 0);

    args = input(payload);
    double_->fault("POST", "/v1/consents", R"("apply":true,"drop":true,"times":1)");
    Value first = client.call("nimbra_native_authorize", args.c_str());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(first.find("isError") && first.find("isError")->asBool()) << *protocol::Encode(first);
    Value again = client.call("nimbra_native_authorize", args.c_str());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(*protocol::Encode(*again.find("structuredContent")), active(payload));

    // A settled request whose receipt read fails reports it for reconciling.
    double_->fault("POST", "/v2/consents/receipt", R"("status":503,"json":{"error":"busy"},"times":1)");
    Value failed = client.call("nimbra_native_authorize", args.c_str());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(*protocol::Encode(*failed.find("structuredContent")),
              R"({"error":"busy","reconcileOriginal":true,"requestId":")" + kRequest + R"("})");
}

}  // namespace
}  // namespace nimbra::native
