// The identity number, the identity document and the local state document in memory.
#include "native/initialization/initialization_identity.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "identityformat/control_chain.h"
#include "identityformat/sign.h"

namespace nimbra::native {
namespace {

using protocol::Value;

int64_t decodeBase32(std::string_view text) {
    int64_t v = 0;
    for (char c : text) v = v * 32 + static_cast<int64_t>(kCrockfordAlphabet.find(c));
    return v;
}

// Milliseconds since 1970 of a YYYY-MM-DDTHH:MM:SS.mmmZ text.
int64_t millisOf(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms),
              7);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&tm)) * 1000 + ms;
}

TEST(InitializationBase32, WritesFixedWidthCrockfordText) {
    EXPECT_EQ(initializationBase32(0, 3), "000");
    EXPECT_EQ(initializationBase32(31, 1), "Z");
    EXPECT_EQ(initializationBase32(32, 2), "10");
    EXPECT_EQ(initializationBase32(10 * 32 + 18, 2), "AJ");  // no I, L, O or U
    EXPECT_EQ(initializationBase32(static_cast<unsigned __int128>(1) << 50, 10), "0000000000");
    EXPECT_EQ(initializationBase32((static_cast<unsigned __int128>(1) << 80) - 1, 16), std::string(16, 'Z'));
}

TEST(InitializationNew, CreatesASelfCertifyingIdentity) {
    auto record = initializationNew("");
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->version, 1);
    const Value& doc = record->identity;
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc.object().size(), 14u);
    const std::string id = doc.find("id")->string();
    EXPECT_TRUE(RE2::FullMatch(id, "XQID10[0-9A-HJKMNP-TV-Z]{26}")) << id;
    EXPECT_EQ(decodeBase32(id.substr(6, 10)), millisOf(doc.find("createdAt")->string()));
    EXPECT_TRUE(identityformat::connectionGenesis(id, doc.find("genesisProof")));

    EXPECT_EQ(*protocol::Encode(*doc.find("genesisProof")->find("version")), "1");
    EXPECT_EQ(doc.find("genesisProof")->find("publicKeyPem")->string(), record->publicKeyPem);
    EXPECT_EQ(doc.find("genesisProof")->find("nonce")->string().size(), 43u);
    EXPECT_EQ(doc.find("subjectType")->string(), "person");
    EXPECT_EQ(doc.find("clientKind")->string(), "normal");
    EXPECT_EQ(doc.find("idFormat")->string(), "xqid-32-v1");
    EXPECT_EQ(doc.find("birthOrigin")->string(), "local");
    EXPECT_EQ(doc.find("birthOriginCode")->string(), "0");
    EXPECT_EQ(doc.find("keyAlgorithm")->string(), "Ed25519");
    EXPECT_EQ(doc.find("transport")->string(), "none");
    EXPECT_TRUE(doc.find("localOnly")->asBool());
    EXPECT_EQ(doc.find("note")->string(), kIdentityNote);
    EXPECT_EQ(*protocol::Encode(*doc.find("version")), "2");

    const std::string& fingerprint = doc.find("publicKeyFingerprint")->string();
    EXPECT_EQ(fingerprint.size(), 79u);
    std::string hex = fingerprint;
    std::erase(hex, ':');
    EXPECT_EQ(hex, identityformat::Digest(record->publicKeyPem));  // the newline is hashed too

    // The key files: one PKCS#8 block whose public half is the public key text.
    auto key = identityformat::PrivatePEM(record->privateKeyPem);
    ASSERT_TRUE(key);
    EXPECT_EQ(*identityformat::PublicPEM(key->publicKey()), record->publicKeyPem);
    EXPECT_TRUE(record->privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(std::count(record->publicKeyPem.begin(), record->publicKeyPem.end(), '\n'), 3);
    EXPECT_EQ(record->identity.find("privateKeyPem"), nullptr);

    const Value& state = record->state;
    const auto& events = state.find("auditEvents")->array();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("action")->string(), "nimbra_id.initialized");
    EXPECT_EQ(events[0].find("subjectId")->string(), id);
    EXPECT_EQ(events[0].find("occurredAt")->string(), doc.find("createdAt")->string());
    EXPECT_EQ(*protocol::Encode(*events[0].find("details")), R"({"localOnly":true})");
    EXPECT_TRUE(RE2::FullMatch(events[0].find("id")->string(), "audit_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    EXPECT_EQ(state.find("privateKeyPem"), nullptr);
}

TEST(InitializationNew, TwoIdentitiesDifferAndKeepTheirSubjectType) {
    auto a = initializationNew("organization");
    auto b = initializationNew("organization");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->identity.find("id")->string().substr(16), b->identity.find("id")->string().substr(16));
    EXPECT_EQ(a->identity.find("subjectType")->string(), "organization");
}

TEST(InitializationNumber, CertifiesTheTrimmedKeyTextOnly) {
    auto record = initializationNew("");
    ASSERT_TRUE(record);
    const std::string nonce =
        *identityformat::DecodeBase64URL(record->identity.find("genesisProof")->find("nonce")->string());
    const std::string id = record->identity.find("id")->string();
    const int64_t ms = decodeBase32(id.substr(6, 10));
    const std::string& pem = record->publicKeyPem;
    EXPECT_EQ(initializationNumber('0', ms, pem, nonce), id);
    EXPECT_EQ(initializationNumber('0', ms, "  \n" + pem + "\n\n", nonce), id);
    std::string changed = pem;
    changed[40] = changed[40] == 'A' ? 'B' : 'A';
    EXPECT_NE(initializationNumber('0', ms, changed, nonce).substr(16), id.substr(16));
    EXPECT_EQ(initializationNumber('0', ms, changed, nonce).substr(0, 16), id.substr(0, 16));
}

TEST(InitializationNew, AppliesTheFirstUploadChoice) {
    UploadPrivacySelection unchanged{.level = "local-only", .includeFullConversations = false};
    auto same = initializationNew("", &unchanged);
    ASSERT_TRUE(same);
    EXPECT_EQ(NormalizeUploadPrivacy(same->state.find("uploadPrivacy")), UploadPrivacySettings{});

    UploadPrivacySelection work{.level = "work-content"};
    auto chosen = initializationNew("", &work);
    ASSERT_TRUE(chosen);
    auto settings = NormalizeUploadPrivacy(chosen->state.find("uploadPrivacy"));
    EXPECT_EQ(settings.level, "work-content");
    EXPECT_EQ(settings.revision, 1);
    EXPECT_EQ(settings.updatedAt, chosen->identity.find("createdAt")->string());

    UploadPrivacySelection bad{.level = "work-content", .includeFullConversations = true};
    auto refused = initializationNew("", &bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "upload_privacy_conversation_level_required");
}

TEST(InitializationState, InitialAndNormalisedForms) {
    EXPECT_EQ(*protocol::Encode(initializationState()),
              R"({"auditEvents":[],"cases":[],"consentGrants":[],"disclosurePlans":[],"integration":null,)"
              R"("localProofDrafts":[],"uploadPrivacy":{"includeFullConversations":false,"level":"local-only",)"
              R"("revision":0,"sessionIds":[],"version":1},"version":2})");
    EXPECT_EQ(initializationNormalize(std::nullopt), initializationState());

    auto state =
        protocol::Parse(R"({"version":1,"cases":{"a":1},"consentGrants":[1],"integration":{"x":1},"extra":"kept"})");
    auto normal = initializationNormalize(state->object());
    EXPECT_EQ(*protocol::Encode(normal.at("cases")), "[]");
    EXPECT_EQ(*protocol::Encode(normal.at("consentGrants")), "[1]");
    EXPECT_TRUE(normal.at("integration").isNull());
    EXPECT_EQ(normal.at("extra").string(), "kept");
    EXPECT_EQ(normal.at("uploadPrivacy").find("level")->string(), "local-only");
    EXPECT_EQ(*protocol::Encode(normal.at("version")), "2");

    auto withModules = protocol::Parse(R"({"integration":{"modules":["a"]}})");
    EXPECT_FALSE(initializationNormalize(withModules->object()).at("integration").isNull());
}

TEST(InitializationAudit, StartsAListAndKeepsOnlyTheNewestEvents) {
    protocol::Object state{{"auditEvents", Value("not a list")}};
    ASSERT_TRUE(initializationAudit(state, "a", "X", "t", Value(protocol::Object{})));
    ASSERT_EQ(state.at("auditEvents").array().size(), 1u);
    for (std::size_t i = 0; i < kMaxAuditEvents + 5; ++i)
        ASSERT_TRUE(initializationAudit(state, "n" + std::to_string(i), "X", "t", Value(nullptr)));
    const auto& events = state.at("auditEvents").array();
    ASSERT_EQ(events.size(), kMaxAuditEvents);
    EXPECT_EQ(events.front().find("action")->string(), "n5");
    EXPECT_EQ(events.back().find("action")->string(), "n" + std::to_string(kMaxAuditEvents + 4));
}

}  // namespace
}  // namespace nimbra::native
