// The verifiable-credential companion: preview, signing, sealing and the
// receiver's verification with its key, time and audience rules.
#include <gtest/gtest.h>

#include "jstext/jstext.h"
#include "trustpackages/trust_test_support.h"

namespace nimbra::trustpackages {
namespace {

using namespace testing;

class TrustVC : public ::testing::Test {
protected:
    Person signer = Person::make("vc-signer");
    Person x = Person::make("vc-x", 11), y = Person::make("vc-y", 12), z = Person::make("vc-z", 13);
    std::string issuer = *SubjectURI(signer.subject);

    Value container(Value audience = Value(Object{{"kind", Value("public")}})) {
        return *Sealed(signer, Input(signer, {Claim(1, "a claim")}, {}, std::move(audience)));
    }
    Value subjectsAudience() {
        return Value(Object{{"kind", Value("subjects")}, {"subjectIds", Value(Array{Value(x.subject), Value(y.subject)})}});
    }
    Value bundle(const Value& package, int64_t at = kNow) {
        auto preview = PrepareVC(package, at);
        EXPECT_TRUE(preview) << preview.error().text();
        auto token = SignVC(*preview, at, KeySigner(signer.key));
        EXPECT_TRUE(token) << token.error().text();
        auto sealed = SealVC(*preview, *token, at);
        EXPECT_TRUE(sealed) << sealed.error().text();
        return *sealed;
    }
    VCVerifyOptions pinned(int64_t now = kNow) {
        VCVerifyOptions options{.Now = now};
        options.TrustedIssuers[issuer][signer.key.keyId] = VCIssuerPin{.PublicKeyPEM = signer.key.pem};
        return options;
    }
    // The bundle with its credential replaced by one signed over these parts.
    Value withToken(Value b, std::string_view header, std::string_view payload) {
        b.object().insert_or_assign("credential", Value(identityformat::testing::SignWithHeader(signer.key.priv, header, payload)));
        return b;
    }
    std::string code(const Result<Value>& r) {
        if (r) return "ok";
        return r.error().coded() ? std::string(r.error().code()) : r.error().text();
    }
};

TEST_F(TrustVC, PreviewSignSealAndVerify) {
    const Value package = container();
    auto preview = PrepareVC(package, kNow);
    ASSERT_TRUE(preview) << preview.error().text();
    const Value& credential = *member(*preview, "credential");
    EXPECT_EQ(*member(credential, "issuer"), Value(issuer));
    EXPECT_EQ(*member(credential, "validFrom"), Value("2023-11-14T22:13:20.000Z"));
    EXPECT_EQ(member(credential, "aud"), nullptr);
    EXPECT_EQ(*member(*member(credential, "credentialSubject"), "description"),
              *member(*member(package, "files"), "summary.md"));
    EXPECT_EQ(member(*preview, "payloadJson")->string(), *canonical(credential));
    const Value& resource = member(credential, "relatedResource")->array()[0];
    EXPECT_EQ(*member(resource, "id"), Value("urn:sha256:" + identityformat::Digest(*canonical(package))));

    EXPECT_EQ(SignVC(*preview, kNow, nullptr).error().status(), 503);
    const Value b = bundle(package);
    auto result = VerifyVC(b, pinned());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*member(*result, "signature"), Value("valid-for-selected-issuer-key-and-included-control-history"));
    EXPECT_EQ(*member(*result, "issuedAt"), Value(kNow));
    EXPECT_EQ(*member(*member(*result, "ordinaryPackage"), "integrity"), Value("valid"));
    EXPECT_EQ(code(VerifyVC(Value(*protocol::Encode(b)), pinned())), "ok");

    // The header's members in another order, compact, are accepted.
    const std::string payload = member(*preview, "payloadJson")->string();
    const std::string reordered = R"({"kid":")" + signer.key.keyId + R"(","alg":"Ed25519","cty":"vc","typ":"vc+jwt"})";
    EXPECT_EQ(code(VerifyVC(withToken(b, reordered, payload), pinned())), "ok");
}

TEST_F(TrustVC, ChangedPreviewsAreRefused) {
    auto preview = PrepareVC(container(), kNow);
    ASSERT_TRUE(preview);
    Value renamed = *preview;
    renamed.find("credential")->object().insert_or_assign("name", Value("Another name"));
    EXPECT_EQ(SignVC(renamed, kNow, KeySigner(signer.key)).error().code(), "trust_vc_preview_changed");
    EXPECT_EQ(code(SealVC(renamed, "x.y.z", kNow)), "trust_vc_preview_changed");
    Value flag = *preview;
    flag.object().insert_or_assign("remotePublished", Value(true));
    EXPECT_EQ(code(ValidateVCPreview(flag, kNow)), "trust_vc_preview_changed");
    EXPECT_EQ(code(ValidateVCPreview(*preview, kNow - 301)), "trust_vc_signature_time_future");
    EXPECT_EQ(code(ValidateVCPreview(*preview, kNow - 300)), "ok");
    EXPECT_EQ(code(PrepareVC(container(), kNow + 7 * 86'400)), "trust_vc_package_not_current");
    EXPECT_EQ(code(PrepareVC(container(), kMaxDateSeconds + 1)), "trust_vc_time_invalid");

    // A copy whose permission has ended gets no companion.
    const Person author = Person::make("vc-author", 99);
    auto withCopy = Sealed(signer, Input(signer, {}, {CopySource(author, signer.subject, 3, "body", kNow + 8 * 86'400)}));
    ASSERT_TRUE(withCopy) << withCopy.error().text();
    EXPECT_EQ(code(PrepareVC(*withCopy, kNow)), "ok");
    EXPECT_EQ(code(PrepareVC(*withCopy, kNow + 8 * 86'400 - 1)), "trust_vc_package_not_current");
}

TEST_F(TrustVC, BundleAndEncodingRules) {
    const Value b = bundle(container());
    auto changed = [&](const char* name, Value v) {
        Value out = b;
        out.object().insert_or_assign(name, std::move(v));
        return out;
    };
    const std::string token = b.find("credential")->string();
    const auto parts = *identityformat::splitToken(token);
    const std::string headerBytes = *identityformat::DecodeBase64URL(parts[0]);
    const std::string payloadBytes = *identityformat::DecodeBase64URL(parts[1]);
    Value fifth = b;
    fifth.object().insert_or_assign("extra", Value(1));
    Value spaced = withToken(b, R"({"alg": "Ed25519","typ":"vc+jwt","cty":"vc","kid":")" + signer.key.keyId + "\"}",
                             payloadBytes);
    Value extraHeader = withToken(
        b, R"({"alg":"Ed25519","typ":"vc+jwt","cty":"vc","kid":")" + signer.key.keyId + R"(","x":1})", payloadBytes);
    Value payloadOrder = *jstext::DecodeJSON(payloadBytes);
    std::string unordered = *canonical(payloadOrder);
    unordered = "{\"type\":[\"VerifiableCredential\"]," + unordered.substr(1);
    unordered.erase(unordered.rfind(",\"type\":[\"VerifiableCredential\"]"), 32);

    const std::pair<Value, const char*> rows[] = {
        {fifth, "invalid_trust_vc_bundle"},
        {changed("format", Value("other")), "invalid_trust_vc_bundle"},
        {changed("credential", Value("")), "invalid_trust_vc_bundle"},
        {changed("credential", Value(std::string(800'001, 'a'))), "invalid_trust_vc_bundle"},
        {changed("credential", Value(std::u16string{u'a', 0xD800})), "trust_vc_compact_encoding"},
        {changed("credential", Value(token + "==")), "trust_vc_compact_encoding"},
        {changed("credential", Value(std::string(parts[0]) + "." + std::string(parts[1]) + ".")), "trust_vc_compact_encoding"},
        {spaced, "trust_vc_header_encoding"},
        {extraHeader, "trust_vc_header_profile"},
        {withToken(b, headerBytes, unordered), "trust_vc_payload_encoding"},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(code(VerifyVC(input, pinned())), expected) << expected;

    const std::string text = *protocol::Encode(b);
    std::string big = text + std::string(kMaxBundleUnits + 1 - protocol::TextLength(text), ' ');
    EXPECT_EQ(code(VerifyVC(Value(big), pinned())), "trust_vc_package_limit");
    EXPECT_EQ(code(VerifyVC(Value(Array{}), pinned())), "invalid_trust_vc_bundle");
}

TEST_F(TrustVC, IssuerKeysAndTimes) {
    const Value b = bundle(container());
    EXPECT_EQ(code(VerifyVC(b, VCVerifyOptions{.Now = kNow})), "trust_vc_issuer_pin_required");
    auto options = pinned();
    options.TrustedIssuers[issuer][signer.key.keyId].Revoked = true;
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_issuer_pin_revoked");
    options = pinned();
    options.TrustedIssuers[issuer][signer.key.keyId].PublicKeyPEM = x.key.pem;
    EXPECT_EQ(code(VerifyVC(b, options)), "identity_control_chain_signature_invalid");
    options = pinned();
    options.TrustedIssuers[issuer][signer.key.keyId].NotBefore = kNow;
    EXPECT_EQ(code(VerifyVC(b, options)), "ok");
    options.TrustedIssuers[issuer][signer.key.keyId].NotAfter = kNow - 1;
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_issuer_pin_interval");
    options = pinned();
    options.TrustedIssuers[issuer][signer.key.keyId].NotBefore = -kMaxSafeInteger - 1;
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_issuer_pin_interval");

    EXPECT_EQ(code(VerifyVC(b, pinned(kNow + 7 * 86'400))), "trust_vc_document_profile");
    EXPECT_EQ(code(VerifyVC(b, pinned(kMaxDateSeconds + 1))), "trust_vc_time_invalid");
    // A credential prepared 300 s ahead of the receiver's clock verifies; 301 s does not.
    const Value package = container();
    auto ahead = [&](int64_t lead) {
        auto preview = PrepareVC(package, kNow + lead);
        auto token = KeySigner(signer.key)(member(*preview, "payloadJson")->string(), *member(*preview, "protectedHeader"));
        Value out(Object{{"format", Value(kVCFormat)}, {"mediaType", Value("application/vc+jwt")},
                         {"credential", Value(*token)}, {"package", package}});
        return VerifyVC(out, pinned(kNow));
    };
    EXPECT_EQ(code(ahead(300)), "ok");
    EXPECT_EQ(code(ahead(301)), "trust_vc_signature_time_mismatch");

    options = pinned();
    options.ExpectedIssuer = "urn:nimbra:subject:" + x.subject;
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_expected_issuer_mismatch");
    options = pinned();
    options.ExpectedSubject = "nope";
    EXPECT_EQ(code(VerifyVC(b, options)), "invalid_trust_subject");
    options.ExpectedSubject = x.subject;
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_expected_subject_mismatch");
    options.ExpectedSubject = signer.subject;
    EXPECT_EQ(code(VerifyVC(b, options)), "ok");
}

TEST_F(TrustVC, AudienceRules) {
    const Value b = bundle(container(subjectsAudience()));
    const Value credential = *jstext::DecodeJSON(*identityformat::DecodeBase64URL((*identityformat::splitToken(
        b.find("credential")->string()))[1]));
    EXPECT_EQ(*protocol::Encode(*member(credential, "aud")),
              *protocol::Encode(Value(Array{Value("urn:nimbra:subject:" + x.subject), Value("urn:nimbra:subject:" + y.subject)})));
    auto options = pinned();
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_audience_required");
    options.Audience = y.subject;
    EXPECT_EQ(code(VerifyVC(b, options)), "ok");
    options.Audience = z.subject;
    EXPECT_EQ(code(VerifyVC(b, options)), "trust_vc_audience_mismatch");

    const Value open = bundle(container());
    options = pinned();
    EXPECT_EQ(code(VerifyVC(open, options)), "ok");
    options.Audience = "not-a-subject";
    EXPECT_EQ(code(VerifyVC(open, options)), "invalid_trust_subject");
    EXPECT_EQ(SubjectURI("XQID1").error().code(), "invalid_trust_subject");
}

}  // namespace
}  // namespace nimbra::trustpackages
