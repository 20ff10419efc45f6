// Linking the official account through the website, over real TLS against the
// service double reached under the official host name: the tool begins one
// login, the review page sends the browser to the website and waits for the
// approval, then the claim links the account.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

constexpr std::string_view kWebsite = "https://www.nimbra.example";
constexpr std::string_view kBegin = "/v1/identity/native-begin";

class AccountLogin : public test::ServiceDoubleSuite {
protected:
    static void SetUpTestSuite() {
        startDouble(test::ServiceDoubleOptions{.host = std::string(kOfficialServiceHost), .standardPort = true});
    }

    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        ASSERT_EQ(double_->endpoint(), "https://" + std::string(kOfficialServiceHost));
        directory_ = dir_.path();
        identity_ = double_->seed(directory_, test::SeedOptions{.served = true});
        ASSERT_TRUE(open(double_->endpoint()));
    }
    void TearDown() override { close(); }

    // A runtime and tool server on endpoint; false when the endpoint is refused.
    bool open(const std::string& endpoint) {
        close();
        Configuration config;
        config.version = 2;
        config.endpoint = endpoint;
        config.website = std::string(kWebsite);
        config.dataDirectory = directory_;
        config.trustedKeys = double_->pins();
        auto store = *NewStore(directory_, endpoint);
        auto runtime =
            NewRuntime(store, config, ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                                            auto frozen = frozen_.load();
                                                            return frozen ? std::chrono::system_clock::time_point(
                                                                                std::chrono::seconds(frozen))
                                                                          : std::chrono::system_clock::now();
                                                        }});
        if (!runtime) return false;
        runtime_ = *runtime;
        auto server = NewRuntimeToolServer(store, runtime_, {});
        if (!server) return false;
        server_ = std::move(*server);
        client_ = std::make_unique<native::testing::TestClient>(server_->server());
        return true;
    }
    void close() {
        client_.reset();
        if (server_) server_->Close();
        server_.reset();
        if (runtime_) runtime_->Close();
        runtime_.reset();
    }

    // The tool's structured answer, and whether it was an error.
    std::pair<Value, bool> connect() {
        Value result = client_->call("nimbra_native_account_connect", "{}");
        const Value* error = result.find("isError");
        return {*result.find("structuredContent"), error != nullptr && error->isBool() && error->asBool()};
    }
    Value status() { return *client_->call("nimbra_native_status", "{}").find("structuredContent"); }

    // Waits (at most 30 s) until the login's progress leaves the given states.
    Value progressAfter(std::initializer_list<std::string_view> states) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        Value progress;
        while (std::chrono::steady_clock::now() < deadline) {
            const Value s = status();
            const Value* operation = s.find("connectionOperation");
            if (operation == nullptr) return Value();
            progress = *operation;
            const std::string state = *progress.findString("state");
            if (std::find(states.begin(), states.end(), state) == states.end()) return progress;
            std::this_thread::sleep_for(200ms);
        }
        return progress;
    }

    std::vector<Value> sent(std::string_view path) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry);
        return out;
    }
    static bool hasHeader(const Value& entry, std::string_view name) {
        for (const Value& header : entry.find("headers")->array())
            if (header.array()[0].string() == name) return true;
        return false;
    }
    static Value body(const Value& entry) { return *protocol::Parse(entry.find("body")->string()); }

    test::TempDir dir_;
    std::string directory_;  // the data directory: dir_ or one below it
    test::SeededIdentity identity_;
    std::atomic<int64_t> frozen_{0};  // Unix seconds of a frozen client clock, 0 for the wall clock
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
};

TEST_F(AccountLogin, ApprovalAfterPollingLinksTheAccount) {
    auto [review, failed] = connect();
    ASSERT_FALSE(failed) << *protocol::Encode(review);
    EXPECT_EQ(*review.findString("state"), "user-choice-needs-browser");
    EXPECT_EQ(*review.findString("reason"), "official-account-login");
    EXPECT_EQ(*review.findString("message"), "打开页面登录澄屿账户并确认关联。");
    EXPECT_EQ(*review.findString("operation"), "nimbra_native_account_connect");
    const Value& preview = *review.find("preview");
    EXPECT_EQ(*preview.findString("nimbraId"), identity_.subject);
    const std::string loginId = *preview.findString("loginId");

    // The begin carried no credential and only the digest of the secret.
    auto begins = sent(kBegin);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_FALSE(hasHeader(begins[0], "Authorization"));
    const Value begun = body(begins[0]);
    EXPECT_EQ(*begun.findString("subjectId"), identity_.subject);
    const std::string proof = *begun.findString("proof");

    // The page sends the browser on to the website's login.
    const std::string url = *review.findString("url");
    const std::string rest = url.substr(std::string("http://").size());
    const std::string address = rest.substr(0, rest.find('/'));
    httplib::Client page("127.0.0.1", std::stoi(address.substr(address.find(':') + 1)));
    auto shown = page.Get(rest.substr(rest.find('/')));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 303);
    EXPECT_TRUE(shown->has_header("Set-Cookie"));
    const std::string location = shown->get_header_value("Location");
    EXPECT_TRUE(location.starts_with(std::string(kWebsite) + "/oauth/authorize?")) << location;

    // A repeat while the login is under way answers its progress; no second login.
    auto [again, againFailed] = connect();
    ASSERT_FALSE(againFailed);
    EXPECT_EQ(*again.findString("state"), "awaiting-account");
    EXPECT_EQ(*again.findString("identity"), identity_.subject);
    // The same page, with a fresh token in place of the one its first load spent.
    const std::string fresh = *again.findString("url");
    EXPECT_TRUE(fresh.starts_with(url.substr(0, url.find('?')) + "?token=")) << fresh;
    EXPECT_NE(fresh, url);
    EXPECT_EQ(sent(kBegin).size(), 1u);

    // The page polls; a failing status is retried; then the person approves.
    double_->fault("POST", "/v1/identity/native-status", R"("status":503,"json":{"error":"busy"},"times":1)");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sent("/v1/identity/native-status").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(sent("/v1/identity/native-status").size(), 2u);
    double_->control("/control/account-login", R"({"state":"native-approved"})");

    const Value done = progressAfter({"awaiting-account", "processing"});
    ASSERT_EQ(*done.findString("state"), "finished") << *protocol::Encode(done);
    const Value& result = *done.find("result");
    EXPECT_EQ(*result.findString("state"), "linked") << *protocol::Encode(result);

    // The status and claim carried the secret the begin's proof names; only the claim a credential.
    auto statuses = sent("/v1/identity/native-status");
    auto claims = sent("/v1/identity/native-claim");
    ASSERT_EQ(claims.size(), 1u);
    const std::string secret = *body(claims[0]).findString("secret");
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(identityformat::Digest(secret), proof);
    EXPECT_TRUE(hasHeader(claims[0], "Authorization"));
    for (const Value& s : statuses) {
        EXPECT_FALSE(hasHeader(s, "Authorization"));
        EXPECT_EQ(*body(s).findString("secret"), secret);
    }
    EXPECT_EQ(sent("/v1/identity/confirm").size(), 1u);
    // The secret is in no result, page or record.
    EXPECT_EQ(location.find(secret), std::string::npos);
    EXPECT_EQ(shown->body.find(secret), std::string::npos);
    EXPECT_EQ(protocol::Encode(review)->find(secret), std::string::npos);
    EXPECT_EQ(protocol::Encode(done)->find(secret), std::string::npos);
    Value record;
    const std::string key =
        "native-account-link:" + double_->endpoint() + ":" + identity_.subject + ":" + loginId + ":link";
    ASSERT_TRUE(*readJSON(connectionRecordPath(directory_, key), record));
    EXPECT_EQ(*record.findString("state"), "linked");
    EXPECT_EQ(protocol::Encode(record)->find(secret), std::string::npos);

    // Linked now: the tool answers the status, and begins nothing.
    auto [linked, linkedFailed] = connect();
    ASSERT_FALSE(linkedFailed) << *protocol::Encode(linked);
    EXPECT_EQ(*protocol::Encode(*linked.find("officialAccount")), R"({"state":"linked"})");
    EXPECT_EQ(sent(kBegin).size(), 1u);
}

TEST_F(AccountLogin, AlreadyLinkedLinksNothingLocally) {
    double_->control("/control/account-login", R"({"alreadyLinked":true})");
    auto [review, failed] = connect();
    ASSERT_FALSE(failed) << *protocol::Encode(review);
    double_->control("/control/account-login", R"({"state":"native-approved"})");
    const Value done = progressAfter({"awaiting-account", "processing"});
    ASSERT_EQ(*done.findString("state"), "finished") << *protocol::Encode(done);
    EXPECT_EQ(*protocol::Encode(*done.find("result")),
              R"({"state":"linked","subjectId":")" + identity_.subject + R"("})");
    EXPECT_TRUE(sent("/v1/identity/confirm").empty());
    EXPECT_TRUE(sent("/v1/identity/status").empty());
}

TEST_F(AccountLogin, ALostConfirmAnswerIsSettledWithoutANewSignature) {
    struct Case {
        const char* name;
        const char* fault;  // on the first confirm
        bool resent;        // whether the saved request went out again
    };
    const Case cases[] = {
        {"linked, answer lost", R"("apply":true,"drop":true,"times":1)", false},
        {"never arrived", R"("drop":true,"times":1)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double_->reset();
        // A directory of its own for each case.
        directory_ = dir_.path() + "/" + std::to_string(&c - cases);
        std::filesystem::create_directory(directory_);
        identity_ = double_->seed(directory_, test::SeedOptions{.served = true});
        ASSERT_TRUE(open(double_->endpoint()));
        double_->fault("POST", "/v1/identity/confirm", c.fault);
        auto [review, failed] = connect();
        ASSERT_FALSE(failed) << *protocol::Encode(review);
        const std::string loginId = *review.find("preview")->findString("loginId");
        double_->control("/control/account-login", R"({"state":"native-approved"})");
        const Value done = progressAfter({"awaiting-account", "processing"});
        ASSERT_EQ(*done.findString("state"), "finished") << *protocol::Encode(done);
        const Value& result = *done.find("result");
        EXPECT_EQ(*result.findString("state"), "linked") << *protocol::Encode(result);
        EXPECT_EQ(result.find("remoteResent")->asBool(), c.resent);
        auto confirms = sent("/v1/identity/confirm");
        ASSERT_EQ(confirms.size(), c.resent ? 2u : 1u);
        // Only ever the one signed text.
        if (c.resent) {
            EXPECT_EQ(confirms[0].find("body")->string(), confirms[1].find("body")->string());
        }
        Value record;
        const std::string key =
            "native-account-link:" + double_->endpoint() + ":" + identity_.subject + ":" + loginId + ":link";
        ASSERT_TRUE(*readJSON(connectionRecordPath(directory_, key), record));
        EXPECT_EQ(*record.findString("state"), "linked");
        close();
    }
}

TEST_F(AccountLogin, ALoginEndedOnTheWebsiteFailsThePage) {
    auto [review, failed] = connect();
    ASSERT_FALSE(failed) << *protocol::Encode(review);
    double_->control("/control/account-login", R"({"state":"failed"})");
    const Value done = progressAfter({"awaiting-account", "processing"});
    EXPECT_EQ(*done.findString("state"), "failed");
    EXPECT_EQ(*done.findString("error"), "native_account_login_required");
    EXPECT_TRUE(sent("/v1/identity/native-claim").empty());
    // Within its lifetime the login is the scope's one login: asking again
    // reuses it (and its ended page) instead of beginning another.
    auto [again, againFailed] = connect();
    EXPECT_TRUE(againFailed);
    EXPECT_EQ(*protocol::Encode(again), R"({"error":"native_account_login_required"})");
    EXPECT_EQ(sent(kBegin).size(), 1u);
}

TEST_F(AccountLogin, BeginAnswersAreCheckedMemberByMember) {
    // The client's clock stands still during each case, so the expiry bounds
    // are exact; every case freezes it anew, close to the double's clock.
    auto wall = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::string authorize = std::string(kWebsite) + "/oauth/authorize?";
    const std::string redirect = "redirect_uri=https%3A%2F%2F" + std::string(kOfficialServiceHost) +
                                 "%2Fv1%2Fidentity%2Fcallback%2Fnimbra&client_id=nimbra-native-client";
    const std::string rest = "&response_type=code&code_challenge_method=S256&state=s&nonce=n";
    auto fixed = [](std::string members) { return [members](int64_t) { return members; }; };
    auto expiry = [](int64_t ahead) {
        return [ahead](int64_t at) { return R"("mutate":{"expiresAt":)" + std::to_string(at + ahead) + "}"; };
    };
    auto urlCase = [&](std::string url) { return fixed(R"("mutate":{"authorizationUrl":")" + url + R"("})"); };
    struct Case {
        std::string name;
        std::function<std::string(int64_t)> fault;  // members of the fault on the begin answer at now
        bool accepted = false;
    };
    const std::vector<Case> cases = {
        {"expiry at now + 330", expiry(330), true},
        {"expiry at now + 331", expiry(331)},
        {"expiry at now", expiry(0)},
        {"expiry as text", [](int64_t at) { return R"("mutate":{"expiresAt":")" + std::to_string(at + 100) + "\"}"; }},
        {"a further member", fixed(R"("mutate":{"refreshToken":"x"})")},
        {"a missing member", fixed(R"("remove":["pkce"])")},
        {"a binding id", fixed(R"("mutate":{"bindingId":"b"})")},
        {"authority claimed", fixed(R"("mutate":{"nimbraAuthorization":true})")},
        {"lifetime 299", fixed(R"("mutate":{"loginLifetimeSeconds":299})")},
        {"lifetime as text", fixed(R"("mutate":{"loginLifetimeSeconds":"300"})")},
        {"another identity", fixed(R"("mutate":{"subjectId":"XQID10ABCDEFGHJKMNPQRSTVWXYZ0123"})")},
        {"another endpoint", fixed(R"("mutate":{"endpoint":"https://other.example"})")},
        {"login id not a UUID", fixed(R"("mutate":{"loginId":"login-1"})")},
        {"redirect with a trailing slash",
         fixed(R"("mutate":{"redirectUri":"https://)" + std::string(kOfficialServiceHost) +
               R"(/v1/identity/callback/nimbra/"})")},
        {"the plain address", urlCase(authorize + redirect + rest), true},
        {"http address", urlCase("http://www.nimbra.example/oauth/authorize?" + redirect + rest)},
        {"fragment", urlCase(authorize + redirect + rest + "#top")},
        {"user information", urlCase("https://user@www.nimbra.example/oauth/authorize?" + redirect + rest)},
        {"another host than the issuer", urlCase("https://login.nimbra.example/oauth/authorize?" + redirect + rest)},
        {"another port than the issuer", urlCase("https://www.nimbra.example:8443/oauth/authorize?" + redirect + rest)},
        {"no state", urlCase(authorize + redirect + "&response_type=code&code_challenge_method=S256&nonce=n")},
        {"empty nonce",
         urlCase(authorize + redirect + "&response_type=code&code_challenge_method=S256&state=s&nonce=")},
        {"plain challenge",
         urlCase(authorize + redirect + "&response_type=code&code_challenge_method=plain&state=s&nonce=n")},
        {"token response",
         urlCase(authorize + redirect + "&response_type=token&code_challenge_method=S256&state=s&nonce=n")},
        {"another client first", urlCase(authorize + "client_id=evil&" + redirect + rest)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double_->control("/control/faults/clear", "{}");
        // Ahead, so that no envelope the double signs meanwhile is from the
        // client's future: a sanitized build on a busy machine may take
        // seconds per case.
        frozen_ = wall() + 20;
        double_->fault("POST", kBegin, c.fault(frozen_) + R"(,"times":1)");
        // A fresh tool server each time: no pending login or page to reuse.
        ASSERT_TRUE(open(double_->endpoint()));
        auto [answer, failed] = connect();
        if (c.accepted) {
            ASSERT_FALSE(failed) << *protocol::Encode(answer);
            EXPECT_EQ(*answer.findString("state"), "user-choice-needs-browser");
        } else {
            EXPECT_TRUE(failed);
            EXPECT_EQ(*protocol::Encode(answer), R"({"error":"native_account_link_login_mismatch"})");
        }
    }
}

TEST_F(AccountLogin, OnlyTheOfficialEndpoint) {
    int tried = 0;
    for (const std::string& endpoint :
         {"https://" + std::string(kOfficialServiceHost) + ":8443",
          "https://" + std::string(kOfficialServiceHost) + "/v1", "http://" + std::string(kOfficialServiceHost)}) {
        if (!open(endpoint)) continue;  // a configuration the runtime refuses never gets this far
        ++tried;
        auto [answer, failed] = connect();
        EXPECT_TRUE(failed) << endpoint;
        EXPECT_EQ(*protocol::Encode(answer), R"({"error":"native_account_link_official_service_required"})");
    }
    EXPECT_GE(tried, 1);
    EXPECT_TRUE(sent(kBegin).empty());
}

TEST_F(AccountLogin, TheAccountStateStopsOnARepeatedCursor) {
    auto account = [&] {
        auto s = runtime_->Status(Context::background(), RuntimeStatusOptions{.RestoreSelected = true});
        EXPECT_TRUE(s) << s.error().code();
        return s ? *protocol::Encode(*s->find("officialAccount")) : std::string();
    };
    EXPECT_EQ(account(), R"({"state":"unlinked"})");

    const std::string cursor = "0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01";
    double_->control("/control/log/clear", "{}");
    double_->fault("POST", "/v1/identity/query",
                   R"("json":{"subjectId":")" + identity_.subject + R"(","endpoint":")" + double_->endpoint() +
                       R"(","items":[],"nextAfter":")" + cursor + R"("})");
    EXPECT_EQ(account(), R"({"state":"unavailable"})");
    auto queries = sent("/v1/identity/query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(*protocol::Encode(body(queries[0])), R"({"limit":100})");
    EXPECT_EQ(*protocol::Encode(body(queries[1])), R"({"after":")" + cursor + R"(","limit":100})");

    // An account the tool cannot read is not linked over.
    auto [answer, failed] = connect();
    EXPECT_TRUE(failed);
    EXPECT_EQ(*protocol::Encode(answer), R"({"error":"native_account_link_status_unavailable"})");
}

}  // namespace
}  // namespace nimbra::native
