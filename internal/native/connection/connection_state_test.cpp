// The connection's state: generation and session across selection changes
// (one made by another process), leases and checks, the device key file,
// signing, envelopes minted by the service double, and identity numbers
// computed by the double.
#include "native/connection/connection_state.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "identityformat/control_chain.h"
#include "native/connection/connection_control.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kDevice = "0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b";

// A PKCS#8 PEM of a fresh Ed25519 key and its public key text.
std::pair<std::string, std::string> newKeyFile() {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &raw);
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, raw, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    identityformat::PublicKey key{};
    std::size_t keySize = key.size();
    EVP_PKEY_get_raw_public_key(raw, key.data(), &keySize);
    EVP_PKEY_free(raw);
    return {pem, *identityformat::PublicPEM(key)};
}

class State : public ::testing::Test {
protected:
    void SetUp() override { connection_ = make(); }

    std::shared_ptr<ServiceConnection> make(std::map<std::string, Pin> keys = {{"k1", Pin{.publicKeyPem = "x"}}},
                                            bool rootPins = false) {
        Configuration c;
        c.version = 2;
        c.endpoint = endpoint_;
        c.dataDirectory = dir_.path();
        c.trustedKeys = std::move(keys);
        if (rootPins) {
            c.rootPins = std::map<std::string, Pin>{{"root", Pin{.publicKeyPem = "x"}}};
            c.trustDirectory = dir_ / "trust";
        }
        ConnectionOptions options;
        options.Now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_)); };
        auto made = NewConnection(*NewStore(dir_.path(), endpoint_), c, std::move(options));
        EXPECT_TRUE(made) << made.error().text();
        return std::static_pointer_cast<ServiceConnection>(*made);
    }
    void writeSelection(const std::string& json) {
        test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + endpoint_), json);
    }
    void writeRecord(const std::string& key, const std::string& json) {
        test::writeFile(connectionRecordPath(dir_.path(), key), json);
    }
    void install(int64_t expiresAt = kNow + 600) {
        connectionSession s;
        s.credential = "cred";
        s.snapshot.BindingID = "binding-1";
        s.snapshot.ExpiresAt = expiresAt;
        s.snapshot.Control = Value(protocol::Object{{"epoch", 1}});
        connection_->completeHandshake(std::move(s));
    }
    bool live() { return connection_->Snapshot(ctx_)->has_value(); }

    std::string endpoint_ = "https://service.test";
    test::TempDir dir_;
    int64_t now_ = kNow;
    Context ctx_ = Context::background();
    std::shared_ptr<ServiceConnection> connection_;
};

constexpr const char* kActive =
    R"({"version":1,"revision":3,"active":{"subjectId":"XQID1","deviceId":"0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b","installationId":"i"},"permission":null})";

TEST_F(State, MovesTheGenerationExactlyWhereTheStateChanges) {
    auto first = connection_->selection(ctx_);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->Revision, 0);
    EXPECT_EQ(connection_->generation(), 0u);  // the first read moves nothing

    writeSelection(R"({"version":1,"revision":1,"active":null,"permission":{"enabled":false}})");
    ASSERT_TRUE(connection_->selection(ctx_));
    EXPECT_EQ(connection_->generation(), 1u);
    install();
    EXPECT_EQ(connection_->generation(), 2u);  // a completed handshake
    // The same record in another layout is the same selection.
    writeSelection(R"({ "permission": {"enabled":false}, "active":null, "revision":1, "version":1 })");
    ASSERT_TRUE(connection_->selection(ctx_));
    EXPECT_EQ(connection_->generation(), 2u);
    EXPECT_TRUE(live());
    // A member the decoded form does not know still changes the fingerprint.
    writeSelection(R"({"version":1,"revision":1,"active":null,"permission":{"enabled":false,"selectedAt":5}})");
    ASSERT_TRUE(connection_->selection(ctx_));
    EXPECT_EQ(connection_->generation(), 3u);
    EXPECT_FALSE(live());

    connection_->Disconnect();
    connection_->Disconnect();
    EXPECT_EQ(connection_->generation(), 5u);
    connection_->Close();
    connection_->Close();
    EXPECT_EQ(connection_->generation(), 7u);
    EXPECT_EQ(connection_->selection(ctx_).error().code(), "native_runtime_closed");
    EXPECT_EQ(connection_->lease(ctx_, false).error().code(), "native_runtime_closed");
}

TEST_F(State, SeesASelectionRewrittenByAnotherProcess) {
    writeSelection(kActive);
    install();
    auto held = connection_->lease(ctx_, true);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(held->bindingID, "binding-1");
    ASSERT_TRUE(connection_->check(ctx_, *held));

    const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + endpoint_);
    const pid_t child = ::fork();
    if (child == 0) {
        test::writeFile(path, R"({"version":1,"revision":4,"active":null,"permission":null})");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(connection_->check(ctx_, *held).error().code(), "native_connection_selection_changed");
    EXPECT_FALSE(live());
    EXPECT_TRUE(connection_->lease(ctx_, false));
    EXPECT_EQ(connection_->lease(ctx_, true).error().code(), "connection_required");
}

TEST_F(State, ExpiresTheSessionAtItsSecondAndLosesItWithTrust) {
    install(kNow);
    EXPECT_EQ(connection_->lease(ctx_, true).error().code(), "connection_required");
    install(kNow + 1);
    auto held = connection_->lease(ctx_, true);
    ASSERT_TRUE(held);
    now_ = kNow + 1;
    EXPECT_EQ(connection_->check(ctx_, *held).error().code(), "native_connection_selection_changed");

    // Root pins without an installed keyring: no trust yet.
    connection_ = make({}, true);
    install();
    EXPECT_EQ(connection_->lease(ctx_, true).error().code(), "native_server_pin_invalid");
    EXPECT_TRUE(connection_->lease(ctx_, false));
    EXPECT_FALSE(live());
}

TEST_F(State, HandsOutAnIndependentSnapshot) {
    install();
    auto one = *connection_->Snapshot(ctx_);
    ASSERT_TRUE(one);
    one->Control.object()["epoch"] = Value(99);
    auto two = *connection_->Snapshot(ctx_);
    EXPECT_EQ(*protocol::Encode(two->Control), R"({"epoch":1})");
    EXPECT_EQ(two->Generation, connection_->generation());
}

class DeviceKey : public State {
protected:
    void SetUp() override {
        State::SetUp();
        writeSelection(kActive);
        auto [pem, publicPem] = newKeyFile();
        pem_ = pem;
        publicPem_ = publicPem;
    }
    void writeDevice(std::string_view extra = "", std::string name = std::string(kDevice)) {
        std::string record = R"({"deviceId":")" + std::string(kDevice) + R"(","nativeDeviceKey":")" + name +
                             R"(","publicKeyPem":)";
        protocol::appendQuoted(record, publicPem_);
        record += std::string(extra) + "}";
        writeRecord("device:XQID1:" + std::string(kDevice), record);
    }
    std::string keyPath() { return dir_.path() + "/native-v2/keys/" + std::string(kDevice) + ".pem"; }
    Result<deviceKeyMaterial> read() {
        auto held = connection_->lease(ctx_, false);
        if (!held) return std::unexpected(held.error());
        return connection_->deviceKey(ctx_, *held);
    }
    std::string pem_, publicPem_;
};

TEST_F(DeviceKey, ReadsTheKeyFileWithinItsLimit) {
    writeDevice();
    // Text before the block is skipped: fill the file to exactly the limit.
    test::writeFile(keyPath(), std::string(kMaxDeviceKeyBytes - pem_.size() - 1, '#') + "\n" + pem_);
    auto key = read();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->publicKeyPem, publicPem_);

    test::writeFile(keyPath(), std::string(kMaxDeviceKeyBytes - pem_.size(), '#') + "\n" + pem_);
    EXPECT_EQ(read().error().code(), "native_device_key_invalid");
    test::writeFile(keyPath(), pem_ + "\n");
    EXPECT_EQ(read().error().code(), "native_device_key_invalid");

    test::writeFile(keyPath(), newKeyFile().first);
    EXPECT_EQ(read().error().code(), "native_device_key_mismatch");
    std::filesystem::remove(keyPath());
    EXPECT_EQ(read().error().code(), "native_device_key_unavailable");
    writeDevice("", "0B4F5F6A-2C1D-4E8F-9A7B-3C2D1E0F9A8B");
    EXPECT_EQ(read().error().code(), "invalid_device_id");
    writeRecord("device:XQID1:" + std::string(kDevice), R"({"deviceId":"x"})");
    EXPECT_EQ(read().error().code(), "native_device_key_unavailable");
    writeSelection(R"({"version":1,"revision":3,"active":null,"permission":null})");
    EXPECT_EQ(read().error().code(), "native_identity_required");
}

TEST_F(DeviceKey, TheGenesisDeviceUsesTheIdentityKeyFile) {
    writeDevice(R"(,"nativeGenesis":true)");
    test::writeFile(keyPath(), newKeyFile().first);  // another key under the device's name
    test::writeFile(dir_ / "nimbra-id-private-key.pem", pem_);
    auto key = read();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->publicKeyPem, publicPem_);
}

TEST_F(DeviceKey, SignsWithTheDeviceKeyUnderAStableLease) {
    writeDevice();
    test::writeFile(keyPath(), pem_);
    auto held = *connection_->lease(ctx_, false);
    auto token = connection_->sign(ctx_, R"({"a":1})", "nimbra-test+jwt", held);
    ASSERT_TRUE(token) << token.error().text();
    auto parts = identityformat::splitToken(*token);
    ASSERT_TRUE(parts);
    EXPECT_EQ(*identityformat::DecodeBase64URL((*parts)[0]), R"({"alg":"Ed25519","typ":"nimbra-test+jwt"})");
    EXPECT_EQ(*identityformat::DecodeBase64URL((*parts)[1]), R"({"a":1})");
    auto key = identityformat::connectionPublicPEM(publicPem_);
    EXPECT_TRUE(identityformat::VerifyEd25519(*key, std::string((*parts)[0]) + "." + std::string((*parts)[1]),
                                        *identityformat::DecodeBase64URL((*parts)[2])));
    connection_->Disconnect();
    EXPECT_EQ(connection_->sign(ctx_, "{}", "t", held).error().code(), "native_connection_selection_changed");
}

// ---- against the service double ----------------------------------------------

using WithDouble = test::ServiceDoubleSuite;

class Envelopes : public WithDouble {
protected:
    void SetUp() override {
        WithDouble::SetUp();
        if (!ready()) return;
        const Value keys = double_->controlGet("/control/keys");
        pem_ = keys.find("keys")->find("double-1")->find("publicKeyPem")->string();
        connection_ = make({{"double-1", Pin{.publicKeyPem = pem_, .notBefore = kNow - 1000, .notAfter = kNow + 100'000}},
                            {"revoked", Pin{.publicKeyPem = pem_, .notBefore = 0, .notAfter = kNow * 2, .revoked = true}},
                            {"expiring", Pin{.publicKeyPem = pem_, .notBefore = 0, .notAfter = kNow * 2,
                                             .trustedUntil = kNow}},
                            {"starting", Pin{.publicKeyPem = pem_, .notBefore = kNow, .notAfter = kNow * 2}},
                            {"late", Pin{.publicKeyPem = pem_, .notBefore = kNow - 5, .notAfter = kNow * 2}},
                            {"ending", Pin{.publicKeyPem = pem_, .notBefore = 0, .notAfter = kNow + 30}},
                            {"unreadable", Pin{.publicKeyPem = pem_ + "trailing text\n", .notBefore = 0,
                                               .notAfter = kNow * 2}},
                            {"spaced", Pin{.publicKeyPem = pem_ + "\n \xEF\xBB\xBF\n", .notBefore = 0,
                                           .notAfter = kNow * 2}}});
    }
    std::shared_ptr<ServiceConnection> make(std::map<std::string, Pin> keys) {
        Configuration c;
        c.version = 2;
        c.endpoint = double_->endpoint();
        c.dataDirectory = dir_.path();
        c.trustedKeys = std::move(keys);
        ConnectionOptions options;
        options.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
        return std::static_pointer_cast<ServiceConnection>(
            *NewConnection(*NewStore(dir_.path(), c.endpoint), c, std::move(options)));
    }
    test::TempDir dir_;
    std::string pem_;
    std::shared_ptr<ServiceConnection> connection_;
};

TEST_F(Envelopes, ChecksEveryPartInOrder) {
    const std::string iat = std::to_string(kNow - 10);
    struct Case {
        const char* name;
        std::string extra;  // members added to {"kind":"session-challenge","iat":…,"data":{"x":1}}
        const char* code;  // "" when it opens
    };
    const std::string over = R"("claims":{"jti":")" + std::string(129, 'j') + R"("})";
    const Case cases[] = {
        {"valid", "", ""},
        {"at the maximum life", R"("life":120)", ""},
        {"key starting now", R"("kid":"starting","signWith":"double-1","iat":)" + std::to_string(kNow) + "", ""},
        {"pin read past blank lines and BOM", R"("kid":"spaced","signWith":"double-1")", ""},
        {"extra header member", R"("header":{"cty":"x"})", "native_server_proof_invalid"},
        {"EdDSA", R"("header":{"alg":"EdDSA"})", "native_server_proof_invalid"},
        {"other typ", R"("header":{"typ":"nimbra-binding-challenge+jwt"})", "native_server_proof_invalid"},
        {"padding", R"("padding":true)", "native_server_proof_invalid"},
        {"unknown kid", R"("kid":"nobody","signWith":"double-1","badSignature":true)", "native_server_pin_invalid"},
        {"revoked kid, expired too", R"("kid":"revoked","signWith":"double-1","life":1,"iat":1)",
         "native_server_pin_invalid"},
        {"trusted until now", R"("kid":"expiring","signWith":"double-1")", "native_server_pin_invalid"},
        {"bad signature", R"("badSignature":true)", "native_server_signature_invalid"},
        {"unreadable pin", R"("kid":"unreadable","signWith":"double-1")", "native_server_signature_invalid"},
        {"extra claim", R"("claims":{"sub":"x"})", "native_server_proof_invalid"},
        {"other aud", R"("claims":{"aud":"https://other.test"})", "native_server_proof_invalid"},
        {"nbf after iat", R"("nbfOffset":1)", "native_server_proof_expired"},
        {"over-long life", R"("life":121)", "native_server_proof_expired"},
        {"expires now", R"("iat":)" + std::to_string(kNow - 60) + R"(,"life":60)", "native_server_proof_expired"},
        {"too old", R"("iat":)" + std::to_string(kNow - 121) + R"(,"life":120)", "native_server_proof_expired"},
        {"issued before the pin", R"("kid":"late","signWith":"double-1")", "native_server_proof_expired"},
        {"outliving the pin", R"("kid":"ending","signWith":"double-1","life":60)", "native_server_proof_expired"},
        {"iat as 1.0", R"("rawClaims":"{\"aud\":\")" + double_->endpoint() + R"(\",\"iss\":\")" + double_->endpoint() +
                           R"(\",\"iat\":)" + iat + R"(.0,\"nbf\":)" + iat + R"(,\"exp\":)" + std::to_string(kNow + 50) +
                           R"(,\"jti\":\"j\",\"data\":{}}")",
         "native_server_proof_expired"},
        {"long jti", over, "native_server_proof_invalid"},
        {"empty jti", R"("claims":{"jti":""})", "native_server_proof_invalid"},
        {"array data", R"("data":[])", "native_server_proof_invalid"},
    };
    for (const auto& c : cases) {
        std::string document = R"({"kind":"session-challenge","iat":)" + iat + R"(,"data":{"x":1})";
        if (!c.extra.empty()) document += "," + c.extra;
        document += "}";
        // Later members win in the double's JSON reader.
        const std::string token = double_->envelope(document);
        ASSERT_FALSE(token.empty()) << c.name;
        auto opened = connection_->envelope(token, "session-challenge", kSessionChallengeAge);
        if (std::string_view(c.code).empty()) {
            ASSERT_TRUE(opened) << c.name << ": " << envelopeError(opened.error()).text();
            EXPECT_EQ(opened->Data.find("x")->number().text, "1");
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(envelopeError(opened.error()).code(), c.code) << c.name;
        }
    }
}

TEST_F(Envelopes, ReportsAnEnvelopeFromTheFutureOnItsOwn) {
    const std::string token =
        double_->envelope(R"({"kind":"manifest","iat":)" + std::to_string(kNow + 1) + R"(,"life":60})");
    auto opened = connection_->envelope(token, "manifest", kManifestAge);
    ASSERT_FALSE(opened);
    const auto* notBefore = std::get_if<connectionNotBefore>(&opened.error());
    ASSERT_NE(notBefore, nullptr);
    EXPECT_EQ(notBefore->second, kNow + 1);
    EXPECT_FALSE(envelopeError(opened.error()).coded());

    // Size is checked before anything else.
    std::string huge(kMaxEnvelopeBytes + 1, 'a');
    EXPECT_EQ(envelopeError(connection_->envelope(huge, "manifest", kManifestAge).error()).code(),
              "native_server_proof_invalid");
}

TEST(ConnectionCredential, AcceptsOnlyThirtyTwoBytesOfBase64URL) {
    const std::string good = identityformat::Base64URL(std::string(32, '\x7f'));
    EXPECT_TRUE(connectionCredential(Value(good)));
    EXPECT_FALSE(connectionCredential(Value(good + "A")));
    EXPECT_FALSE(connectionCredential(Value("+" + good.substr(1))));
    std::string bits = good;
    bits.back() = 'x';  // non-zero unused bits
    EXPECT_FALSE(connectionCredential(Value(bits)));
    EXPECT_FALSE(connectionCredential(Value(32)));
}

TEST_F(WithDouble, AgreesWithTheDoublesIdentityNumbers) {
    for (const char* request : {R"({"origin":"0","nonceBytes":16})", R"({"origin":"5","nonceBytes":64})",
                                R"({"origin":"3","nonceBytes":32,"timeMillis":0})"}) {
        const Value identity = double_->control("/control/identity", request);
        const std::string subject = identity.findString("subjectId") ? *identity.findString("subjectId") : "";
        const Value* proof = identity.find("genesisProof");
        ASSERT_NE(proof, nullptr) << request;
        EXPECT_TRUE(connectionGenesis(subject, proof)) << request << " " << subject;
        // Any changed digit breaks it.
        for (std::size_t at : {5u, 10u, 31u}) {
            std::string changed = subject;
            changed[at] = changed[at] == '1' ? '2' : '1';
            EXPECT_FALSE(connectionGenesis(changed, proof)) << changed;
        }
        // Members the test does not read do not matter; a version of 1.0 does.
        Value extended = *proof;
        extended.object()["extra"] = Value(true);
        EXPECT_TRUE(connectionGenesis(subject, &extended));
        Value fractional = *proof;
        fractional.object()["version"] = Value(protocol::Number{"1.0"});
        EXPECT_FALSE(connectionGenesis(subject, &fractional));

        auto control = verifyConnectionControl(
            Value(protocol::Object{{"subjectId", subject}, {"genesisProof", *proof}, {"events", protocol::Array{}}}));
        ASSERT_TRUE(control) << control.error().text();
        ASSERT_EQ(control->Devices.size(), 1u);
        const auto& genesis = control->Devices.begin()->second;
        EXPECT_EQ(genesis.Scopes, std::vector<std::string>{"*"});
        EXPECT_EQ(genesis.KeyID, identityformat::Digest(proof->find("publicKeyPem")->string()));
        EXPECT_EQ(verifyConnectionControl(Value(protocol::Object{{"subjectId", subject}, {"genesisProof", *proof}}))
                      .error()
                      .code(),
                  "native_control_history_invalid");
        EXPECT_EQ(verifyConnectionControl(Value(protocol::Object{{"subjectId", subject + "0"},
                                                                 {"genesisProof", *proof}, {"events", 1}}))
                      .error()
                      .code(),
                  "native_control_genesis_invalid");
    }
    for (const char* request : {R"({"nonceBytes":15})", R"({"nonceBytes":65})"}) {
        const Value identity = double_->control("/control/identity", request);
        EXPECT_FALSE(connectionGenesis(*identity.findString("subjectId"), identity.find("genesisProof"))) << request;
    }
}

TEST(ControlUUID, AcceptsOnlyTheHyphenatedForm) {
    EXPECT_TRUE(controlUUID(Value("00000000-0000-0000-0000-000000000000")));
    EXPECT_TRUE(controlUUID(Value("0B4F5F6A-2C1D-4E8F-9A7B-3C2D1E0F9A8B")));
    for (const char* bad : {"{0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b}", "urn:uuid:0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b",
                            "0b4f5f6a2c1d4e8f9a7b3c2d1e0f9a8b"})
        EXPECT_FALSE(controlUUID(Value(bad))) << bad;
    EXPECT_FALSE(controlUUID(Value(1)));
}

}  // namespace
}  // namespace nimbra::native
