// The request transport against the service double over real TLS: every
// answer shape mapped to its outcome, the headers sent byte for byte, the size
// limits, the time-out and cancellation, the path rules and the dead-session drop.
#include "native/connection/connection_transport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "native/connection/connection_control.h"
#include "native/connection/connection_privacy.h"
#include "native/connection/connection_roots.h"
#include "native/connection/connection_scope.h"
#include "native/connection/connection_state.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

constexpr std::string_view kUUID = "0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b";

class Transport : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        connection_ = make(double_->client());
    }

    std::shared_ptr<ServiceConnection> make(HTTPSClient client) {
        auto store = NewStore(dir_.path(), double_->endpoint());
        Configuration c;
        c.version = 2;
        c.endpoint = double_->endpoint();
        c.dataDirectory = dir_.path();
        c.trustedKeys = std::map<std::string, Pin>{{"double-1", Pin{.publicKeyPem = "x", .notAfter = 1}}};
        auto made = NewConnection(*store, c, ConnectionOptions{.HTTPClient = std::move(client), .Now = [this] {
                                                                   return std::chrono::system_clock::time_point(
                                                                       std::chrono::seconds(now_.load()));
                                                               }});
        EXPECT_TRUE(made) << made.error().text();
        return std::static_pointer_cast<ServiceConnection>(*made);
    }

    Result<Value> send(std::string_view path, std::optional<Value> input = std::nullopt, std::string method = "POST",
                       std::string credential = "", std::string account = "",
                       std::size_t limit = kConnectionAnswerLimit, std::string* capture = nullptr) {
        return connection_->send(Context::background(), path, input, std::move(method), credential, account, limit,
                                 capture);
    }

    // The headers of the last logged request, as "Name: value" lines.
    std::vector<std::string> lastHeaders() {
        std::vector<std::string> out;
        Value log = double_->log();
        if (!log.isArray() || log.array().empty()) return out;
        for (const Value& pair : log.array().back().find("headers")->array())
            out.push_back(pair.array()[0].string() + ": " + pair.array()[1].string());
        return out;
    }
    std::string host() { return "Host: " + double_->endpoint().substr(std::string_view("https://").size()); }

    void install(int64_t expiresAt) {
        connectionSession s;
        s.credential = "session-credential";
        s.snapshot.BindingID = "binding-1";
        s.snapshot.ExpiresAt = expiresAt;
        connection_->completeHandshake(std::move(s));
    }

    std::atomic<int64_t> now_{1'700'000'000};
    test::TempDir dir_;
    std::shared_ptr<ServiceConnection> connection_;
};

struct AnswerCase {
    const char* name;
    const char* fault;  // members of the injected fault
    const char* code;   // expected code, "" for success
    int status;         // expected status of a refusal, 503 for unknown outcomes
    int64_t retryAfter = 0;
    bool quota = false;
};

constexpr const char* kQuota =
    R"("quota":{"category":"task","used":3,"limit":10,"remaining":7,"resetAt":"2026-01-02T03:04:05.678912+01:00","tier":"new","policyVersion":"p1"})";

TEST_F(Transport, MapsEveryAnswerToItsOutcome) {
    const std::string quota429 = std::string(R"("status":429,"retryAfter":"31536000","json":{"error":"slow_down",)") +
                                 kQuota + "}";
    const std::string restricted =
        std::string(R"("status":409,"retryAfter":"10","json":{"error":"community_restricted",)") + kQuota + "}";
    const std::string upper = R"("status":400,"json":{"error":"Bad_Code"})";
    const std::string longCode = R"("status":400,"json":{"error":")" + std::string(101, 'a') + R"("})";
    const std::string code100Text(100, 'a');
    const std::string code100 = R"("status":400,"json":{"error":")" + code100Text + R"("})";
    const AnswerCase cases[] = {
        {"ok", R"("status":200,"json":{"ok":true})", "", 200},
        {"204", R"("status":204)", "native_api_response_invalid", 503},
        {"array", R"("status":200,"body":"[]")", "native_api_response_invalid", 503},
        {"null", R"("status":200,"body":"null")", "native_api_response_invalid", 503},
        {"two objects", R"("status":200,"body":"{} {}")", "native_api_response_invalid", 503},
        {"html 500", R"("status":500,"body":"<html>oops</html>","contentType":"text/html")",
         "native_api_response_invalid", 503},
        {"302 not followed", R"("status":302,"headers":[["Location","https://elsewhere.test/"]],"json":{"error":"moved"})",
         "moved", 302},
        {"upper-case code", upper.c_str(), "request_failed", 400},
        {"101-character code", longCode.c_str(), "request_failed", 400},
        {"100-character code", code100.c_str(), code100Text.c_str(), 400},
        {"429 with quota", quota429.c_str(), "slow_down", 429, 31'536'000, true},
        {"429 zero", R"("status":429,"retryAfter":"0","json":{"error":"slow_down"})", "slow_down", 429},
        {"429 too long", R"("status":429,"retryAfter":"31536001","json":{"error":"slow_down"})", "slow_down", 429},
        {"429 signed", R"("status":429,"retryAfter":"+10","json":{"error":"slow_down"})", "slow_down", 429},
        {"429 fraction", R"("status":429,"retryAfter":"1.5","json":{"error":"slow_down"})", "slow_down", 429},
        {"429 date", R"("status":429,"retryAfter":"Wed, 21 Oct 2015 07:28:00 GMT","json":{"error":"slow_down"})",
         "slow_down", 429},
        {"503 hint", R"("status":503,"retryAfter":"10","json":{"error":"busy"})", "busy", 503, 10},
        {"400 no hint", R"("status":400,"retryAfter":"10","json":{"error":"bad"})", "bad", 400},
        {"community restricted", restricted.c_str(), "community_restricted", 409, 10, true},
        {"dropped after apply", R"("apply":true,"drop":true)", "native_request_transport_failed", 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->reset();
        double_->fault("POST", "/v2/case", c.fault);
        std::string capture = "stale";
        auto r = send("/v2/case", Value(protocol::Object{{"a", 1}}), "POST", "", "", kConnectionAnswerLimit,
                      &capture);
        if (std::string_view(c.code).empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(capture, R"({"ok":true})");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), std::string_view(c.code));
            EXPECT_EQ(r.error().status(), c.status);
            EXPECT_EQ(capture, "stale");
            auto http = connectionHTTPFailure(r.error());
            if (c.status == 503 && !http) {
                const fault::Error* request = r.error().find(kConnectionRequestKind);
                ASSERT_NE(request, nullptr);
                EXPECT_EQ(request->detail(), "unknown");
            } else {
                ASSERT_TRUE(http);
                EXPECT_EQ(http->Outcome, "rejected");
                EXPECT_EQ(http->RetryAfterSeconds, c.retryAfter);
                EXPECT_EQ(http->RetryAt.empty(), c.retryAfter == 0);
                EXPECT_EQ(http->Quota.has_value(), c.quota);
            }
        }
        EXPECT_EQ(lastHeaders(), (std::vector<std::string>{host(), "Accept: application/json",
                                                           "Cache-Control: no-store", "Content-Type: application/json",
                                                           "Content-Length: 7"}));
    }
    // The dropped request was applied all the same: its outcome is unknown.
    auto state = double_->controlGet("/control/state");
    EXPECT_EQ(state.find("applied")->array().size(), 1u);
}

TEST_F(Transport, RefusesAnswersThatAreNotValidTextInsteadOfChangingThem) {
    struct BodyCase {
        const char* name;
        std::string body;
        bool refused;
    };
    const BodyCase cases[] = {
        {"invalid UTF-8 in a free text", "{\"items\":[],\"note\":\"caf\xe9\"}", true},
        {"invalid UTF-8 in an id", "{\"messageId\":\"\xc3\x28" "bad\",\"state\":\"accepted\"}", true},
        {"an encoded surrogate", "{\"note\":\"\xed\xa0\x80\"}", true},
        {"an overlong form", "{\"note\":\"\xc0\xaf\"}", true},
        {"invalid UTF-8 in a member name", "{\"n\xffote\":1}", true},
        {"invalid UTF-8 in an error answer", "{\"error\":\"caf\xe9\"}", true},
        {"a lone surrogate in an id", R"({"messageId":"\ud800x","state":"accepted"})", true},
        {"a lone surrogate in a state", R"({"state":"accepted\udc00"})", true},
        {"a lone surrogate in an error code", R"({"error":"\ud800"})", true},
        {"a lone surrogate in a list of ids", R"({"roomIds":["r","\udfff"]})", true},
        {"a lone surrogate in a time", R"({"createdAt":"\ud800"})", true},
        {"a lone surrogate in a member name", R"({"no\ud800te":"x"})", true},
        {"a number past the double range", R"({"items":[],"count":1e999999})", true},
        {"a negative number past the double range", R"({"n":-1.8e308})", true},
        {"a long integer past the double range", "{\"n\":1" + std::string(309, '0') + "}", true},
        {"a number too small for a double", R"({"n":1e-999999})", false},
        {"the largest double", R"({"n":1.7976931348623157e308})", false},
        {"a lone surrogate in a person's words", R"({"text":"a\ud800b","messageId":"m-1"})", false},
        {"well-formed texts", "{\"note\":\"caf\xc3\xa9 \\ud83d\\ude00\",\"id\":\"\xe2\x82\xac\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->reset();
        double_->rawFault("POST", "/v2/case", R"("status":200)", c.body);
        std::string capture = "stale";
        auto r = send("/v2/case", std::nullopt, "POST", "", "", kConnectionAnswerLimit, &capture);
        if (!c.refused) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(capture, c.body);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "native_api_response_invalid");
        const fault::Error* request = r.error().find(kConnectionRequestKind);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->detail(), "unknown");
        EXPECT_EQ(capture, "stale");
    }
    // What is kept is kept exactly: a person's words with a lone surrogate
    // stay UTF-16 units, and a number its decimal text.
    double_->fault("POST", "/v2/kept", R"("status":200,"body":"{\"text\":\"a\\ud800b\",\"n\":1e-999999}")");
    auto kept = send("/v2/kept");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->find("text")->units(), (std::u16string{u'a', char16_t(0xD800), u'b'}));
    EXPECT_EQ(kept->find("n")->number().text, "1e-999999");
    EXPECT_EQ(*protocol::Encode(*kept), R"({"n":1e-999999,"text":"a\ud800b"})");
}

TEST_F(Transport, ReadsRetryHintsAndQuotaExactly) {
    double_->fault("POST", "/v2/q", std::string(R"("status":429,"retryAfter":"10","json":{"error":"x",)") + kQuota + "}");
    auto r = send("/v2/q");
    auto http = connectionHTTPFailure(r.error());
    ASSERT_TRUE(http);
    // The connection's clock, 1,700,000,000, plus ten seconds.
    EXPECT_EQ(http->RetryAt, "2023-11-14T22:13:30Z");
    auto text = protocol::Encode(*http->Quota);
    EXPECT_EQ(*text, R"({"category":"task","limit":10,"policyVersion":"p1","remaining":7,)"
                     R"("resetAt":"2026-01-02T02:04:05.678Z","tier":"new","used":3})");

    struct QuotaCase {
        const char* json;
        bool kept;
    };
    const QuotaCase quotas[] = {
        {R"({"category":"task","used":0,"limit":1,"remaining":1,"resetAt":"2026-01-02T03:04:05Z","tier":"normal","policyVersion":""})",
         true},
        {R"({"category":"task","used":0,"limit":1,"remaining":1,"resetAt":"2026-01-02T03:04:05Z","tier":"gold","policyVersion":""})",
         false},
        {R"({"category":"task","used":-1,"limit":1,"remaining":1,"resetAt":"2026-01-02T03:04:05Z","tier":"new","policyVersion":""})",
         false},
        {R"({"category":"task","used":1.5,"limit":1,"remaining":1,"resetAt":"2026-01-02T03:04:05Z","tier":"new","policyVersion":""})",
         false},
        {R"({"category":"forum","used":0,"limit":1,"remaining":1,"resetAt":"2026-01-02T03:04:05Z","tier":"new","policyVersion":""})",
         false},
        {R"({"category":"task","used":0,"limit":1,"remaining":1,"resetAt":"2026-02-30T03:04:05Z","tier":"new","policyVersion":""})",
         false},
    };
    for (const auto& q : quotas) {
        auto value = protocol::Parse(q.json);
        EXPECT_EQ(connectionQuota(&*value).has_value(), q.kept) << q.json;
    }
    // 80 UTF-16 units pass, 81 do not (a supplementary character counts two).
    std::string policy80;
    for (int i = 0; i < 40; ++i) policy80 += "\xF0\x9F\x98\x80";
    for (const auto& [text, kept] : {std::pair{policy80, true}, std::pair{policy80 + "a", false}}) {
        Value quota(protocol::Object{{"category", "comment"}, {"used", 0}, {"limit", 0}, {"remaining", 0},
                                     {"resetAt", "2026-01-02T03:04:05Z"}, {"tier", "new"}, {"policyVersion", text}});
        EXPECT_EQ(connectionQuota(&quota).has_value(), kept);
    }
}

TEST_F(Transport, SendsExactlyTheWireHeaders) {
    double_->fault("*", "/v2/h", R"("status":200,"json":{})");
    ASSERT_TRUE(send("/v2/h", std::nullopt, "POST", "cred", std::string(kUUID)));
    EXPECT_EQ(lastHeaders(), (std::vector<std::string>{host(), "Accept: application/json", "Cache-Control: no-store",
                                                       "Authorization: Bearer cred",
                                                       "X-Nimbra-Account-ID: " + std::string(kUUID),
                                                       "Content-Length: 0"}));
    // GET sends no body whatever the input; the account id needs a credential.
    ASSERT_TRUE(send("/v2/h", Value(protocol::Object{{"a", 1}}), "GET", "", std::string(kUUID)));
    EXPECT_EQ(lastHeaders(),
              (std::vector<std::string>{host(), "Accept: application/json", "Cache-Control: no-store"}));
    EXPECT_EQ(double_->log().array().back().findString("body")->size(), 0u);
    // A body larger than 1 MiB goes out at once, without Expect: 100-continue.
    ASSERT_TRUE(send("/v2/h", Value(protocol::Object{{"big", std::string(1'100'000, 'y')}}), "PUT"));
    auto headers = lastHeaders();
    EXPECT_EQ(headers, (std::vector<std::string>{host(), "Accept: application/json", "Cache-Control: no-store",
                                                 "Content-Type: application/json", "Content-Length: 1100010"}));
    EXPECT_EQ(double_->log().array().back().findString("method")->compare("PUT"), 0);
}

TEST_F(Transport, RefusesPathsOriginsAndAccountsBeforeSending) {
    struct PathCase {
        const char* path;
        const char* method;
        const char* code;
    };
    const PathCase cases[] = {
        {"/v3/x", "POST", "native_api_path_invalid"},
        {"v2/x", "POST", "native_api_path_invalid"},
        {"/v2/x#y", "POST", "native_api_path_invalid"},
        {"/v2/x?a=1", "GET", "native_api_path_invalid"},
        {"/v2/community/quotas?postId=0B4F5F6A-2C1D-4E8F-9A7B-3C2D1E0F9A8B", "POST", "native_api_path_invalid"},
        {"/v2/recruitment/0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b/receipt?operationId=0b4f5f6a-2c1d-4e8f-9a7b-"
         "3c2d1e0f9a8b&payloadHash=ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
         "GET", "native_api_path_invalid"},
        {"/v2/account-archives/export?x=1", "GET", "native_api_path_invalid"},
        {"/v2/@evil.test/x", "POST", ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.path, std::nullopt, c.method);
        if (std::string_view(c.code).empty()) continue;
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code(), c.code) << c.path;
    }
    EXPECT_EQ(send("/v2/h", std::nullopt, "POST", "cred", "not-a-uuid").error().code(),
              "native_account_target_invalid");
    EXPECT_EQ(double_->log().array().size(), 1u);  // only the harmless path went out
    (void)send("/v2/./a/../x");
    EXPECT_EQ(*double_->log().array().back().findString("path"), "/v2/./a/../x");

    EXPECT_TRUE(connectionAllowedQuery("/v2/COMMUNITY/QUOTAS?POSTID=0B4F5F6A-2C1D-4E8F-9A7B-3C2D1E0F9A8B", "GET"));
    EXPECT_TRUE(connectionAllowedQuery("/.well-known/nimbra-network.json", "POST"));
    EXPECT_TRUE(connectionPathRule("/.well-known/nimbra-network.json", ""));
}

TEST_F(Transport, KeepsToTheAnswerLimit) {
    double_->fault("POST", "/v2/at", R"("status":200,"repeat":4096)");
    EXPECT_TRUE(send("/v2/at", std::nullopt, "POST", "", "", 4096));
    double_->fault("POST", "/v2/over", R"("status":200,"repeat":4097)");
    EXPECT_EQ(send("/v2/over", std::nullopt, "POST", "", "", 4096).error().code(), "native_api_response_too_large");
    // A declared length above the limit is refused unread, whatever follows.
    double_->fault("POST", "/v2/declared", R"("status":200,"json":{},"declaredLength":5000)");
    EXPECT_EQ(send("/v2/declared", std::nullopt, "POST", "", "", 4096).error().code(),
              "native_api_response_too_large");
    // Without a declared length the read stops one byte past the limit.
    double_->fault("POST", "/v2/chunked", R"("status":200,"repeat":9000,"declaredLength":"")");
    EXPECT_EQ(send("/v2/chunked", std::nullopt, "POST", "", "", 4096).error().code(),
              "native_api_response_too_large");
}

TEST_F(Transport, GivesTheExportPathTwoMebibytes) {
    const std::string big = R"("status":200,"repeat":)" + std::to_string(kConnectionExportLimit);
    double_->fault("POST", std::string(kConnectionExportPath), big);
    double_->fault("POST", "/v2/account-archives/other", big);
    auto exported = connection_->Call(Context::background(), kConnectionExportPath, std::nullopt,
                                      ConnectionCallOptions{.Unauthenticated = true});
    EXPECT_TRUE(exported) << exported.error().text();
    auto other = connection_->Call(Context::background(), "/v2/account-archives/other", std::nullopt,
                                   ConnectionCallOptions{.Unauthenticated = true});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "native_api_response_too_large");
    EXPECT_TRUE(nativeOutcomeUnknown(other.error()));
}

TEST_F(Transport, TimesOutAtTheClientsDeadlineAndStopsWhenCancelled) {
    connection_ = make(double_->client(1s));
    double_->fault("POST", "/v2/slow", R"("status":200,"json":{},"delay":2)");
    // The answer would come after two seconds.
    EXPECT_EQ(send("/v2/slow").error().code(), "request_timeout");

    Context ctx = Context::background();
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    // Cancelled before the client's own one-second limit.
    auto r = connection_->send(ctx, "/v2/slow", std::nullopt, "POST", "", "", kConnectionAnswerLimit, nullptr);
    canceller.join();
    EXPECT_EQ(r.error().code(), "request_cancelled");
    EXPECT_EQ(r.error().find(kConnectionRequestKind)->detail(), "unknown");
}

TEST_F(Transport, KeepsNoCookiesOfASuppliedClient) {
    HTTPSClient supplied = double_->client();
    CURL* template_ = supplied.duplicate();
    // A cookie file the supplied client would read for every request.
    const std::string jar = dir_ / "cookies.txt";
    test::writeFile(jar, "service.test\tFALSE\t/\tFALSE\t0\tplanted\t1\n");
    curl_easy_setopt(template_, CURLOPT_COOKIEFILE, jar.c_str());
    connection_ = make(HTTPSClient::adopt(template_, std::chrono::nanoseconds(0)));
    double_->fault("*", "/v2/cookie", R"("status":200,"json":{},"headers":[["Set-Cookie","session=abc; Path=/"]])");
    ASSERT_TRUE(send("/v2/cookie"));
    ASSERT_TRUE(send("/v2/cookie"));
    const Value log = double_->log();
    ASSERT_EQ(log.array().size(), 2u);
    for (const Value& entry : log.array())
        for (const Value& header : entry.find("headers")->array())
            EXPECT_NE(header.array()[0].string(), "Cookie") << header.array()[1].string();
}

TEST_F(Transport, KeepsItsConnectionBetweenRequests) {
    double_->fault("*", "/v2/kept", R"("status":200,"json":{})");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(send("/v2/kept", std::nullopt, i % 2 == 0 ? "POST" : "GET"));
    EXPECT_EQ(double_->connections().first, 1);
}

// A kept connection the service closes after reading a request (here after
// acting on it) gives no answer. libcurl would send the request again on a new
// connection; it goes out once and ends with an unknown outcome, as it does on
// a connection of its own.
TEST_F(Transport, NeverSendsARequestAgainWhenAKeptConnectionBreaks) {
    for (const char* method : {"POST", "PUT", "DELETE", "GET"}) {
        SCOPED_TRACE(method);
        double_->reset();
        connection_ = make(double_->client());
        double_->fault("*", "/v2/warm", R"("status":200,"json":{})");
        ASSERT_TRUE(send("/v2/warm"));
        double_->fault("*", "/v2/write", R"("apply":true,"drop":true,"times":1)");
        double_->fault("*", "/v2/write", R"("status":200,"json":{"ok":true})");
        auto r = send("/v2/write", std::nullopt, method);
        std::size_t logged = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array()) logged += entry.find("path")->string() == "/v2/write";
        EXPECT_EQ(logged, 1u);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "native_request_transport_failed") << r.error().text();
    }
}

// A kept connection serves only requests for the destination it was made
// for: here the same address, once named by a connect-to entry.
TEST_F(Transport, KeepsAConnectionForItsOwnDestinationOnly) {
    double_->fault("*", "/v2/where", R"("status":200,"json":{})");
    auto client = connectionClient(double_->client());
    ASSERT_TRUE(client);
    const std::string hostPort = double_->endpoint().substr(std::string_view("https://").size());
    auto get = [&](std::string connectTo) {
        HTTPRequest request{.method = "GET", .url = double_->endpoint() + "/v2/where", .limit = 1024};
        request.connectTo = std::move(connectTo);
        return exchange(*client, Context::background(), std::chrono::steady_clock::now() + 10s, request);
    };
    const std::string named = hostPort + ":127.0.0.1:" + hostPort.substr(hostPort.rfind(':') + 1);
    for (const std::string& connectTo : {std::string(), named, std::string(), named}) ASSERT_TRUE(get(connectTo));
    EXPECT_EQ(double_->connections().first, 2);
}

TEST_F(Transport, ANewConnectionResumesTheClientsTLSSession) {
    double_->fault("*", "/v2/one", R"("status":200,"json":{})");
    ASSERT_TRUE(send("/v2/one"));
    // The service closes the kept connection; the next request needs a new one.
    double_->fault("*", "/v2/two", R"("status":200,"json":{},"headers":[["Connection","close"]])");
    ASSERT_TRUE(send("/v2/two"));
    ASSERT_TRUE(send("/v2/one"));
    const auto [accepted, resumed] = double_->connections();
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(resumed, 1);
}

// A self-signed CA certificate of a new key, in PEM: a root the double's
// certificate does not chain to.
std::string strangerRoot() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* ca = X509_new();
    X509_set_version(ca, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(ca), 7);
    X509_NAME* name = X509_get_subject_name(ca);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stranger CA"), -1,
                               -1, 0);
    X509_set_issuer_name(ca, name);
    X509_gmtime_adj(X509_getm_notBefore(ca), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca), 86400);
    X509_set_pubkey(ca, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, ca, ca, nullptr, nullptr, 0);
    X509_EXTENSION* constraints = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(ca, constraints, -1);
    X509_EXTENSION_free(constraints);
    X509_sign(ca, key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, ca);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    X509_free(ca);
    EVP_PKEY_free(key);
    return pem;
}

// Every new connection of every client that trusts a bundle verifies the
// service against that bundle alone, read once for the process however many
// connections start at once, and read again when it changes.
TEST_F(Transport, VerifiesEveryConnectionAgainstItsBundleReadOncePerChange) {
    double_->fault("*", "/v2/roots", R"("status":200,"json":{})");
    const std::string bundle = dir_.path() + "/roots.pem";
    auto write = [&](const std::string& pem) {
        std::ofstream out(bundle + ".new", std::ios::binary);
        out << pem;
        out.close();
        ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    };
    std::stringstream doubleRoot;
    doubleRoot << std::ifstream(double_->caFile(), std::ios::binary).rdbuf();
    // Ten clients at once, each with new connections of its own.
    auto tenAtOnce = [&](bool trusted) {
        const std::size_t readsBefore = bundleReads();
        std::vector<std::thread> hosts;
        std::atomic<int> answered{0}, refusedForTLS{0};
        for (int i = 0; i < 10; ++i)
            hosts.emplace_back([&] {
                auto client = connectionClient(double_->clientTrusting(bundle));
                ASSERT_TRUE(client);
                HTTPTransportCause cause = HTTPTransportCause::other;
                HTTPRequest request{.method = "GET", .url = double_->endpoint() + "/v2/roots", .limit = 1024,
                                    .cause = &cause};
                auto answer = exchange(*client, Context::background(), std::chrono::steady_clock::now() + 20s, request);
                if (answer) ++answered;
                else if (cause == HTTPTransportCause::tls) ++refusedForTLS;
            });
        for (auto& host : hosts) host.join();
        EXPECT_EQ(answered.load(), trusted ? 10 : 0);
        EXPECT_EQ(refusedForTLS.load(), trusted ? 0 : 10);
        EXPECT_EQ(bundleReads() - readsBefore, 1u);
    };
    const std::size_t accepted = double_->connections().first;
    write(strangerRoot());
    tenAtOnce(false);
    write(strangerRoot() + doubleRoot.str());
    tenAtOnce(true);
    // A changed bundle that cannot be read (tried once) leaves the last good store in use.
    write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
    tenAtOnce(true);
    write(strangerRoot());
    tenAtOnce(false);
    // Each trusted client completed a TLS connection of its own; no refused one did.
    EXPECT_EQ(double_->connections().first - accepted, 20);
    // A bundle that is gone fails the handshake as libcurl fails it.
    ASSERT_EQ(std::remove(bundle.c_str()), 0);
    auto client = connectionClient(double_->clientTrusting(bundle));
    HTTPRequest request{.method = "GET", .url = double_->endpoint() + "/v2/roots", .limit = 1024};
    EXPECT_EQ(exchange(*client, Context::background(), std::chrono::steady_clock::now() + 20s, request).error(),
              HTTPFailure::transport);
}

// A bundle that cannot be read into a store, with no good one read before,
// fails the request with the file system's or OpenSSL's own reason, so the
// person sees what is wrong with the file and not only that TLS failed.
TEST_F(Transport, NamesWhyABundleThatCannotBeReadFailsTheRequest) {
    double_->fault("*", "/v2/roots", R"("status":200,"json":{})");
    struct BundleCase {
        const char* name;
        std::optional<std::string> content;  // none: no file
        const char* reason;                  // what the failure's reason names
    };
    const BundleCase cases[] = {
        {"no certificate at all", "not a bundle\n", "no certificate or crl found"},
        {"a certificate that is not base64",
         "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n", "PEM routines::"},
        {"no file", std::nullopt, "No such file or directory"},
    };
    int n = 0;
    for (const BundleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = dir_.path() + "/unreadable-" + std::to_string(++n) + ".pem";
        if (c.content) std::ofstream(bundle, std::ios::binary) << *c.content;
        connection_ = make(double_->clientTrusting(bundle));
        // Each request asks again, and names the reason again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto answer = send("/v2/roots", std::nullopt, "GET");
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code(), "native_request_transport_failed");
            const std::string reason = answer.error().reason();
            EXPECT_NE(reason.find("CA bundle " + bundle + ": "), std::string::npos) << reason;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            EXPECT_LE(reason.size(), 1024u);
            EXPECT_TRUE(protocol::ValidUtf8(reason));
        }
    }
    // A refusal of the service carries no reason of the roots.
    connection_ = make(double_->client());
    double_->fault("*", "/v2/refused", R"("status":409,"json":{"error":"conflict"})");
    auto refused = send("/v2/refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "");
}

TEST(ConnectionClient, BoundsTheSuppliedTimeOut) {
    using std::chrono::nanoseconds;
    const std::pair<nanoseconds, nanoseconds> cases[] = {
        {std::chrono::minutes(2), std::chrono::seconds(30)},
        {nanoseconds(0), std::chrono::seconds(30)},
        {std::chrono::seconds(10), std::chrono::seconds(10)},
        {nanoseconds(1), nanoseconds(1)},
    };
    for (const auto& [own, kept] : cases) {
        auto client = connectionClient(HTTPSClient::adopt(curl_easy_init(), own));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->timeout(), kept) << own.count();
    }
    EXPECT_EQ(connectionClient(std::nullopt)->timeout(), std::chrono::seconds(30));
}

TEST_F(Transport, DropsOnlyTheDeadSessionThatWasSent) {
    auto install = [&](std::string credential) {
        connectionSession s;
        s.credential = std::move(credential);
        s.snapshot.BindingID = std::string(kUUID);
        s.snapshot.ExpiresAt = 1'800'000'000;
        connection_->completeHandshake(std::move(s));
    };
    auto live = [&] { return connection_->Snapshot(Context::background())->has_value(); };
    struct DropCase {
        const char* fault;
        const char* sent;
        bool dropped;
    };
    const DropCase cases[] = {
        {R"("status":401,"json":{"error":"session_expired"})", "cred-a", true},
        {R"("status":403,"json":{"error":"binding_revoked"})", "cred-a", true},
        {R"("status":401,"json":{"error":"other_code"})", "cred-a", false},
        {R"("status":400,"json":{"error":"unauthorized"})", "cred-a", false},
        {R"("status":401,"json":{"error":"unauthorized"})", "", false},
        {R"("status":401,"json":{"error":"unauthorized"})", "older", false},
    };
    for (const auto& c : cases) {
        install("cred-a");
        const uint64_t generation = connection_->generation();
        double_->fault("POST", "/v2/auth", std::string(c.fault) + R"(,"times":1)");
        EXPECT_FALSE(send("/v2/auth", std::nullopt, "POST", c.sent));
        EXPECT_EQ(live(), !c.dropped) << c.fault << " " << c.sent;
        EXPECT_EQ(connection_->generation(), generation);
    }
}

TEST_F(Transport, CallSendsTheSessionCredentialOnlyOnAuthenticatedCalls) {
    double_->fault("*", "/v2/call", R"("status":200,"json":{"ok":true})");
    std::string raw = "stale";
    auto open = connection_->Call(Context::background(), "/v2/call", std::nullopt,
                                  {.Unauthenticated = true, .AccountID = std::string(kUUID), .ResponseJSON = &raw});
    ASSERT_TRUE(open) << open.error().text();
    EXPECT_EQ(raw, R"({"ok":true})");
    EXPECT_EQ(lastHeaders(), (std::vector<std::string>{host(), "Accept: application/json", "Cache-Control: no-store",
                                                       "Content-Length: 0"}));

    // Without a session and without a connection choice an authenticated
    // call goes nowhere: the handshake refuses before any request.
    double_->control("/control/log/clear", "{}");
    EXPECT_EQ(connection_->Call(Context::background(), "/v2/call", std::nullopt, {}).error().code(),
              "native_connection_choice_required");
    EXPECT_TRUE(double_->log().array().empty());
    install(now_ + 600);
    ASSERT_TRUE(connection_->Call(Context::background(), "/v2/call", Value(protocol::Object{{"a", 1}}),
                                  {.AccountID = std::string(kUUID)}));
    EXPECT_EQ(lastHeaders(), (std::vector<std::string>{host(), "Accept: application/json", "Cache-Control: no-store",
                                                       "Content-Type: application/json",
                                                       "Authorization: Bearer session-credential",
                                                       "X-Nimbra-Account-ID: " + std::string(kUUID),
                                                       "Content-Length: 7"}));
    // A choice made under an older revision is refused before anything is sent.
    const auto sent = double_->log().array().size();
    auto stale = connection_->Call(Context::background(), "/v2/call", std::nullopt,
                                   {.ExpectedScope = ChoiceScope{"XQID1", double_->endpoint(), "d", 1}});
    EXPECT_EQ(stale.error().code(), "native_connection_selection_changed");
    // An upload the level does not allow is refused as it is, not as a request failure.
    auto upload = connection_->Call(Context::background(), "/v2/call", Value(protocol::Object{{"a", 1}}),
                                    {.LocalUpload = {{"work-content"}, ""}});
    EXPECT_EQ(upload.error().code(), "local_upload_type_not_allowed");
    EXPECT_EQ(upload.error().find(kBusinessRequestKind), nullptr);
    EXPECT_EQ(double_->log().array().size(), sent);
}

// An unauthenticated call's expected choice and its upload settings are read
// in the section of its first lease: a choice that moved and an upload the
// level does not allow are each refused before anything is sent; a call whose
// choice holds goes out.
TEST_F(Transport, ChecksAnUnauthenticatedCallsChoiceAndUploadBeforeSending) {
    const auto ctx = Context::background();
    auto current = choiceScope(ctx, *NewStore(dir_.path(), double_->endpoint()));
    ASSERT_TRUE(current) << current.error().text();
    double_->fault("POST", "/v2/call", R"("status":200,"json":{"ok":true})");
    const Value body(protocol::Object{{"a", 1}});
    const auto sent = double_->log().array().size();
    ChoiceScope moved = *current;
    moved.Revision += 1;
    struct Case {
        const char* name;
        ConnectionCallOptions options;
        const char* code;
    } cases[] = {
        {"moved choice", {.Unauthenticated = true, .ExpectedScope = moved}, "native_connection_selection_changed"},
        {"upload not allowed",
         {.Unauthenticated = true, .LocalUpload = {{"work-content"}, ""}, .ExpectedScope = *current},
         "local_upload_type_not_allowed"},
        {"moved choice before the upload",
         {.Unauthenticated = true, .LocalUpload = {{"work-content"}, ""}, .ExpectedScope = moved},
         "native_connection_selection_changed"},
    };
    for (const auto& c : cases) {
        auto refused = connection_->Call(ctx, "/v2/call", body, c.options);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().code(), c.code) << c.name;
    }
    EXPECT_EQ(double_->log().array().size(), sent);
    auto passes = connection_->Call(ctx, "/v2/call", body, {.Unauthenticated = true, .ExpectedScope = *current});
    EXPECT_TRUE(passes) << passes.error().text();
    EXPECT_EQ(double_->log().array().size(), sent + 1);
}

TEST_F(Transport, CallDropsAnAnswerThatOutlivedItsSession) {
    install(now_ + 1);
    double_->fault("*", "/v2/slow", R"("status":200,"json":{"ok":true},"delay":0.5)");
    std::thread clock([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        now_ += 1;
    });
    std::string raw = "stale";
    auto r = connection_->Call(Context::background(), "/v2/slow", std::nullopt, {.ResponseJSON = &raw});
    clock.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_connection_selection_changed");
    EXPECT_EQ(raw, "");
    EXPECT_EQ(double_->log().array().size(), 1u);
}

TEST_F(Transport, ReadsAControlDocumentTheDoubleKeeps) {
    const Value identity = double_->control("/control/identity", R"({"origin":"1"})");
    const std::string subject = *identity.findString("subjectId");
    std::string seed = R"({"controls":{")" + subject + R"(":{"subjectId":")" + subject + R"(","genesisProof":)";
    seed += *protocol::Encode(*identity.find("genesisProof"));
    seed += R"(,"events":[]}}})";
    double_->control("/control/state", seed);
    auto document = connection_->Call(Context::background(), "/v2/identity/" + subject + "/control", std::nullopt,
                                      {.Method = "GET", .Unauthenticated = true});
    ASSERT_TRUE(document) << document.error().text();
    auto control = verifyConnectionControl(*document);
    ASSERT_TRUE(control) << control.error().text();
    EXPECT_EQ(control->Devices.begin()->second.PublicKey, *identity.find("genesisProof")->findString("publicKeyPem"));
    auto unknown = connection_->Call(Context::background(), "/v2/identity/XQID1" + std::string(27, '0') + "/control",
                                     std::nullopt, {.Method = "GET", .Unauthenticated = true});
    EXPECT_EQ(unknown.error().code(), "identity_not_found");
    EXPECT_EQ(unknown.error().status(), 404);
}

TEST(PublicAccountQuery, AcceptsOnlyItsQueryShapes) {
    const std::string account = "/v1/account/public/0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b/";
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {account + "posts?limit=50", true},
        {account + "posts?limit=51", false},
        {account + "posts?limit=05", false},
        {account + "posts?limit=1&limit=2", false},
        {account + "posts?Limit=5", false},
        {account + "posts?after=fp1.abc_-", true},
        {account + "posts?after=fp2.abc", false},
        {account + "ids?after=XQID1000000000000000000000000000&limit=3", true},
        {account + "credentials?after=0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b", true},
        {account + "posts?limit=5?x", false},
        {account + "posts?unknown=1", false},
        {account + "posts?", false},
        {account + "posts?limit=%35", true},
        {account + "posts?limit=%3", false},
        {account + "posts?limit=5;after=x", false},
        {"/v1/account/public/by-id/XQID1000000000000000000000000000?after=0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b", true},
        {"/v1/account/public/by-id/XQID1000000000000000000000000000?after=fp1.x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(connectionPublicAccountQuery(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace nimbra::native
