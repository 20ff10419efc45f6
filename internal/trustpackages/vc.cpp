// The verifiable-credential companion: a self-issued VC-JOSE credential that
// the package's subject signed exactly this package, its preview, sealing and
// offline verification against a receiver's chosen issuer key.
#include <openssl/evp.h>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "identityformat/trust_signature.h"
#include "protocol/members.h"
#include "protocol/ordered.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

constexpr std::string_view kMediaType = "application/vc+jwt";
constexpr std::string_view kSubjectPrefix = "urn:nimbra:subject:";
constexpr int64_t kClockLead = 300;

const Value kNull;

const Value& orNull(const Value* value) { return value == nullptr ? kNull : *value; }

bool inDateRange(int64_t t) { return t >= 0 && t <= kMaxDateSeconds; }

std::string sha384Base64(std::string_view bytes) {
    unsigned char digest[48];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha384(), nullptr);
    unsigned char text[72];
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

struct PackageDetails {
    Value manifest;
    Value report;
    Value signer;
};

Result<PackageDetails> vcPackageDetails(const Value& container, int64_t now) {
    TRY(parseContainer(container));
    auto report = TRY(Verify(container, VerifyOptions{.Now = now, .TrustedIssuers = {}}));
    auto manifest = TRY(decodeSignedObject(wireString(member(container, "manifestJson")), "invalid_trust_manifest"));
    TRY(parseManifest(manifest));
    auto identityDoc = TRY(decodeSignedObject(wireString(member(*member(container, "files"), "identity.json")),
                                              kInvalidInput));
    auto state = TRY(VerifyPortableIdentity(identityDoc));
    for (const auto& device : member(state, "devices")->array()) {
        if (equalValue(member(device, "keyId"), member(manifest, "keyId")) &&
            readInt(member(device, "epoch")) == readInt(member(manifest, "epoch")))
            return PackageDetails{std::move(manifest), std::move(report), device};
    }
    return refuse("trust_vc_signer_mismatch");
}

Result<Value> vcResource(const Value& container) {
    const std::string text = TRY(canonical(container));
    return Value(Object{{"id", Value("urn:sha256:" + identityformat::Digest(text))},
                        {"mediaType", Value("application/json")},
                        {"digestSRI", Value("sha384-" + sha384Base64(text))}});
}

Result<Value> credentialFor(const Value& manifest, const Value& summary, const Value& resource, int64_t iat) {
    const std::string subject = TRY(SubjectURI(plainText(member(manifest, "subjectId"))));
    const int64_t issuedAt = readInt(member(manifest, "issuedAt"));
    const int64_t expiresAt = readInt(member(manifest, "expiresAt"));
    if (!inDateRange(issuedAt) || !inDateRange(expiresAt)) return refuse("trust_vc_time_invalid");
    Object credential{
        {"@context", Value(Array{Value(kVCContext)})},
        {"type", Value(Array{Value("VerifiableCredential")})},
        {"id", Value("urn:nimbra:trust-package:" + plainText(member(manifest, "packageId")) + ":vc-jose:" +
                     std::to_string(iat))},
        {"issuer", Value(subject)},
        {"credentialSubject", Value(Object{{"id", Value(subject)}, {"description", summary}})},
        {"name", Value("Self-issued attestation of a selected Nimbra trust package")},
        {"description", Value("The identified subject signs this selected package. This does not certify its "
                              "contained claims, institutional authority, capability, current permission, or "
                              "current revocation status.")},
        {"validFrom", Value(date(issuedAt))},
        {"validUntil", Value(date(expiresAt))},
        {"relatedResource", Value(Array{resource})},
        {"iss", Value(subject)},
        {"sub", Value(subject)},
        {"iat", Value(iat)},
        {"exp", orNull(member(manifest, "expiresAt"))},
    };
    const Value* audienceValue = member(manifest, "audience");
    if (plainText(member(*audienceValue, "kind")) == "subjects") {
        Array aud;
        for (const auto& id : member(*audienceValue, "subjectIds")->array())
            aud.emplace_back(TRY(SubjectURI(plainText(&id))));
        credential.insert_or_assign("aud", Value(std::move(aud)));
    }
    return Value(std::move(credential));
}

Result<void> parseVCBundle(const Value& bundle) {
    const Value* credential = member(bundle, "credential");
    if (!protocol::HasExactMembers(bundle, {"format", "mediaType", "credential", "package"}) ||
        plainText(member(bundle, "format")) != kVCFormat || plainText(member(bundle, "mediaType")) != kMediaType ||
        !boundedText(credential, 1, 800'000))
        return refuse("invalid_trust_vc_bundle");
    return parseContainer(*member(bundle, "package"));
}

Result<std::string> vcDecode(std::string_view part) {
    auto bytes = identityformat::DecodeBase64URL(part);
    if (!bytes || bytes->empty() || identityformat::Base64URL(*bytes) != part) return refuse("trust_vc_compact_encoding");
    return std::move(*bytes);
}

}  // namespace

Result<std::string> SubjectURI(std::string_view subject) {
    if (!re2::RE2::FullMatch(subject, subjectPattern())) return refuse("invalid_trust_subject");
    return std::string(kSubjectPrefix) + std::string(subject);
}

Result<std::string> encodeVCHeader(const Value& header) {
    protocol::OrderedObject ordered;
    for (const char* name : {"alg", "typ", "cty", "kid"}) ordered.set(name, orNull(member(header, name)));
    return protocol::EncodeJS(Value(std::move(ordered)));
}

Result<Value> PrepareVC(const Value& container, int64_t now) {
    if (!inDateRange(now)) return refuse("trust_vc_time_invalid");
    auto details = TRY(vcPackageDetails(container, now));
    const Value& manifest = details.manifest;
    if (!(readInt(member(manifest, "issuedAt")) <= now && now < readInt(member(manifest, "expiresAt"))))
        return refuse("trust_vc_package_not_current");
    for (const auto& source : member(details.report, "sources")->array())
        if (plainText(member(*member(source, "reproductionPermission"), "status")) == "invalid-or-expired")
            return refuse("trust_vc_reproduction_permission_unavailable");
    auto resource = TRY(vcResource(container));
    auto credential =
        TRY(credentialFor(manifest, orNull(member(*member(container, "files"), "summary.md")), resource, now));
    std::string payload = TRY(canonical(credential));
    return Value(Object{
        {"profile", Value(kVCFormat)},
        {"mediaType", Value(kMediaType)},
        {"package", container},
        {"credential", std::move(credential)},
        {"payloadJson", Value(std::move(payload))},
        {"protectedHeader", Value(Object{{"alg", Value("Ed25519")},
                                         {"typ", Value(identityformat::kTrustVCKind)},
                                         {"cty", Value("vc")},
                                         {"kid", orNull(member(manifest, "keyId"))}})},
        {"packageId", orNull(member(manifest, "packageId"))},
        {"issuerAuthority", Value("self-issued-package-attestation")},
        {"currentStatus", Value("unknown")},
        {"capabilityVerified", Value(false)},
        {"remotePublished", Value(false)},
        {"audienceEncrypted", Value(false)},
    });
}

Result<Value> ValidateVCPreview(const Value& preview, int64_t now) {
    const Value* credential = member(preview, "credential");
    const Value* iatValue = credential == nullptr ? nullptr : member(*credential, "iat");
    if (!inDateRange(now) || !integer(iatValue, 0) || readInt(iatValue) > kMaxDateSeconds)
        return refuse("trust_vc_time_invalid");
    const int64_t iat = readInt(iatValue);
    if (iat > now + kClockLead) return refuse("trust_vc_signature_time_future");
    auto rebuilt = TRY(PrepareVC(orNull(member(preview, "package")), iat));
    if (!same(&rebuilt, &preview)) return refuse("trust_vc_preview_changed");
    if (!(readInt(member(*credential, "exp")) > now)) return refuse("trust_vc_package_not_current");
    return rebuilt;
}

Result<std::string> SignVC(const Value& preview, int64_t now, const VCSigner& signer) {
    auto rebuilt = TRY(ValidateVCPreview(preview, now));
    if (!signer) return fail("trust_vc_signer_unavailable", 503);
    return signer(plainText(member(rebuilt, "payloadJson")), *member(rebuilt, "protectedHeader"));
}

Result<Value> SealVC(const Value& preview, std::string_view token, int64_t now) {
    auto rebuilt = TRY(ValidateVCPreview(preview, now));
    const Value& container = *member(rebuilt, "package");
    auto details = TRY(vcPackageDetails(container, now));
    const std::string issuer = TRY(SubjectURI(plainText(member(details.manifest, "subjectId"))));
    Value bundle(Object{{"format", Value(kVCFormat)},
                        {"mediaType", Value(kMediaType)},
                        {"credential", Value(token)},
                        {"package", container}});
    VCVerifyOptions options{.Now = now};
    options.TrustedIssuers[issuer][plainText(member(details.manifest, "keyId"))] =
        VCIssuerPin{.PublicKeyPEM = plainText(member(details.signer, "publicKey"))};
    const Value* audienceValue = member(details.manifest, "audience");
    if (plainText(member(*audienceValue, "kind")) == "subjects")
        options.Audience = plainText(&member(*audienceValue, "subjectIds")->array().front());
    TRY(VerifyVC(bundle, options));
    return bundle;
}

Result<Value> VerifyVC(const Value& input, const VCVerifyOptions& options) {
    // 1-3. Time, input form and bundle shape.
    if (!inDateRange(options.Now)) return refuse("trust_vc_time_invalid");
    Value decoded;
    const Value* bundle = &input;
    if (input.isString()) {
        if (protocol::TextLength(input.string()) > kMaxBundleUnits) return refuse("trust_vc_package_limit");
        decoded = TRY(decodeSignedObject(input.string(), "invalid_trust_vc_bundle"));
        bundle = &decoded;
    } else if (!input.isObject()) {
        return refuse("invalid_trust_vc_bundle");
    }
    TRY(parseVCBundle(*bundle));
    const Value& container = *member(*bundle, "package");

    // 4-8. The compact parts and their exact encodings.
    const std::string& token = plainText(member(*bundle, "credential"));
    auto parts = identityformat::splitToken(token);
    if (!parts) return refuse("trust_vc_compact_encoding");
    const std::string headerBytes = TRY(vcDecode((*parts)[0]));
    const std::string payloadBytes = TRY(vcDecode((*parts)[1]));
    TRY(vcDecode((*parts)[2]));
    if (!protocol::ValidUtf8(headerBytes) || !protocol::ValidUtf8(payloadBytes)) return refuse("trust_vc_compact_encoding");
    auto header = TRY(decodeSignedObject(headerBytes, "trust_vc_header_profile"));
    if (!protocol::HasExactMembers(header, {"alg", "cty", "kid", "typ"}) ||
        plainText(member(header, "alg")) != "Ed25519" || plainText(member(header, "typ")) != identityformat::kTrustVCKind ||
        plainText(member(header, "cty")) != "vc" || !matches(member(header, "kid"), hashPattern()))
        return refuse("trust_vc_header_profile");
    auto ordered = TRY(protocol::DecodeOrdered(headerBytes));
    if (TRY(protocol::EncodeJS(ordered)) != headerBytes) return refuse("trust_vc_header_encoding");
    auto payload = TRY(decodeSignedObject(payloadBytes, "trust_vc_payload_encoding"));
    if (TRY(canonical(payload)) != payloadBytes) return refuse("trust_vc_payload_encoding");

    // 9-10. The receiver's issuer key and the signature.
    const std::string& kid = plainText(member(header, "kid"));
    const std::string& issuer = plainText(member(payload, "issuer"));
    const VCIssuerPin* pin = nullptr;
    if (auto byIssuer = options.TrustedIssuers.find(issuer); byIssuer != options.TrustedIssuers.end())
        if (auto byKid = byIssuer->second.find(kid); byKid != byIssuer->second.end()) pin = &byKid->second;
    if (pin == nullptr || pin->PublicKeyPEM.empty()) return refuse("trust_vc_issuer_pin_required");
    if (pin->Revoked) return refuse("trust_vc_issuer_pin_revoked");
    auto opened = TRY(identityformat::VerifyTrustVCSignature(token, pin->PublicKeyPEM));
    if (opened.payload != payloadBytes || opened.kid != kid) return refuse("trust_vc_signature_invalid");

    // 11. The credential's own profile.
    const Value context(Array{Value(kVCContext)});
    const Value types(Array{Value("VerifiableCredential")});
    const Value* iss = member(payload, "iss");
    if (!same(member(payload, "@context"), &context) || !same(member(payload, "type"), &types) || iss == nullptr ||
        !iss->isString() || iss->string() != issuer || !(options.Now < readInt(member(payload, "exp"))))
        return refuse("trust_vc_document_profile");

    // 12-13. The package and its signer's key.
    auto details = TRY(vcPackageDetails(container, options.Now));
    const Value& manifest = details.manifest;
    if (plainText(member(details.signer, "publicKey")) != pin->PublicKeyPEM ||
        identityformat::Digest(pin->PublicKeyPEM) != kid || plainText(member(manifest, "keyId")) != kid)
        return refuse("trust_vc_issuer_key_mismatch");

    // 14-15. Signing time against the package and the pin.
    const Value* iatValue = member(payload, "iat");
    const int64_t iat = readInt(iatValue);
    if (!integer(iatValue, 0) || iat < readInt(member(manifest, "issuedAt")) || iat > options.Now + kClockLead ||
        iat >= readInt(member(manifest, "expiresAt")))
        return refuse("trust_vc_signature_time_mismatch");
    auto inBounds = [](int64_t t) { return t >= -kMaxSafeInteger && t <= kMaxSafeInteger; };
    if ((pin->NotBefore && (!inBounds(*pin->NotBefore) || iat < *pin->NotBefore)) ||
        (pin->NotAfter && (!inBounds(*pin->NotAfter) || iat > *pin->NotAfter)))
        return refuse("trust_vc_issuer_pin_interval");

    // 16. The credential rebuilt from the package.
    auto resource = TRY(vcResource(container));
    auto expected =
        TRY(credentialFor(manifest, orNull(member(*member(container, "files"), "summary.md")), resource, iat));
    if (!same(&payload, &expected)) return refuse("trust_vc_package_credential_mismatch");

    // 17-20. The receiver's expectations and the audience.
    if (options.ExpectedIssuer && *options.ExpectedIssuer != issuer) return refuse("trust_vc_expected_issuer_mismatch");
    if (options.ExpectedSubject) {
        const std::string expectedSubject = TRY(SubjectURI(*options.ExpectedSubject));
        const Value* subject = member(orNull(member(payload, "credentialSubject")), "id");
        if (subject == nullptr || !subject->isString() || subject->string() != expectedSubject)
            return refuse("trust_vc_expected_subject_mismatch");
    }
    if (!(readInt(member(manifest, "issuedAt")) <= options.Now && options.Now < readInt(member(manifest, "expiresAt"))))
        return refuse("trust_vc_package_not_current");
    const Value* audienceValue = member(manifest, "audience");
    if (plainText(member(*audienceValue, "kind")) == "subjects") {
        if (!options.Audience) return refuse("trust_vc_audience_required");
        bool listed = false;
        for (const auto& id : member(*audienceValue, "subjectIds")->array())
            listed = listed || plainText(&id) == *options.Audience;
        if (!listed) return refuse("trust_vc_audience_mismatch");
    }
    if (options.Audience) TRY(SubjectURI(*options.Audience));

    // 21. The result.
    return Value(Object{
        {"profile", Value(kVCFormat)},
        {"mediaType", Value(kMediaType)},
        {"integrity", Value("valid")},
        {"issuer", Value(issuer)},
        {"subjectId", orNull(member(manifest, "subjectId"))},
        {"packageId", orNull(member(manifest, "packageId"))},
        {"issuerAuthority", Value("self-issued-package-attestation")},
        {"issuerPinSelected", Value(true)},
        {"signature", Value("valid-for-selected-issuer-key-and-included-control-history")},
        {"temporalState", Value("within-declared-interval")},
        {"issuedAt", orNull(iatValue)},
        {"validFrom", orNull(member(payload, "validFrom"))},
        {"validUntil", orNull(member(payload, "validUntil"))},
        {"audience", orNull(audienceValue)},
        {"currentStatus", Value("unknown")},
        {"currentRevocationChecked", Value(false)},
        {"capabilityVerified", Value(false)},
        {"onlineAccessGranted", Value(false)},
        {"audienceEncrypted", Value(false)},
        {"ordinaryPackage", std::move(details.report)},
        {"importedBusinessFacts", Value(0)},
        {"networkRequests", Value(0)},
    });
}

}  // namespace nimbra::trustpackages
