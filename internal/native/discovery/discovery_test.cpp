#include "native/discovery/discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double_suite.h"
#include "protocol/record.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kNetwork = "https://service.test";

Value json(std::string_view text) { return *protocol::Parse(text); }

class Discovery : public test::ServiceDoubleSuite {
protected:
    static void SetUpTestSuite() {
        ServiceDoubleSuite::SetUpTestSuite();
        if (double_ == nullptr) return;
        double_->control("/control/key", R"({"kid":"root-1"})");
        double_->control("/control/key", R"({"kid":"root-2"})");
    }

    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        trust_ = (std::filesystem::path(dir_.path()) / "trust").string();
    }

    static Pin rootPin(std::string_view kid) {
        const Value keys = double_->controlGet("/control/keys");
        const Value* key = keys.find("keys")->find(kid);
        return Pin{.publicKeyPem = *key->findString("publicKeyPem"),
                   .notBefore = 0,
                   .notAfter = 9'000'000'000,
                   .revoked = false};
    }

    Configuration configuration(bool rootPins, std::string networkType = "") {
        Configuration c;
        c.version = 2;
        c.endpoint = std::string(kNetwork);
        c.website = "https://www.service.test";
        c.dataDirectory = (std::filesystem::path(dir_.path()) / "data").string();
        c.networkType = std::move(networkType);
        if (rootPins) {
            c.rootPins = {{"root-1", rootPin("root-1")}};
            c.trustDirectory = trust_;
        } else {
            Pin service = rootPin("double-1");
            c.trustedKeys = std::map<std::string, Pin>{{"double-1", service}};
        }
        return c;
    }

    std::shared_ptr<Runtime> runtime(const Configuration& c) {
        auto store = NewStore(c.dataDirectory, c.endpoint);
        auto made = NewRuntime(*store, c, ConnectionOptions{.HTTPClient = double_->client()});
        EXPECT_TRUE(made) << made.error().text();
        return *made;
    }

    // Reads a document of the network from the double, which answers for the
    // network's host on its own port.
    static Result<std::string> fetch(const Context& ctx, const std::string& url) {
        HTTPRequest get;
        get.method = "GET";
        get.url = double_->endpoint() + url.substr(kNetwork.size());
        get.headers = {"Accept: application/json"};
        get.limit = kDiscoveryDocumentBytes;
        auto answer = exchange(*connectionClient(double_->client()), ctx, std::chrono::steady_clock::now() + std::chrono::seconds(5), get);
        if (!answer) return failPlain("fetch failed");
        if (answer->status != 200) return failPlain("fetch answered " + std::to_string(answer->status) + " " + answer->body);
        return answer->body;
    }

    Result<Value> discover(Runtime& r) { return r.discoverWith(Context::background(), &Discovery::fetch); }

    static Value publish(std::string_view path, std::string_view kind, const std::string& document) {
        return double_->control("/control/publish", R"({"host":"service.test","path":")" + std::string(path) +
                                                        R"(",")" + std::string(kind) + R"(":)" + document + "}");
    }
    static void keyring(const std::string& document) { publish(kKeyringPath, "keyring", document); }
    static Value manifest(const std::string& document) { return publish(kManifestPath, "manifest", document); }
    // A keyring document for the network: sequence and key entries.
    static std::string keys(int sequence, const std::string& entries, const std::string& more = "") {
        return R"({"endpoint":"https://service.test","sequence":)" + std::to_string(sequence) + R"(,"keys":[)" +
               entries + "]" + more + "}";
    }
    static std::string pemOf(std::string_view kid) {
        return *double_->controlGet("/control/keys").find("keys")->find(kid)->findString("publicKeyPem");
    }
    Value state() {
        std::ifstream in(discoveryStatePath(trust_, kNetwork));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return json(text);
    }

    static std::string code(const Result<Value>& r) {
        return r ? std::string("ok") : std::string(r.error().code());
    }

    test::TempDir dir_;
    std::string trust_;
};

constexpr const char* kOfficial = R"({"endpoint":"https://service.test"})";

TEST_F(Discovery, InstallsARootSignedKeyringAndKeepsItsStateOnARepeat) {
    keyring(keys(1, R"({"kid":"double-1"},{"kid":"old-1","revoked":true})"));
    manifest(kOfficial);
    auto r = runtime(configuration(true));
    const uint64_t before = runtimeTestAccess::generation(*r);

    auto first = discover(*r);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first->findString("state"), "verified");
    EXPECT_EQ(*first->find("trustSequence"), Value(1));
    EXPECT_EQ(*first->findString("networkType"), "official");
    EXPECT_EQ(*first->findString("displayName"), "Double Network");
    EXPECT_EQ(*first->find("connected"), Value(false));
    EXPECT_EQ(first->find("manifestSha256"), nullptr);
    EXPECT_GT(runtimeTestAccess::generation(*r), before);
    auto trusted = r->connection().trustedKeys();
    ASSERT_EQ(trusted.size(), 2u);
    EXPECT_TRUE(trusted["old-1"].revoked);
    ASSERT_TRUE(trusted["double-1"].trustedUntil);

    const Value saved = state();
    EXPECT_EQ(*saved.find("sequence"), Value(1));
    EXPECT_EQ(saved.find("history")->array().size(), 2u);
    EXPECT_EQ(*saved.find("history")->array()[1].findString("fingerprint"), identityformat::Digest(pemOf("old-1")));
    EXPECT_EQ(std::filesystem::status(discoveryStatePath(trust_, kNetwork)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ASSERT_TRUE(discover(*r));
    EXPECT_EQ(state(), saved);
    EXPECT_FALSE(std::filesystem::exists(discoveryLockPath(trust_, kNetwork)));
}

TEST_F(Discovery, RefusesRollbackAndKeyReuse) {
    struct Step {
        std::string keyring;
        const char* code;
    };
    const std::string other = pemOf("root-2");
    const std::vector<std::vector<Step>> runs = {
        // Re-signed under the same sequence, then a lower one, then the next.
        {{keys(1, R"({"kid":"double-1"})"), "ok"},
         {keys(1, R"({"kid":"double-1"})", R"(,"iat":)" + std::to_string(time(nullptr) - 5)), "native_keyring_rollback"},
         {keys(2, R"({"kid":"double-1"})"), "ok"},
         {keys(1, R"({"kid":"double-1"})"), "native_keyring_rollback"}},
        // A kid leaves and comes back with its key, then with another.
        {{keys(1, R"({"kid":"double-1"},{"kid":"k-2"})"), "ok"},
         {keys(2, R"({"kid":"double-1"})"), "ok"},
         {keys(3, R"({"kid":"double-1"},{"kid":"k-2"})"), "ok"},
         {keys(4, R"({"kid":"double-1"},{"kid":"k-2","publicKeyPem":)" + protocol::Encode(Value(other)).value() + "}"),
          "native_keyring_key_reused"}},
        // Revoked stays revoked; it cannot come back.
        {{keys(1, R"({"kid":"double-1"},{"kid":"k-3","revoked":true})"), "ok"},
         {keys(2, R"({"kid":"double-1"},{"kid":"k-3","revoked":true})"), "ok"},
         {keys(3, R"({"kid":"double-1"},{"kid":"k-3"})"), "native_keyring_key_reused"}},
    };
    manifest(kOfficial);
    for (std::size_t run = 0; run < runs.size(); ++run) {
        std::filesystem::remove_all(trust_);
        auto r = runtime(configuration(true));
        for (std::size_t i = 0; i < runs[run].size(); ++i) {
            const Step& step = runs[run][i];
            keyring(step.keyring);
            EXPECT_EQ(code(discover(*r)), step.code) << "run " << run << " step " << i;
        }
    }
}

TEST_F(Discovery, RefusesMalformedKeyrings) {
    const std::string pem = pemOf("double-1");
    std::string crlf = pem;
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    const std::string unterminated = pem.substr(0, pem.size() - 1);
    auto entry = [](const std::string& text) { return R"({"kid":"double-1","publicKeyPem":)" +
                                                      protocol::Encode(Value(text)).value() + "}"; };
    std::string thirtyThree;
    for (int i = 0; i < 33; ++i) thirtyThree += (i ? "," : "") + std::string(R"({"kid":"many-)") + std::to_string(i) + R"("})";
    const std::pair<std::string, const char*> cases[] = {
        {keys(1, thirtyThree), "native_keyring_invalid"},
        {keys(1, ""), "native_keyring_invalid"},
        {keys(1, entry(crlf)), "native_keyring_invalid"},
        {keys(1, entry(unterminated)), "native_keyring_invalid"},
        {keys(1, R"({"kid":"double-1"},{"kid":"double-1"})"), "native_keyring_invalid"},
        {keys(1, R"({"kid":"double-1","notBefore":5,"notAfter":5})"), "native_keyring_invalid"},
        {keys(0, R"({"kid":"double-1"})"), "native_keyring_invalid"},
        {keys(1, R"({"kid":"double-1"})", R"(,"data":{"version":2})"), "native_keyring_invalid"},
        {keys(1, R"({"kid":"double-1"})", R"(,"data":{"extra":true})"), "native_keyring_invalid"},
        {keys(1, R"({"kid":"double-1"})", R"(,"data":{"endpoint":"https://other.test"})"), "native_keyring_invalid"},
        {keys(1, R"({"kid":"double-1","publicKeyPem":"not a key"})"), "native_server_proof_invalid"},
        // Signed by a key that is not a root pin.
        {keys(1, R"({"kid":"double-1"})", R"(,"root":"root-2")"), "native_server_pin_invalid"},
        {keys(1, R"({"kid":"double-1"})", R"(,"life":86401)"), "native_server_proof_expired"},
    };
    manifest(kOfficial);
    for (const auto& [document, expected] : cases) {
        keyring(document);
        auto r = runtime(configuration(true));
        EXPECT_EQ(code(discover(*r)), expected) << document;
        EXPECT_FALSE(std::filesystem::exists(discoveryStatePath(trust_, kNetwork))) << document;
    }
    // A body that is not exactly {"signed": …}.
    for (const char* body : {R"({"signed":"x","more":1})", R"([])", R"({"signed":1})"}) {
        double_->control("/control/publish", R"({"host":"service.test","path":")" + std::string(kKeyringPath) +
                                                 R"(","body":)" + protocol::Encode(Value(body)).value() + "}");
        auto r = runtime(configuration(true));
        const auto got = code(discover(*r));
        EXPECT_TRUE(got == "native_keyring_invalid" || got == "native_server_proof_invalid") << body << got;
    }
}

TEST_F(Discovery, KeepsTheKeyringWhenTheManifestFails) {
    keyring(keys(1, R"({"kid":"double-1"})"));
    const std::pair<std::string, const char*> cases[] = {
        {R"({"endpoint":"https://service.test","data":{"capabilities":["binding"]}})", "native_manifest_unsupported"},
        {R"({"endpoint":"https://service.test","data":{"extra":1}})", "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","data":{"serviceVersion":"0.1.1"}})", "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","data":{"capabilities":["binding","binding","sessions"]}})",
         "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","data":{"policy":{"automaticUpload":false,"privateKeyCustody":"client","url":"https://other.test/p"}}})",
         "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","data":{"signingKeyId":"other"}})", "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","data":{"displayName":""}})", "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","networkType":"hub"})", "native_manifest_invalid"},
        {R"({"endpoint":"https://service.test","kid":"root-2"})", "native_server_pin_invalid"},
        {R"({"endpoint":"https://service.test","life":301})", "native_server_proof_expired"},
    };
    auto r = runtime(configuration(true));
    for (const auto& [document, expected] : cases) {
        manifest(document);
        EXPECT_EQ(code(discover(*r)), expected) << document;
        EXPECT_EQ(r->connection().trustedKeys().size(), 1u);
    }
}

TEST_F(Discovery, ChecksAHubManifest) {
    keyring(keys(1, R"({"kid":"double-1"})"));
    auto r = runtime(configuration(true, "hub"));
    const Value published = manifest(R"({"endpoint":"https://service.test","networkType":"hub"})");
    auto found = discover(*r);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found->findString("profile"), "nimbra-hub/1");
    EXPECT_EQ(*found->findString("manifestSha256"), *published.findString("dataSha256"));

    for (const char* hub : {
             R"({"profile":"nimbra-hub/1","charter":"https://charter.example.org/h","scope":"a\tb","exit":"e","export":"x"})",
             R"({"profile":"nimbra-hub/1","charter":"https://charter.example.org/h","scope":"  ","exit":"e","export":"x"})",
             R"({"profile":"nimbra-hub/1","charter":"https://127.0.0.1/h","scope":"s","exit":"e","export":"x"})",
             R"({"profile":"nimbra-hub/2","charter":"https://charter.example.org/h","scope":"s","exit":"e","export":"x"})",
         }) {
        manifest(R"({"endpoint":"https://service.test","networkType":"hub","data":{"hub":)" + std::string(hub) + "}}");
        EXPECT_EQ(code(discover(*r)), "native_manifest_invalid") << hub;
    }
}

TEST_F(Discovery, WithoutRootPinsOnlyVerifiesTheManifest) {
    manifest(kOfficial);
    auto r = runtime(configuration(false));
    auto found = discover(*r);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->find("trustSequence")->isNull());
    EXPECT_FALSE(std::filesystem::exists(trust_));
}

TEST_F(Discovery, ALiveLockRefusesAtOnceAndADeadOneBlocksNothing) {
    keyring(keys(1, R"({"kid":"double-1"})"));
    manifest(kOfficial);
    auto r = runtime(configuration(true));
    std::filesystem::create_directories(trust_);
    const std::string lock = discoveryLockPath(trust_, kNetwork);

    // Another writer holds the lock.
    const int held = ::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto refused = discover(*r);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("locked by another writer"), std::string::npos);
    ::close(held);

    // A writer killed while holding it leaves the file behind, and nothing else.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY, 0600);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_FALSE(discover(*r));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(std::filesystem::exists(lock));
    auto found = discover(*r);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(Discovery, RacingDiscoveriesLeaveOneConsistentState) {
    keyring(keys(1, R"({"kid":"double-1"})"));
    manifest(kOfficial);
    auto a = runtime(configuration(true));
    auto b = runtime(configuration(true));
    for (int round = 0; round < 5; ++round) {
        Result<Value> first = fault::Error::plain("not run"), second = fault::Error::plain("not run");
        std::thread one([&] { first = discover(*a); });
        std::thread two([&] { second = discover(*b); });
        one.join();
        two.join();
        EXPECT_TRUE(first || second);
        for (const auto* got : {&first, &second})
            if (!*got) {
                EXPECT_NE(got->error().text().find("locked by another writer"), std::string::npos)
                    << got->error().text();
            }
        EXPECT_EQ(*state().find("sequence"), Value(1));
    }
    EXPECT_FALSE(std::filesystem::exists(discoveryLockPath(trust_, kNetwork)));
}

TEST_F(Discovery, AClosedRuntimeRecordsTheKeyringButInstallsNothing) {
    keyring(keys(1, R"({"kid":"double-1"})"));
    manifest(kOfficial);
    auto r = runtime(configuration(true));
    r->Close();
    EXPECT_EQ(code(discover(*r)), "native_runtime_closed");
    EXPECT_TRUE(std::filesystem::exists(discoveryStatePath(trust_, kNetwork)));
    EXPECT_TRUE(r->connection().trustedKeys().empty());
}

TEST_F(Discovery, RefusesAnEndpointThatIsNotAPublicURL) {
    auto c = configuration(false);
    c.endpoint = "https://service.local";
    auto store = NewStore(c.dataDirectory, c.endpoint);
    auto r = NewRuntime(*store, c, ConnectionOptions{.HTTPClient = double_->client()});
    ASSERT_TRUE(r);
    EXPECT_EQ(code(discover(**r)), "native_discovery_configuration_invalid");
}

}  // namespace
}  // namespace nimbra::native
