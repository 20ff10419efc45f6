// Website connect against the service double: the page's HTTP surface and
// its refusals, both roads to "completed" played by a website made of test
// code (its own device key, its own commit), the bridge's message rules, the
// life of a bridge, and the service's request ids, hashes and stored views.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/identity/web_connect.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

std::string encode(const Value& value) {
    return *protocol::Encode(value);
}

struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
    Value json() const {
        auto parsed = protocol::Parse(body);
        return parsed ? *parsed : Value();
    }
    std::string error() const {
        const Value value = json();
        const std::string* code = value.findString("error");
        return code ? *code : std::string();
    }
    std::string header(std::string_view name) const {
        const std::string wanted = "\r\n" + std::string(name) + ": ";
        auto at = headers.find(wanted);
        if (at == std::string::npos) return {};
        at += wanted.size();
        return headers.substr(at, headers.find("\r\n", at) - at);
    }
};

// One HTTP/1.1 request written as given; the answer, or status 0 when the
// connection was closed without one.
Answer raw(int port, const std::string& request) {
    Answer out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto lengthAt = in.find("Content-Length: ");
        if (lengthAt == std::string::npos || lengthAt > end) continue;
        const std::size_t length = std::stoul(in.substr(lengthAt + 16));
        if (in.size() >= end + 4 + length) break;
    }
    ::close(fd);
    auto end = in.find("\r\n\r\n");
    if (in.size() < 12 || end == std::string::npos) return out;
    out.status = std::stoi(in.substr(9, 3));
    out.headers = in.substr(0, end + 2);
    out.body = in.substr(end + 4);
    return out;
}

class WebConnect : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        auto made = double_->control("/control/identity", "{}");
        subject_ = made.find("subjectId")->string();
        const Value document(protocol::Object{{"id", subject_}, {"genesisProof", *made.find("genesisProof")}});
        test::writeFile(joinPath(dir_.path(), "nimbra-id.json"), encode(document));
        test::writeFile(joinPath(dir_.path(), "nimbra-id-private-key.pem"), made.find("privateKeyPem")->string());
        runtime_ = runtimeOn(dir_.path());
        ASSERT_TRUE(runtime_);
        auto connected = runtime_->ConnectService(ctx_);
        ASSERT_TRUE(connected) << connected.error().text();
        service_ = makeService();
    }
    void TearDown() override {
        if (service_) (void)service_->Close();
        if (runtime_) runtime_->Close();
    }

    std::shared_ptr<Runtime> runtimeOn(const std::string& directory) {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = directory;
        config.trustedKeys = double_->pins();
        auto runtime = NewRuntime(*NewStore(directory, config.endpoint), config,
                                  ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                                        if (const int64_t at = frozen_.load(); at != 0)
                                                            return std::chrono::system_clock::time_point(
                                                                std::chrono::seconds(at));
                                                        return std::chrono::system_clock::now();
                                                    }});
        EXPECT_TRUE(runtime) << runtime.error().code();
        return runtime ? *runtime : nullptr;
    }
    std::unique_ptr<NativeWebHandoff> makeService() {
        auto service = std::make_unique<NativeWebHandoff>(runtime_.get());
        service->OpenBrowser = [this](const Context&, const std::string& url) -> Result<Value> {
            std::lock_guard lock(openedMu_);
            opened_.push_back(url);
            return Value(protocol::Object{{"state", "launch-requested"}, {"launched", true}});
        };
        return service;
    }

    Value input(const std::string& requestId, const char* extra = "") {
        return *protocol::Parse(std::string(R"({"object":{"kind":"account"},"requestId":")") + requestId + "\"" +
                                extra + "}");
    }
    // Prepares a request and loads its page the way the browser does: the
    // view, with port_, base_ and cookie_ set.
    Value prepare(const char* extra = "") {
        requestId_ = *identityformat::RandomUUID();
        auto view = service_->Prepare(ctx_, input(requestId_, extra));
        EXPECT_TRUE(view) << view.error().text();
        if (!view) return Value();
        const std::string url = view->findString("url") ? *view->findString("url") : "";
        const auto colon = url.find(':', 7);
        port_ = std::stoi(url.substr(colon + 1));
        host_ = "127.0.0.1:" + std::to_string(port_);
        base_ = "/connect/" + requestId_;
        pageUrl_ = url.substr(url.find('/', 7));
        navigation_ = view->find("navigationId")->string();
        auto page = get(pageUrl_, "");
        EXPECT_EQ(page.status, 200) << page.body;
        const std::string set = page.header("Set-Cookie");
        cookie_ = set.substr(0, set.find(';'));
        return *view;
    }
    Answer get(const std::string& target, const std::string& cookie) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
        if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
        return raw(port_, request + "Connection: close\r\n\r\n");
    }
    Answer post(const std::string& path, const std::string& body, const std::string& type = "application/json",
                const std::string& extraHeaders = "") {
        std::string request = "POST " + base_ + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
                              "\r\nSec-Fetch-Site: same-origin\r\nCookie: " + cookie_ + "\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                              "Connection: close\r\n\r\n" + body;
        return raw(port_, request);
    }
    std::string envelope(const std::string& kind, const std::string& payload) {
        return R"({"protocol":"nimbra-web-identity-handoff","version":1,"handoffId":")" + requestId_ +
               R"(","navigationId":")" + navigation_ + R"(","kind":")" + kind + R"(","payload":)" + payload + "}";
    }
    Answer message(const std::string& kind, const std::string& payload) {
        return post("/message", envelope(kind, payload));
    }
    Value state() { return get(base_ + "/state", cookie_).json(); }
    std::string readyPayload(const std::string& nonce, const std::string& existing = "null") {
        return R"({"nonce":")" + nonce + R"(","existingDevice":)" + existing + "}";
    }

    // The website's own device key and its device request for the bridge's scopes.
    struct Website {
        std::optional<identityformat::PrivateKey> key;
        std::string pem;
        Value offer;
    };
    Website website(const Value& scopes) {
        Website site;
        std::array<uint8_t, 32> seed{};
        EXPECT_TRUE(identityformat::RandomBytes(std::span<uint8_t>(seed)));
        site.key.emplace(*identityformat::PrivateKey::fromSeed(seed));
        site.pem = *identityformat::PublicPEM(site.key->publicKey());
        site.offer = Value(protocol::Object{
            {"version", 1},
            {"type", "nimbra-device-request"},
            {"endpoint", double_->endpoint()},
            {"subjectId", subject_},
            {"operationId", *identityformat::RandomUUID()},
            {"deviceId", *identityformat::RandomUUID()},
            {"publicKeyPem", site.pem},
            {"scopes", scopes},
        });
        return site;
    }
    // What the website does with the approval: commits the operation with
    // its own key's proof. The receipt.
    Value commit(const Website& site, const Value& approval) {
        const std::string challenge = approval.find("challenge")->string();
        const Value body(protocol::Object{
            {"operationId", *site.offer.find("operationId")},
            {"controllerSignature", *approval.find("controllerSignature")},
            {"newDeviceProof", *identityformat::SignIdentityPayload(*site.key, challenge, "")},
        });
        auto held = runtime_->handoffLease(ctx_);
        EXPECT_TRUE(held);
        auto receipt = held->lease.call(held->operation.context(), "/v2/identity/control/commit", body, true);
        EXPECT_TRUE(receipt) << receipt.error().text();
        return receipt ? *receipt : Value();
    }
    Value storedRecord(const std::string& key) {
        Value out;
        EXPECT_TRUE(*readJSON(connectionRecordPath(dir_.path(), key), out)) << key;
        return out;
    }
    std::size_t openedCount() {
        std::lock_guard lock(openedMu_);
        return opened_.size();
    }

    test::TempDir dir_;
    Context ctx_ = Context::background();
    std::atomic<int64_t> frozen_{0};
    std::string subject_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<NativeWebHandoff> service_;
    std::mutex openedMu_;
    std::vector<std::string> opened_;
    std::string requestId_, host_, base_, pageUrl_, cookie_, navigation_;
    int port_ = 0;
};

TEST_F(WebConnect, ANewWebsiteDeviceIsApprovedCommittedAndVerified) {
    const Value view = prepare();
    EXPECT_EQ(view.find("state")->string(), "ready");
    EXPECT_TRUE(view.find("transportAvailable")->asBool());
    EXPECT_EQ(view.find("targetPath")->string(), "/app/account");
    EXPECT_EQ(view.find("originalWorkRef")->string(), "native-local-only");
    EXPECT_EQ(openedCount(), 1u);

    const std::string nonce = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
    auto readied = message("ready", readyPayload(nonce));
    ASSERT_EQ(readied.status, 200) << readied.body;
    const Value context = *readied.json().find("context");
    EXPECT_EQ(context.find("nonce")->string(), nonce);
    EXPECT_EQ(context.find("bridgeOrigin")->string(), "http://" + host_);
    EXPECT_EQ(context.find("subjectId")->string(), subject_);
    EXPECT_TRUE(context.find("existingDevice")->isNull());
    const std::string payloadJson = context.find("proof")->find("payloadJson")->string();
    EXPECT_TRUE(payloadJson.starts_with(R"({"protocol":"nimbra-web-identity-handoff","version":1,"handoffId":")"))
        << payloadJson;
    const std::string signature = context.find("proof")->find("signature")->string();
    EXPECT_EQ(*identityformat::DecodeBase64URL(signature.substr(signature.find('.') + 1,
                                                          signature.rfind('.') - signature.find('.') - 1)),
              payloadJson);
    // A repeated ready must repeat the nonce exactly, letter case included.
    EXPECT_EQ(message("ready", readyPayload(nonce)).status, 200);
    EXPECT_EQ(message("ready", readyPayload("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")).error(),
              "web_identity_browser_changed");

    Website site = website(*context.find("scopes"));
    // Another order of the same scopes is another request.
    protocol::Array reversed = context.find("scopes")->array();
    std::reverse(reversed.begin(), reversed.end());
    Website shuffled = website(Value(reversed));
    EXPECT_EQ(message("offer", encode(shuffled.offer)).error(), "web_identity_offer_invalid");

    auto offered = message("offer", encode(site.offer));
    ASSERT_EQ(offered.status, 200) << offered.body;
    EXPECT_EQ(offered.json().find("state")->string(), "offered");
    EXPECT_EQ(offered.json().find("fingerprint")->string(), identityformat::Digest(site.pem));
    EXPECT_EQ(message("offer", encode(site.offer)).status, 200);
    Website other = website(*context.find("scopes"));
    EXPECT_EQ(message("offer", encode(other.offer)).error(), "web_identity_offer_changed");

    // Reporting before the approval names no approved operation.
    const Value before = double_->controlGet("/control/state");
    auto approved = post("/choice", "action=approve", "application/x-www-form-urlencoded");
    ASSERT_EQ(approved.status, 200) << approved.body;
    const Value approval = *approved.json().find("approval");
    EXPECT_EQ(approved.json().find("state")->string(), "approved");
    EXPECT_EQ(approval.find("type")->string(), "nimbra-device-approval");

    const Value receipt = commit(site, approval);
    ASSERT_EQ(receipt.find("state")->string(), "committed");
    const std::string completed =
        R"({"operationId":")" + site.offer.find("operationId")->string() + R"(","subjectId":")" + subject_ +
        R"(","deviceId":")" + site.offer.find("deviceId")->string() + R"(","epoch":)" +
        receipt.find("epoch")->number().text + R"(,"chainHead":")" + receipt.find("chainHead")->string() +
        R"(","connected":true})";
    auto done = message("completed", completed);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json().find("state")->string(), "completed");
    EXPECT_TRUE(done.json().find("completed")->find("deviceAuthorizationVerified")->asBool());
    EXPECT_FALSE(done.json().find("completed")->find("websiteConnectionIndependentlyVerified")->asBool());
    // The same report again answers the state; anything else is finished.
    EXPECT_EQ(message("completed", completed).status, 200);
    EXPECT_EQ(message("canceled", "null").error(), "web_identity_transport_finished");
    EXPECT_EQ(post("/choice", "action=decline", "application/x-www-form-urlencoded").json().find("state")->string(),
              "completed");

    const Value record = storedRecord("web-identity-handoff:" + requestId_);
    EXPECT_EQ(record.find("state")->string(), "completed");
    EXPECT_EQ(record.find("nonce")->string(), nonce);
    EXPECT_EQ(record.find("offerHash")->string(), identityformat::Digest(*identityformat::Canonical(site.offer)));
    EXPECT_GE(record.find("revision")->number().text, "5");

    auto status = service_->Status(ctx_, requestId_);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->find("state")->string(), "completed");
    EXPECT_TRUE(status->find("deviceAuthorizationVerified")->asBool());
    EXPECT_EQ(status->find("operationId")->string(), site.offer.find("operationId")->string());
    EXPECT_EQ(status->find("offer"), nullptr);
    EXPECT_EQ(encode(*status).find("PRIVATE"), std::string::npos);
    (void)before;
}

TEST_F(WebConnect, AWebsiteHoldingAnActiveDeviceFinishesWithoutApproval) {
    // First road once, so the website holds an active device.
    prepare();
    auto readied = message("ready", readyPayload(*identityformat::RandomUUID()));
    ASSERT_EQ(readied.status, 200) << readied.body;
    Website site = website(*readied.json().find("context")->find("scopes"));
    ASSERT_EQ(message("offer", encode(site.offer)).status, 200);
    auto approved = post("/choice", "action=approve", "application/x-www-form-urlencoded");
    ASSERT_EQ(approved.status, 200) << approved.body;
    commit(site, *approved.json().find("approval"));

    // A second request: the website names its saved device.
    prepare();
    const std::string keyId = identityformat::Digest(site.pem);
    const std::string device = site.offer.find("deviceId")->string();
    const std::string existing =
        R"({"subjectId":")" + subject_ + R"(","deviceId":")" + device + R"(","keyId":")" + keyId + R"("})";
    EXPECT_EQ(message("ready", readyPayload(*identityformat::RandomUUID(), R"("device")")).error(),
              "web_identity_existing_device_invalid");
    const std::string wrongKey = R"({"subjectId":")" + subject_ + R"(","deviceId":")" + device + R"(","keyId":")" +
                                 std::string(64, 'a') + R"("})";
    EXPECT_EQ(message("ready", readyPayload(*identityformat::RandomUUID(), wrongKey)).error(),
              "web_identity_existing_device_control_required");
    auto readyAgain = message("ready", readyPayload(*identityformat::RandomUUID(), existing));
    ASSERT_EQ(readyAgain.status, 200) << readyAgain.body;
    const Value control = *double_->controlGet("/control/state").find("controls")->find(subject_);
    const std::string completed = R"({"operationId":null,"subjectId":")" + subject_ + R"(","deviceId":")" + device +
                                  R"(","epoch":)" + control.find("epoch")->number().text + R"(,"chainHead":")" +
                                  control.find("chainHead")->string() + R"(","connected":true})";
    auto done = message("completed", completed);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json().find("state")->string(), "completed");
    EXPECT_TRUE(done.json().find("operationId")->isNull());
}

TEST_F(WebConnect, ThePageRefusesEveryRequestOutsideItsRules) {
    prepare();
    const std::string json = "application/json";
    const std::string form = "application/x-www-form-urlencoded";
    auto withHost = [&](const std::string& host) {
        return raw(port_, "GET " + base_ + "/state HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie_ +
                              "\r\nConnection: close\r\n\r\n");
    };
    auto posted = [&](const std::string& headers, const std::string& path = "/message",
                      const std::string& body = "{}") {
        return raw(port_, "POST " + base_ + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body);
    };
    const std::string origin = "Origin: http://" + host_ + "\r\n";
    const std::string cookie = "Cookie: " + cookie_ + "\r\n";
    const struct {
        const char* what;
        Answer answer;
        int status;
        const char* code;
    } cases[] = {
        {"localhost host", withHost("localhost:" + std::to_string(port_)), 403, "web_identity_local_host_required"},
        {"query appended", get(base_ + "?x=1", cookie_), 404, "web_identity_local_path_required"},
        {"another id", get("/connect/" + *identityformat::RandomUUID(), cookie_), 404, "web_identity_local_path_required"},
        {"GET message", get(base_ + "/message", cookie_), 405, "web_identity_method_invalid"},
        {"POST state", posted(origin + cookie + "Content-Type: application/json\r\n", "/state"), 405,
         "web_identity_method_invalid"},
        {"PUT", raw(port_, "PUT " + base_ + "/message HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 0\r\n\r\n"),
         405, "web_identity_method_invalid"},
        {"no origin", posted(cookie + "Content-Type: application/json\r\n"), 403, "web_identity_local_origin_required"},
        {"foreign origin", posted("Origin: https://evil.test\r\n" + cookie + "Content-Type: application/json\r\n"),
         403, "web_identity_local_origin_required"},
        {"cross-site", posted(origin + "Sec-Fetch-Site: cross-site\r\n" + cookie + "Content-Type: application/json\r\n"),
         403, "web_identity_local_origin_required"},
        {"no secret", posted(origin + "Content-Type: application/json\r\n"), 403, "web_identity_local_secret_required"},
        {"wrong secret", posted(origin + "Cookie: nimbra_bridge=x\r\nContent-Type: application/json\r\n"), 403,
         "web_identity_local_secret_required"},
        {"state without secret", get(base_ + "/state", ""), 403, "web_identity_local_secret_required"},
        {"page without secret", get(base_, ""), 403, "web_identity_local_secret_required"},
        {"capital media type", posted(origin + cookie + "Content-Type: Application/json\r\n"), 415,
         "web_identity_content_type_invalid"},
        {"space before ;", posted(origin + cookie + "Content-Type: application/json ; charset=utf-8\r\n"), 415,
         "web_identity_content_type_invalid"},
        {"form to message", posted(origin + cookie + "Content-Type: " + form + "\r\n"), 415,
         "web_identity_content_type_invalid"},
        {"json to choice", posted(origin + cookie + "Content-Type: " + json + "\r\n", "/choice", "action=approve"), 415,
         "web_identity_content_type_invalid"},
        {"28,001 bytes", posted(origin + cookie + "Content-Type: application/json\r\n", "/message",
                                "{\"a\":\"" + std::string(28'001 - 8, 'x') + "\"}"),
         409, "web_identity_message_too_large"},
        {"28,000 bytes decoded", posted(origin + cookie + "Content-Type: application/json; charset=utf-8\r\n",
                                        "/message", "{\"a\":\"" + std::string(28'000 - 8, 'x') + "\"}"),
         409, "web_identity_message_invalid"},
        {"not an object", posted(origin + cookie + "Content-Type: application/json\r\n", "/message", "null"), 409,
         "web_identity_message_invalid"},
        {"101-byte choice", posted(origin + cookie + "Content-Type: " + form + "\r\n", "/choice",
                                   "action=" + std::string(94, 'a')),
         409, "web_identity_message_too_large"},
        {"action twice", posted(origin + cookie + "Content-Type: " + form + "\r\n", "/choice",
                                "action=approve&action=decline"),
         409, "web_identity_choice_invalid"},
        {"second key", posted(origin + cookie + "Content-Type: " + form + "\r\n", "/choice", "action=approve&x=1"),
         409, "web_identity_choice_invalid"},
        {"unknown action", posted(origin + cookie + "Content-Type: " + form + "; charset=utf-8\r\n", "/choice",
                                  "action=" + std::string(93, 'a')),
         409, "web_identity_choice_invalid"},
        {"approve before offer", posted(origin + cookie + "Content-Type: " + form + "\r\n", "/choice", "action=approve"),
         409, "web_identity_offer_required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << c.answer.body;
        EXPECT_EQ(c.answer.error(), c.code) << c.what;
        EXPECT_EQ(c.answer.header("Content-Type"), "application/json; charset=utf-8") << c.what;
    }
    // The refused choice is kept as the bridge's error.
    EXPECT_EQ(state().find("error")->string(), "web_identity_offer_required");

    // The page the person loaded again carries its headers and a fresh nonce.
    auto page = get(base_, cookie_);
    ASSERT_EQ(page.status, 200);
    const std::string policy = page.header("Content-Security-Policy");
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'nonce-")) << policy;
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    const std::string nonce = policy.substr(policy.find("nonce-") + 6, 24);
    EXPECT_NE(page.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_NE(get(base_, cookie_).header("Content-Security-Policy"), policy);

    // A reload of the address the person's browser holds (its token spent)
    // keeps the page, by the cookie.
    EXPECT_EQ(get(pageUrl_, cookie_).status, 200);
    // The one-time token again closes the bridge: someone else holds the address.
    auto replayed = get(pageUrl_, "");
    EXPECT_EQ(replayed.status, 403);
    EXPECT_EQ(replayed.error(), "web_identity_local_secret_replayed");
    EXPECT_EQ(raw(port_, "GET " + base_ + "/state HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n").status, 0);
    EXPECT_EQ(service_->Status(ctx_, requestId_)->find("state")->string(), "stopped");
}

TEST_F(WebConnect, ConnectionsFromAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    prepare();
    const std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
        "s.sendall(b'GET " + base_ + "/state HTTP/1.1\\r\\nHost: " + host_ + "\\r\\nCookie: " + cookie_ +
        "\\r\\nConnection: close\\r\\n\\r\\n')\n"
        "s.settimeout(5)\n"
        "d=b''\n"
        "while True:\n  c=s.recv(4096)\n  d+=c\n  if not c: break\n"
        "sys.stdout.write(repr(d))\n";
    test::TempDir scratch;
    const std::string file = joinPath(scratch.path(), "peer.py");
    test::writeFile(file, script);
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    auto run = [&](const std::string& prefix) {
        std::string out;
        FILE* pipe = ::popen((prefix + "/usr/bin/python3 " + file + " 2>&1").c_str(), "r");
        char buf[512];
        while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
        if (pipe) ::pclose(pipe);
        return out;
    };
    EXPECT_NE(run("").find("HTTP/1.1 200"), std::string::npos);
    const std::string refused = run("setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_NE(refused.find("HTTP/1.1 403"), std::string::npos) << refused;
    EXPECT_NE(refused.find("web_identity_local_user_required"), std::string::npos) << refused;
    // Nothing of the bridge was touched: the state is still the first one.
    EXPECT_EQ(state().find("revision")->number().text, "1");
}

TEST_F(WebConnect, MessagesFollowTheBridgeRules) {
    prepare();
    // The envelope: an integer version, exactly six members.
    std::string badVersion = envelope("ready", readyPayload(*identityformat::RandomUUID()));
    badVersion.replace(badVersion.find("\"version\":1"), 11, "\"version\":1.0");
    EXPECT_EQ(post("/message", badVersion).error(), "web_identity_message_invalid");
    std::string seventh = envelope("ready", readyPayload(*identityformat::RandomUUID()));
    seventh.insert(seventh.size() - 1, ",\"extra\":1");
    EXPECT_EQ(post("/message", seventh).error(), "web_identity_message_invalid");
    EXPECT_EQ(message("context", "null").error(), "web_identity_message_kind_invalid");
    EXPECT_EQ(message("offer", "{}").error(), "web_identity_context_required");
    EXPECT_EQ(message("completed", "{}").error(), "web_identity_context_required");
    EXPECT_EQ(message("ready", R"({"existingDevice":null})").error(), "web_identity_nonce_invalid");
    EXPECT_EQ(message("ready", readyPayload("00000000-0000-0000-0000-000000000000")).error(), "web_identity_nonce_invalid");
    auto readied = message("ready", readyPayload(*identityformat::RandomUUID()));
    ASSERT_EQ(readied.status, 200) << readied.body;
    EXPECT_EQ(message("ready", readyPayload(*identityformat::RandomUUID())).error(), "web_identity_browser_changed");

    const std::string deviceless =
        R"({"operationId":null,"subjectId":")" + subject_ + R"(","deviceId":")" + *identityformat::RandomUUID() +
        R"(","epoch":1,"chainHead":")" + std::string(64, 'a') + R"(","connected":true})";
    EXPECT_EQ(message("completed", deviceless).error(), "web_identity_original_device_required");
    std::string notConnected = deviceless;
    notConnected.replace(notConnected.find("true"), 4, "false");
    EXPECT_EQ(message("completed", notConnected).error(), "web_identity_completion_invalid");
    std::string epochZero = deviceless;
    epochZero.replace(epochZero.find("\"epoch\":1"), 9, "\"epoch\":0");
    EXPECT_EQ(message("completed", epochZero).error(), "web_identity_completion_invalid");

    Website site = website(*readied.json().find("context")->find("scopes"));
    ASSERT_EQ(message("offer", encode(site.offer)).status, 200);
    std::string unapproved = R"({"operationId":")" + site.offer.find("operationId")->string() +
                             R"(","subjectId":")" + subject_ + R"(","deviceId":")" +
                             site.offer.find("deviceId")->string() + R"(","epoch":1,"chainHead":")" +
                             std::string(64, 'a') + R"(","connected":true})";
    EXPECT_EQ(message("completed", unapproved).error(), "web_identity_original_operation_required");

    EXPECT_EQ(message("canceled", "{}").error(), "web_identity_message_kind_invalid");
    auto canceled = message("canceled", "null");
    ASSERT_EQ(canceled.status, 200);
    EXPECT_EQ(canceled.json().find("state")->string(), "canceled");
    EXPECT_EQ(message("canceled", "null").status, 200);
    EXPECT_EQ(message("offer", encode(site.offer)).error(), "web_identity_transport_finished");
}

TEST_F(WebConnect, ASecondApprovalChecksTheControlAgainAndDeclineCancels) {
    prepare();
    auto readied = message("ready", readyPayload(*identityformat::RandomUUID()));
    ASSERT_EQ(readied.status, 200) << readied.body;
    Website site = website(*readied.json().find("context")->find("scopes"));
    ASSERT_EQ(message("offer", encode(site.offer)).status, 200);
    ASSERT_EQ(post("/choice", "action=approve", "application/x-www-form-urlencoded").status, 200);
    EXPECT_EQ(post("/choice", "action=approve", "application/x-www-form-urlencoded").status, 200);
    // The website commits: the chain moves past what the bridge was prepared on.
    commit(site, *state().find("approval"));
    auto again = post("/choice", "action=approve", "application/x-www-form-urlencoded");
    EXPECT_EQ(again.error(), "web_identity_native_control_changed");
    EXPECT_EQ(state().find("state")->string(), "approved");
    auto declined = post("/choice", "action=decline", "application/x-www-form-urlencoded");
    EXPECT_EQ(declined.json().find("state")->string(), "canceled");
}

TEST_F(WebConnect, AFailedApprovalReturnsToOfferedWithItsError) {
    prepare();
    auto readied = message("ready", readyPayload(*identityformat::RandomUUID()));
    ASSERT_EQ(readied.status, 200) << readied.body;
    Website site = website(*readied.json().find("context")->find("scopes"));
    ASSERT_EQ(message("offer", encode(site.offer)).status, 200);
    double_->fault("POST", "/v2/identity/control/challenges", R"("status":503,"json":{"error":"busy"},"times":1)");
    auto failed = post("/choice", "action=approve", "application/x-www-form-urlencoded");
    EXPECT_EQ(failed.status, 409) << failed.body;
    const Value after = state();
    EXPECT_EQ(after.find("state")->string(), "offered");
    EXPECT_FALSE(after.find("error")->isNull());
    auto retried = post("/choice", "action=approve", "application/x-www-form-urlencoded");
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(retried.json().find("state")->string(), "approved");
}

TEST_F(WebConnect, AtTheLastSecondEverythingExpiresAndThePortCloses) {
    const Value view = prepare();
    const int64_t expires = std::stoll(view.find("expiresAt")->number().text);
    frozen_.store(expires - 1);
    EXPECT_EQ(state().find("state")->string(), "ready");
    frozen_.store(expires);
    auto late = message("ready", readyPayload(*identityformat::RandomUUID()));
    EXPECT_EQ(late.error(), "web_identity_context_expired");
    // The life timer follows the same clock and closes the port.
    for (int i = 0; i < 40 && raw(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(raw(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 0);
    frozen_.store(0);
    // The record is saved once the port is closed: wait for it, not for a guess.
    Value record = storedRecord("web-identity-handoff:" + requestId_);
    for (int i = 0; i < 40 && !record.find("transportClosed")->asBool(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        record = storedRecord("web-identity-handoff:" + requestId_);
    }
    EXPECT_EQ(record.find("state")->string(), "expired");
    EXPECT_TRUE(record.find("transportClosed")->asBool());
}

TEST_F(WebConnect, TheSameRequestIdOpensTheBrowserOnce) {
    const Value first = prepare();
    // Member order and a defaulted scopes list do not change the request.
    const std::string reordered = R"({"requestId":")" + requestId_ +
                                  R"(","scopes":["binding","consent","case-teaser","history","assistance","context"],)"
                                  R"("object":{"kind":"account"}})";
    auto again = service_->Prepare(ctx_, *protocol::Parse(reordered));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->find("handoffId")->string(), requestId_);
    EXPECT_EQ(openedCount(), 1u);
    // After the page was loaded the address carries no token any more.
    EXPECT_EQ(again->find("url")->string(), "http://" + host_ + base_);
    auto changed = service_->Prepare(ctx_, input(requestId_, R"(,"scopes":["binding"])"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "web_identity_request_changed");

    // After a restart of the service: the stored view, no page.
    (void)service_->Close();
    service_ = makeService();
    auto stored = service_->Prepare(ctx_, *protocol::Parse(reordered));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->find("nextAction")->string(), "query-original-device-operation");
    EXPECT_TRUE(stored->find("url")->isNull());
    EXPECT_EQ(stored->find("state")->string(), "stopped");
    EXPECT_EQ(openedCount(), 1u);
    auto status = service_->Status(ctx_, requestId_);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->find("originalJournalPreserved")->asBool());
    EXPECT_EQ(service_->Status(ctx_, "00000000-0000-0000-0000-000000000000").error().code(),
              "web_identity_request_unavailable");
    EXPECT_EQ(service_->Status(ctx_, *identityformat::RandomUUID()).error().code(), "web_identity_request_unavailable");
    (void)first;
}

TEST(WebConnectInput, HashesTheSchemaMembersInSchemaOrder) {
    const std::string task = "5b0e4a1c-8f3d-4c2a-9e7b-1d6f0a2b3c4d";
    const std::string request = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    auto hashed = webHandoffInput(*protocol::Parse(R"({"requestId":")" + request + R"(","object":{"id":")" + task +
                                                   R"(","kind":"task"}})"));
    ASSERT_TRUE(hashed) << hashed.error().text();
    const std::string expected = R"({"object":{"kind":"task","id":")" + task + R"("},"requestId":")" + request +
                                 R"(","scopes":["binding","consent","case-teaser","history","assistance","context"]})";
    EXPECT_EQ(hashed->second, identityformat::Digest(expected));

    const struct {
        const char* input;
        const char* code;
    } refusals[] = {
        {R"({"object":{"kind":"account"},"requestId":"R","continueWith":{"kind":"method-search","query":"x"}})",
         "web_identity_target_required"},
        {R"({"object":{"kind":"task","id":"T"},"requestId":"R","continueWith":{"kind":"method-search","query":"a\u202Eb"},"scopes":["binding","capsules"]})",
         "web_identity_target_required"},
        {R"({"object":{"kind":"task","id":"T"},"requestId":"R","continueWith":{"kind":"method-search","query":"ab"}})",
         "web_identity_scopes_invalid"},
        {R"({"object":{"kind":"account"},"requestId":"R","scopes":["consent"]})", "web_identity_scopes_invalid"},
        {R"({"object":{"kind":"account"},"requestId":"R","scopes":["binding","binding"]})",
         "web_identity_scopes_invalid"},
        {R"({"object":{"kind":"account"},"requestId":"R","scopes":["binding","everything"]})",
         "native_remote_input_invalid"},
        {R"({"object":{"kind":"planet"},"requestId":"R"})", "navigation_reference_invalid"},
    };
    for (const auto& c : refusals) {
        std::string text = c.input;
        for (auto at = text.find("\"R\""); at != std::string::npos; at = text.find("\"R\""))
            text.replace(at, 3, "\"" + request + "\"");
        for (auto at = text.find("\"T\""); at != std::string::npos; at = text.find("\"T\""))
            text.replace(at, 3, "\"" + task + "\"");
        auto refused = webHandoffInput(*protocol::Parse(text));
        ASSERT_FALSE(refused) << c.input;
        EXPECT_EQ(refused.error().code(), c.code) << c.input;
    }

    auto search = webHandoffInput(*protocol::Parse(
        R"({"object":{"kind":"task","id":")" + task + R"("},"requestId":")" + request +
        R"(","continueWith":{"kind":"method-search","query":"\u3000 a~b*c \u00a0"},"scopes":["binding","capsules"]})"));
    ASSERT_TRUE(search) << search.error().text();
    EXPECT_EQ(search->first.find("continueWith")->find("query")->string(), "a~b*c");
}

TEST(WebConnectPage, QueriesAndDescriptions) {
    EXPECT_EQ(webQuery({{"q", "a~b*c d"}, {"returnTo", "/app/tasks/x?section=collaboration"}}),
              "q=a%7Eb*c+d&returnTo=%2Fapp%2Ftasks%2Fx%3Fsection%3Dcollaboration");
    EXPECT_EQ(webDescription("/app/search?q=a+b%3C&sourceTask=x"), "围绕“a b<”查找方法，随后返回原求助。");
    EXPECT_EQ(webDescription("/app/search?q=%ZZ&q=ok"), "围绕“ok”查找方法，随后返回原求助。");
    EXPECT_EQ(webDescription("/app/account?section=access"), "回到账户中心，继续接入自己的 AI。");
    EXPECT_EQ(webDescription("/app/capsules/x/versions/y"), "阅读与使用方法。");
    EXPECT_EQ(webDescription("/app/match"), "继续原来选择的澄屿页面。");
}

}  // namespace
}  // namespace nimbra::native
