// Typed signed responses and the trust-source permission response.
#include "signedresponses/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "signedresponses/trust_identity.h"
#include "identityformat/control_chain_test_support.h"

namespace nimbra::signedresponses {
namespace {

using identityformat::testing::Key;
using identityformat::testing::SignWithHeader;

const Key& Source() {
    static const Key& key = *new Key(Key::make("trust-source"));
    return key;
}

const std::string kHeader = R"({"alg":"Ed25519","typ":"nimbra-trust-source-permission-v1+jws"})";

std::string RsaPublicText() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
}

void ExpectDenied(const fault::Error& e, const std::string& label) {
    EXPECT_EQ(e.code(), "access_denied") << label;
    EXPECT_EQ(e.status(), 401) << label;
}

TEST(Envelope, PermissionResponseReturnsTheSignedPayload) {
    const std::string payload = R"({"source":"s1","permission":"read","note":"été"})";
    auto opened = VerifyTrustPermissionResponse(SignWithHeader(Source().priv, kHeader, payload), Source().pem);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, payload);
    // The one-call signer of the system makes the same token.
    auto signed_ = identityformat::SignIdentityPayload(Source().priv, payload, kTrustSourcePermissionKind);
    EXPECT_EQ(*VerifyTrustPermissionResponse(*signed_, Source().pem), payload);
}

TEST(Envelope, EveryRefusalIsAccessDenied) {
    const std::string payload = R"({"permission":"read"})";
    const std::string token = SignWithHeader(Source().priv, kHeader, payload);
    const auto dot = token.rfind('.');
    struct Case {
        std::string label;
        std::string token;
        std::string key;
    };
    const Case cases[] = {
        {"two parts", token.substr(0, dot), Source().pem},
        {"four parts", token + ".AA", Source().pem},
        {"padded part", token.substr(0, token.find('.')) + "=" + token.substr(token.find('.')), Source().pem},
        {"third header member",
         SignWithHeader(Source().priv, R"({"alg":"Ed25519","typ":"nimbra-trust-source-permission-v1+jws","kid":"x"})",
                        payload),
         Source().pem},
        {"consent typ", SignWithHeader(Source().priv, R"({"alg":"Ed25519","typ":"nimbra-consent+jws"})", payload),
         Source().pem},
        {"alg in lower case",
         SignWithHeader(Source().priv, R"({"alg":"ed25519","typ":"nimbra-trust-source-permission-v1+jws"})", payload),
         Source().pem},
        {"member names in upper case",
         SignWithHeader(Source().priv, R"({"ALG":"Ed25519","TYP":"nimbra-trust-source-permission-v1+jws"})", payload),
         Source().pem},
        {"typ not a text", SignWithHeader(Source().priv, R"({"alg":"Ed25519","typ":1})", payload), Source().pem},
        {"payload not UTF-8 though signed", SignWithHeader(Source().priv, kHeader, "{\"a\":\"\xff\"}"), Source().pem},
        {"signature by another key", SignWithHeader(Key::make("stranger").priv, kHeader, payload), Source().pem},
        {"signature one bit off",
         token.substr(0, token.size() - 2) + (token[token.size() - 2] == 'A' ? "B" : "A") + token.back(), Source().pem},
        {"key followed by a second block", token, Source().pem + Source().pem},
        {"RSA key", token, RsaPublicText()},
        {"no key", token, ""},
    };
    for (const Case& c : cases) {
        auto r = VerifyTrustPermissionResponse(c.token, c.key);
        ASSERT_FALSE(r) << c.label;
        ExpectDenied(r.error(), c.label);
    }
}

TEST(Envelope, TypedResponsePartsAndAlphabet) {
    // The payload bytes FB FF are "-_8" in the URL alphabet and "+/8=" in the standard one.
    const std::string payload = "\xfb\xff";
    const std::string type = "nimbra-binding-response+jws";
    const std::string token = SignWithHeader(Source().priv, R"({"alg":"Ed25519","typ":")" + type + "\"}", payload);
    EXPECT_TRUE(verifyTypedResponse(token, payload, Source().pem, type));
    std::string standard = token;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    ASSERT_NE(standard, token);
    auto r = verifyTypedResponse(standard, payload, Source().pem, type);
    ASSERT_FALSE(r);
    ExpectDenied(r.error(), "standard alphabet");
    r = verifyTypedResponse(token, "\xfb\xfe", Source().pem, type);
    ASSERT_FALSE(r);
    ExpectDenied(r.error(), "other payload");

    auto parts = splitCompact(token);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->payload, payload);
    EXPECT_EQ(parts->signature.size(), 64u);
    EXPECT_EQ(parts->signingInput, token.substr(0, token.rfind('.')));

    EXPECT_TRUE(exactJSON(R"({"typ":1,"alg":2})", {"alg", "typ"}));
    EXPECT_FALSE(exactJSON(R"({"alg":1})", {"alg", "typ"}));
    EXPECT_FALSE(exactJSON(R"([])", {}));
    EXPECT_TRUE(exactJSON(R"({})", {}));
}

}  // namespace
}  // namespace nimbra::signedresponses
