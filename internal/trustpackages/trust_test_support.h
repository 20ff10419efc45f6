// Test and benchmark support: genuine identities, sources with signed author
// permissions, and package inputs that prepare and seal.
#pragma once

#include <string>
#include <utility>

#include "signedresponses/trust_identity.h"
#include "identityformat/control_chain_test_support.h"
#include "identityformat/sign.h"
#include "identityformat/trust_signature.h"
#include "protocol/ordered.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages::testing {

using identityformat::testing::Key;

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr std::string_view kEndpoint = "https://collab.example";

// A portable identity known only from its genesis proof.
struct Person {
    Key key;
    std::string subject;
    Value document;

    static Person make(std::string_view tag, uint64_t issue = 42) {
        Key key = Key::make(tag);
        const std::string nonce(24, tag.empty() ? 'n' : tag[0]);
        std::string subject = identityformat::testing::MintSubject('1', issue, key.pem, nonce);
        Value document(Object{{"subjectId", Value(subject)},
                              {"genesisProof", Value(Object{{"version", Value(1)},
                                                            {"publicKeyPem", Value(key.pem)},
                                                            {"nonce", Value(identityformat::Base64URL(nonce))}})},
                              {"events", Value(Array{})},
                              {"authority", Value()},
                              {"checkedAt", Value(kNow - 60)}});
        return Person{std::move(key), std::move(subject), std::move(document)};
    }
};

inline std::string TestUUID(int n) { return identityformat::testing::TestUUID(n); }

inline Value Claim(int n, std::string_view text) {
    return Value(Object{{"id", Value(TestUUID(n))},
                        {"text", Value(text)},
                        {"authority", Value("self-asserted")},
                        {"capabilityVerified", Value(false)}});
}

inline Value Ref(std::string_view kind, int n, int64_t version = 1) {
    return Value(Object{{"endpoint", Value(kEndpoint)},
                        {"kind", Value(kind)},
                        {"id", Value(TestUUID(n))},
                        {"version", Value(version)}});
}

inline Value ReferenceSource(const std::string& author, Value ref) {
    return Value(Object{{"ref", std::move(ref)},
                        {"authorId", Value(author)},
                        {"sourceHash", Value(identityformat::Digest("reference"))},
                        {"authority", Value("participant-reported")},
                        {"sourceState", Value("current")},
                        {"checkedAt", Value(kNow - 100)},
                        {"mode", Value("reference")},
                        {"signatureEvidence", Value("not-provided")},
                        {"referenceBasis", Value("public-reference")},
                        {"limitations", Value(Array{})}});
}

inline Value CISource(const std::string& subject, int n, int64_t sourceExpiresAt) {
    Value ref = Ref("ci-proof-v2", n);
    return Value(Object{{"profile", Value("nimbra-ci-proof-v2-reference/1")},
                        {"ref", std::move(ref)},
                        {"issuer", Value(kEndpoint)},
                        {"associatedSubjectId", Value(subject)},
                        {"sourceHash", Value(identityformat::Digest("ci"))},
                        {"sourceSignatureHash", Value(identityformat::Digest("ci-signature"))},
                        {"sourceExpiresAt", Value(sourceExpiresAt)},
                        {"authority", Value("ci-observation")},
                        {"sourceState", Value("current")},
                        {"checkedAt", Value(kNow - 100)},
                        {"mode", Value("reference")},
                        {"signatureEvidence", Value("not-provided")},
                        {"referenceBasis", Value("associated-subject-reference")},
                        {"limitations", Value(Array{Value("observed by the CI service only")})}});
}

// A source permission record of author for grantee, as the service writes it.
inline Object PermissionRecord(const Person& author, const std::string& grantee, const Value& ref,
                               const std::string& sourceHash, int64_t expiresAt = kNow + 20 * 86'400) {
    return Object{{"version", Value(1)},
                  {"type", Value("nimbra-trust-source-permission")},
                  {"id", Value(TestUUID(900))},
                  {"operationId", Value(TestUUID(901))},
                  {"subjectId", Value(author.subject)},
                  {"bindingId", Value(TestUUID(902))},
                  {"endpoint", Value(kEndpoint)},
                  {"kind", Value("grant")},
                  {"grantee", Value(grantee)},
                  {"source", ref},
                  {"sourceHash", Value(sourceHash)},
                  {"originalSignatureHash", Value()},
                  {"audience", Value(Object{{"kind", Value("public")}})},
                  {"purpose", Value("trust-package-only")},
                  {"permission", Value("copy-exact-authored-record")},
                  {"trainingAllowed", Value(false)},
                  {"onlineAccessGranted", Value(false)},
                  {"sourceAuthorDeclaration",
                   Value("I authorize the exact authored record; no third-party source bodies are included")},
                  {"keyId", Value(author.key.keyId)},
                  {"epoch", Value(0)},
                  {"chainHead", Value()},
                  {"issuedAt", Value(kNow - 3600)},
                  {"expiresAt", Value(expiresAt)}};
}

inline std::string SignPermission(const Person& author, std::string_view recordText) {
    return *identityformat::SignIdentityPayload(author.key.priv, recordText, signedresponses::kTrustSourcePermissionKind);
}

// A copied source of the author's record with a signed permission for grantee.
inline Value CopySource(const Person& author, const std::string& grantee, int n, std::string body = "exact record",
                        int64_t grantExpiresAt = kNow + 20 * 86'400) {
    Value ref = Ref("evidence", n);
    const std::string hash = identityformat::Digest(body);
    const std::string record =
        *protocol::Encode(Value(PermissionRecord(author, grantee, ref, hash, grantExpiresAt)));
    return Value(Object{{"ref", std::move(ref)},
                        {"authorId", Value(author.subject)},
                        {"sourceHash", Value(hash)},
                        {"authority", Value("participant-reported")},
                        {"sourceState", Value("current")},
                        {"checkedAt", Value(kNow - 100)},
                        {"mode", Value("copy")},
                        {"signatureEvidence", Value("not-provided")},
                        {"referenceBasis", Value("explicit-trust-permission")},
                        {"limitations", Value(Array{})},
                        {"bodyText", Value(std::move(body))},
                        {"permission", Value(Object{{"signed", Value(SignPermission(author, record))},
                                                    {"identity", author.document},
                                                    {"status", Value("active")},
                                                    {"checkedAt", Value(kNow - 100)}})}});
}

inline Value Input(const Person& signer, Array claims, Array sources, Value audience = Value(Object{{"kind",
                                                                                                    Value("public")}}),
                   int64_t issuedAt = kNow, int64_t expiresAt = kNow + 7 * 86'400) {
    return Value(Object{{"identity", signer.document},
                        {"keyId", Value(signer.key.keyId)},
                        {"epoch", Value(0)},
                        {"audience", std::move(audience)},
                        {"issuedAt", Value(issuedAt)},
                        {"expiresAt", Value(expiresAt)},
                        {"claims", Value(std::move(claims))},
                        {"sources", Value(std::move(sources))}});
}

inline std::string SignManifest(const Person& signer, const Value& preview) {
    return *identityformat::SignIdentityPayload(signer.key.priv, preview.find("manifestJson")->string(),
                                          identityformat::kTrustPackageKind);
}

// Prepares and seals the input with the signer's key at kNow.
inline Result<Value> Sealed(const Person& signer, const Value& input) {
    auto preview = TRY(Prepare(input, kNow));
    return Seal(preview, SignManifest(signer, preview), kNow);
}

// The system's credential signer over a device key.
inline VCSigner KeySigner(const Key& key) {
    return [&key](const std::string& payload, const Value& header) -> Result<std::string> {
        std::string token = identityformat::Base64URL(TRY(encodeVCHeader(header))) + "." + identityformat::Base64URL(payload);
        const std::string signature = TRY(identityformat::SignEd25519(key.priv, token));
        return token + "." + identityformat::Base64URL(signature);
    };
}

}  // namespace nimbra::trustpackages::testing
