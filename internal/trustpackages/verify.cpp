// Offline verification of a readable trust package into its report.
#include "identityformat/sign.h"
#include "identityformat/trust_signature.h"
#include "protocol/members.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

constexpr std::string_view kCIProfile = "nimbra-ci-proof-v2-reference/1";

Value copyOf(const Value* value) { return value == nullptr ? Value() : *value; }

Value invalidOriginal() {
    return Value(Object{{"status", Value("invalid")},
                        {"meaning", Value("outer-signature-does-not-repair-inner-signature")}});
}

// Whether a device of the author's identity signed a consent naming the
// author and the record's digest.
bool consentFound(const Value& source, const Value& original) {
    const Value* identityDoc = member(original, "identity");
    auto state = VerifyPortableIdentity(*identityDoc);
    if (!state) return false;
    const std::string& token = plainText(member(original, "signed"));
    for (const auto& device : member(*state, "devices")->array()) {
        auto payload = identityformat::OpenTrustConsentSignature(token, plainText(member(device, "publicKey")));
        if (!payload) continue;
        auto consent = decodeSignedObject(*payload, kInvalidInput);
        if (!consent) continue;
        if (equalValue(member(*consent, "subjectId"), member(source, "authorId")) &&
            equalValue(member(*consent, "payloadHash"), member(source, "sourceHash")))
            return true;
    }
    return false;
}

Value sourceReport(const Value& source, const Value& manifest, const VerifyOptions& options) {
    Object report{{"ref", copyOf(member(source, "ref"))},
                  {"authority", copyOf(member(source, "authority"))},
                  {"checkedAt", copyOf(member(source, "checkedAt"))},
                  {"declaredSourceState", copyOf(member(source, "sourceState"))}};
    if (plainText(member(source, "mode")) == "reference") {
        report.insert_or_assign("reproductionPermission",
                                Value(Object{{"status", Value("not-required-for-reference")},
                                             {"currentRevocationChecked", Value(false)}}));
    } else {
        auto permission = VerifyPermissionProof(member(source, "permission"), source,
                                                plainText(member(manifest, "subjectId")), member(manifest, "audience"),
                                                options.Now, readInt(member(manifest, "expiresAt")));
        if (permission) {
            permission->object().insert_or_assign("status", Value("signature-and-scope-valid"));
            report.insert_or_assign("reproductionPermission", std::move(*permission));
        } else {
            report.insert_or_assign("reproductionPermission", Value(Object{{"status", Value("invalid-or-expired")},
                                                                           {"currentRevocationChecked", Value(false)}}));
        }
    }
    report.insert_or_assign("originalSignature", originalSignatureStatus(source, options));
    report.insert_or_assign("capabilityVerified", Value(false));
    if (plainText(member(source, "profile")) == kCIProfile) {
        for (const char* name :
             {"profile", "issuer", "associatedSubjectId", "sourceHash", "sourceSignatureHash", "sourceExpiresAt"})
            report.insert_or_assign(name, copyOf(member(source, name)));
        report.insert_or_assign("sourceTemporalState",
                                Value(options.Now < readInt(member(source, "sourceExpiresAt"))
                                          ? "within-observed-signed-interval"
                                          : "expired"));
        report.insert_or_assign("issuerSignatureVerified", Value(false));
        report.insert_or_assign("currentSourceState", Value("not-checked"));
        report.insert_or_assign("sourceOwnershipVerified", Value(false));
        report.insert_or_assign("independentExecutionVerified", Value(false));
    }
    return Value(std::move(report));
}

}  // namespace

Value originalSignatureStatus(const Value& source, const VerifyOptions& options) {
    const Value* original = member(source, "originalSignature");
    if (original == nullptr || !original->isAnyObject()) {
        if (plainText(member(source, "signatureEvidence")) == "legacy-verified-record")
            return Value(Object{{"status", Value("legacy-verified-record-no-original-jws")}});
        return Value(Object{{"status", Value("not-provided")}});
    }
    const std::string& profile = plainText(member(*original, "profile"));
    if (profile == "nimbra-consent" && member(*original, "identity") != nullptr) {
        if (!consentFound(source, *original)) return invalidOriginal();
        return Value(Object{{"status", Value("original-author-signature-valid")},
                            {"meaning", Value("signed-consent-binds-exact-record-hash; claim-truth-not-certified")},
                            {"currentRevocationChecked", Value(false)}});
    }
    if (profile == "nimbra-proof") return originalProofStatus(source, *original, options, invalidOriginal());
    return Value(Object{{"status", Value("not-checked")}, {"reason", Value("unsupported-inner-profile")}});
}

Result<Value> Verify(const Value& package, const VerifyOptions& options) {
    // 1. The container, from an object or its JSON text.
    Value decoded;
    const Value* container = &package;
    if (package.isString()) {
        if (protocol::TextLength(package.string()) > kMaxPackageUnits) return refuse("trust_package_too_large");
        decoded = TRY(decodeSignedObject(package.string(), "invalid_trust_container"));
        container = &decoded;
    } else if (!package.isObject()) {
        return refuse("invalid_trust_container");
    }
    // 2-3. Container and manifest shapes.
    TRY(parseContainer(*container));
    const Value& files = *member(*container, "files");
    const std::string manifestText = wireString(member(*container, "manifestJson"));
    auto manifest = TRY(decodeSignedObject(manifestText, "invalid_trust_manifest"));
    TRY(parseManifest(manifest));
    // 4. The files the manifest names.
    std::vector<std::string> seen;
    for (const auto& entry : member(manifest, "files")->array()) {
        const std::string& path = plainText(member(entry, "path"));
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) return refuse("trust_manifest_duplicate_path");
        seen.push_back(path);
        const std::string wire = wireString(member(files, path));
        if (static_cast<int64_t>(wire.size()) != readInt(member(entry, "bytes")) ||
            identityformat::Digest(wire) != plainText(member(entry, "sha256")))
            return refuse("trust_package_file_changed");
    }
    // 5. The identifier and the exact manifest text.
    Value unsigned_ = manifest;
    unsigned_.object().erase("packageId");
    auto withoutId = TRY(canonical(unsigned_));
    auto whole = TRY(canonical(manifest));
    if (identityformat::Digest(withoutId) != plainText(member(manifest, "packageId")) || whole != manifestText)
        return refuse("trust_manifest_changed");
    // 6-8. The signer's identity and device.
    auto identityDoc = TRY(decodeSignedObject(wireString(member(files, "identity.json")), kInvalidInput));
    auto state = TRY(VerifyPortableIdentity(identityDoc));
    if (!equalValue(member(manifest, "subjectId"), member(identityDoc, "subjectId")) ||
        !same(member(manifest, "chainHead"), member(state, "chainHead")))
        return refuse("trust_package_identity_mismatch");
    auto signer = TRY(portableSigner(state, plainText(member(manifest, "keyId")), readInt(member(manifest, "epoch"))));
    // 9. The signature over the manifest text.
    TRY(identityformat::VerifyTrustPackageSignature(wireString(member(*container, "signature")),
                                              plainText(member(signer, "publicKey")), whole));
    // 10-12. The objects document against the input rules and the manifest.
    auto objects = TRY(decodeSignedObject(wireString(member(files, "objects.json")), kInvalidInput));
    Object input{{"identity", identityDoc},
                 {"keyId", copyOf(member(manifest, "keyId"))},
                 {"epoch", copyOf(member(manifest, "epoch"))},
                 {"audience", copyOf(member(objects, "audience"))},
                 {"issuedAt", copyOf(member(objects, "issuedAt"))},
                 {"expiresAt", copyOf(member(objects, "expiresAt"))},
                 {"claims", copyOf(member(objects, "claims"))},
                 {"sources", copyOf(member(objects, "sources"))}};
    TRY(ParsePortableInput(Value(std::move(input))));
    if (!protocol::HasExactMembers(objects, {"version", "subjectId", "audience", "issuedAt", "expiresAt", "claims",
                                             "sources", "selectionCoverage", "independentlyVerifiedSourceCount"}) ||
        readInt(member(objects, "version")) != 1 ||
        !equalValue(member(objects, "subjectId"), member(manifest, "subjectId")) ||
        !same(member(objects, "audience"), member(manifest, "audience")) ||
        readInt(member(objects, "issuedAt")) != readInt(member(manifest, "issuedAt")) ||
        readInt(member(objects, "expiresAt")) != readInt(member(manifest, "expiresAt")) ||
        plainText(member(objects, "selectionCoverage")) != "user-selected-only; not-full-history" ||
        readInt(member(objects, "independentlyVerifiedSourceCount")) != 0)
        return refuse("trust_objects_changed");
    // 13. Distinct sources; references without bodies.
    const Array& sources = member(objects, "sources")->array();
    std::vector<std::string> keys;
    for (const auto& source : sources) {
        std::string key = sourceKey(member(source, "ref"));
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return refuse("trust_duplicate_source");
        keys.push_back(std::move(key));
        const Value* original = member(source, "originalSignature");
        if (plainText(member(source, "mode")) == "reference" &&
            (member(source, "bodyText") != nullptr || (original != nullptr && !original->isNull())))
            return refuse("trust_reference_has_body");
    }
    // 14. The summary, unit for unit.
    auto rendered = TRY(RenderSummary(objects));
    if (units(&rendered) != units(member(files, "summary.md"))) return refuse("trust_summary_changed");
    // 15. Source reports.
    Array reports;
    reports.reserve(sources.size());
    for (const auto& source : sources) {
        if (plainText(member(source, "mode")) == "copy" &&
            identityformat::Digest(wireString(member(source, "bodyText"))) != plainText(member(source, "sourceHash")))
            return refuse("trust_source_copy_hash_changed");
        reports.push_back(sourceReport(source, manifest, options));
    }
    // 16. The report.
    const int64_t issuedAt = readInt(member(manifest, "issuedAt"));
    const int64_t expiresAt = readInt(member(manifest, "expiresAt"));
    const char* temporal = options.Now >= expiresAt            ? "expired"
                           : issuedAt > options.Now + 300      ? "future-signer-declared-time"
                                                               : "within-declared-interval";
    return Value(Object{
        {"packageId", copyOf(member(manifest, "packageId"))},
        {"subjectId", copyOf(member(manifest, "subjectId"))},
        {"integrity", Value("valid")},
        {"signature", Value("valid-for-included-control-history")},
        {"historicalControl", Value(Object{{"epoch", copyOf(member(state, "epoch"))},
                                           {"sequence", copyOf(member(state, "sequence"))},
                                           {"chainHead", copyOf(member(state, "chainHead"))}})},
        {"temporalState", Value(temporal)},
        {"issuedAt", copyOf(member(manifest, "issuedAt"))},
        {"expiresAt", copyOf(member(manifest, "expiresAt"))},
        {"timestampAuthority", Value("signer-declared-time")},
        {"onlineCurrentState", Value("not-checked")},
        {"currentRevocationChecked", Value(false)},
        {"capabilityVerified", Value(false)},
        {"claims", copyOf(member(objects, "claims"))},
        {"sources", Value(std::move(reports))},
        {"summary", copyOf(member(files, "summary.md"))},
        {"onlineAccessGranted", Value(false)},
        {"importedBusinessFacts", Value(0)},
    });
}

}  // namespace nimbra::trustpackages
