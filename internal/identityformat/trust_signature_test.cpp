// Trust-package signatures, consents, proof and credential tokens.
#include "identityformat/trust_signature.h"

#include <gtest/gtest.h>

#include "identityformat/control_chain_test_support.h"

namespace nimbra::identityformat {
namespace {

using testing::Key;
using testing::SignWithHeader;

const Key& Signer() {
    static const Key& key = *new Key(Key::make("trust-signer"));
    return key;
}
const Key& Other() {
    static const Key& key = *new Key(Key::make("trust-other"));
    return key;
}

void ExpectRefused(const Result<void>& r, const char* label) {
    ASSERT_FALSE(r) << label;
    EXPECT_TRUE(IsControlChainSignatureInvalid(r.error())) << label;
}
template <class T>
void ExpectRefused(const Result<T>& r, const char* label) {
    ASSERT_FALSE(r) << label;
    EXPECT_TRUE(IsControlChainSignatureInvalid(r.error())) << label;
}

TEST(TrustSignature, PackageSignature) {
    const std::string payload = R"({"package":"p","items":["日本"]})";
    const std::string token = *SignIdentityPayload(Signer().priv, payload, kTrustPackageKind);
    EXPECT_TRUE(VerifyTrustPackageSignature(token, Signer().pem, payload));

    std::string changed = payload;
    changed[3] = 'q';
    ExpectRefused(VerifyTrustPackageSignature(token, Signer().pem, changed), "payload one byte off");
    ExpectRefused(VerifyTrustPackageSignature(token, Other().pem, payload), "another key");
    ExpectRefused(VerifyTrustPackageSignature(token, Signer().pem, payload + "\xff"), "invalid UTF-8 payload");
    ExpectRefused(VerifyTrustPackageSignature(
                      SignWithHeader(Signer().priv,
                                     R"({"alg":"Ed25519","typ":"nimbra-trust-package-v1+jws","kid":"k"})", payload),
                      Signer().pem, payload),
                  "header with kid");
    ExpectRefused(
        VerifyTrustPackageSignature(
            SignWithHeader(Signer().priv, "\xEF\xBB\xBF{\"alg\":\"Ed25519\",\"typ\":\"nimbra-trust-package-v1+jws\"}",
                           payload),
            Signer().pem, payload),
        "header with a byte-order mark");
    ExpectRefused(
        VerifyTrustPackageSignature(*SignIdentityPayload(Signer().priv, payload, kConsentKind), Signer().pem, payload),
        "consent kind");
    // No length limit applies to trust tokens.
    const std::string large(40000, 'x');
    EXPECT_TRUE(VerifyTrustPackageSignature(*SignIdentityPayload(Signer().priv, large, kTrustPackageKind), Signer().pem,
                                            large));
}

TEST(TrustSignature, ConsentReturnsThePayloadAsSigned) {
    const std::string payload = "{\"consent\": true,\n \"scope\": \"chat\"}";
    auto opened = OpenTrustConsentSignature(*SignIdentityPayload(Signer().priv, payload, kConsentKind), Signer().pem);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
    ExpectRefused(OpenTrustConsentSignature(*SignIdentityPayload(Signer().priv, "ok\xc3", kConsentKind), Signer().pem),
                  "payload not UTF-8");
    ExpectRefused(OpenTrustConsentSignature(*SignIdentityPayload(Signer().priv, payload, kConsentKind), Other().pem),
                  "another key");
    ExpectRefused(OpenTrustConsentSignature("a.b", Signer().pem), "two parts");
    ExpectRefused(
        OpenTrustConsentSignature(*SignIdentityPayload(Signer().priv, payload, kConsentKind) + ".x", Signer().pem),
        "four parts");
}

TEST(TrustSignature, ProofTokens) {
    const std::string header = R"({"alg":"Ed25519","kid":"k1","typ":"nimbra-proof+jwt"})";
    auto proof = VerifyTrustProofSignature(SignWithHeader(Signer().priv, header, "{\"iss\":\"a\"}"), Signer().pem);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->payload, "{\"iss\":\"a\"}");
    EXPECT_EQ(proof->kid, "k1");

    // A byte-order mark before the header or the payload is dropped; ill-formed
    // payload bytes become U+FFFD.
    auto marked = VerifyTrustProofSignature(
        SignWithHeader(Signer().priv, "\xEF\xBB\xBF" + header, "\xEF\xBB\xBFhi\xff"), Signer().pem);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->payload, "hi\xEF\xBF\xBD");

    struct Bad {
        const char* label;
        std::string header;
    };
    for (const Bad& bad : {
             Bad{"fourth member", R"({"alg":"Ed25519","kid":"k1","typ":"nimbra-proof+jwt","x":1})"},
             Bad{"vc typ", R"({"alg":"Ed25519","kid":"k1","typ":"vc+jwt"})"},
             Bad{"kid not a text", R"({"alg":"Ed25519","kid":1,"typ":"nimbra-proof+jwt"})"},
             Bad{"no kid", R"({"alg":"Ed25519","typ":"nimbra-proof+jwt"})"},
             Bad{"alg EdDSA", R"({"alg":"EdDSA","kid":"k1","typ":"nimbra-proof+jwt"})"},
         })
        ExpectRefused(VerifyTrustProofSignature(SignWithHeader(Signer().priv, bad.header, "{}"), Signer().pem),
                      bad.label);
    ExpectRefused(VerifyTrustProofSignature(SignWithHeader(Signer().priv, header, "{}"), Other().pem), "another key");
}

TEST(TrustSignature, CredentialTokens) {
    const std::string kid(64, 'a');
    const std::string header = R"({"alg":"Ed25519","cty":"vc","kid":")" + kid + R"(","typ":"vc+jwt"})";
    auto vc = VerifyTrustVCSignature(SignWithHeader(Signer().priv, header, "\xEF\xBB\xBF{\"vc\":{}}"), Signer().pem);
    ASSERT_TRUE(vc);
    EXPECT_EQ(vc->payload, "{\"vc\":{}}");
    EXPECT_EQ(vc->kid, kid);

    ExpectRefused(VerifyTrustVCSignature(SignWithHeader(Signer().priv, header, "bad\xff"), Signer().pem),
                  "payload not UTF-8");
    struct Bad {
        const char* label;
        std::string header;
    };
    for (const Bad& bad : {
             Bad{"upper-case kid",
                 R"({"alg":"Ed25519","cty":"vc","kid":")" + std::string(64, 'A') + R"(","typ":"vc+jwt"})"},
             Bad{"no cty", R"({"alg":"Ed25519","kid":")" + kid + R"(","typ":"vc+jwt"})"},
             Bad{"cty other", R"({"alg":"Ed25519","cty":"jwt","kid":")" + kid + R"(","typ":"vc+jwt"})"},
             Bad{"proof typ", R"({"alg":"Ed25519","cty":"vc","kid":")" + kid + R"(","typ":"nimbra-proof+jwt"})"},
         })
        ExpectRefused(VerifyTrustVCSignature(SignWithHeader(Signer().priv, bad.header, "{}"), Signer().pem), bad.label);
}

TEST(TrustSignature, PortableGenesis) {
    testing::ChainBuilder chain(Signer());
    const std::string proof = *protocol::Encode(chain.genesisProof);
    EXPECT_TRUE(VerifyPortableGenesis(chain.subject, proof));
    testing::ChainBuilder other(Other());
    EXPECT_FALSE(VerifyPortableGenesis(other.subject, proof));
    EXPECT_FALSE(VerifyPortableGenesis(chain.subject, "null"));
    EXPECT_FALSE(VerifyPortableGenesis(chain.subject, proof.substr(0, proof.size() - 1) + ",\"kid\":\"x\"}"));
}

}  // namespace
}  // namespace nimbra::identityformat
