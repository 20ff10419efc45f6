// Shape rules of the package documents: identity, sources, claims, the package
// input, the manifest and the container.
#include <algorithm>

#include "jstext/jstext.h"
#include "protocol/members.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool oneOf(const Value* value, std::initializer_list<std::string_view> allowed) {
    return value != nullptr && value->isString() &&
           std::find(allowed.begin(), allowed.end(), value->string()) != allowed.end();
}

bool genesisProof(const Value* value) {
    return value != nullptr && protocol::HasExactMembers(*value, {"version", "publicKeyPem", "nonce"}) &&
           integer(member(*value, "version"), 1) && readInt(member(*value, "version")) == 1 &&
           boundedText(member(*value, "publicKeyPem"), 0, 256) && boundedText(member(*value, "nonce"), 0, 100);
}

bool originalSignature(const Value* value) {
    if (value == nullptr || !value->isObject() ||
        !protocol::HasMembers(*value, {"profile", "signed"}, {"identity", "issuer", "keyId"}))
        return false;
    if (!oneOf(member(*value, "profile"), {"nimbra-consent", "nimbra-proof", "unrecognized"}) ||
        !boundedText(member(*value, "signed"), 0, 48'000))
        return false;
    const Value* identity = member(*value, "identity");
    const Value* issuer = member(*value, "issuer");
    const Value* keyId = member(*value, "keyId");
    return (identity == nullptr || identityDocument(identity)) && (issuer == nullptr || origin(issuer)) &&
           (keyId == nullptr || boundedText(keyId, 0, 160));
}

bool ciReference(const Value& source) {
    if (!protocol::HasExactMembers(source, {"profile", "ref", "issuer", "associatedSubjectId", "sourceHash",
                                            "sourceSignatureHash", "sourceExpiresAt", "authority", "sourceState",
                                            "checkedAt", "mode", "signatureEvidence", "referenceBasis",
                                            "limitations"}))
        return false;
    const Value* ref = member(source, "ref");
    if (!sourceRef(ref) || !textIs(member(*ref, "kind"), "ci-proof-v2") || readInt(member(*ref, "version")) != 1 ||
        member(*ref, "caseId") != nullptr || member(*ref, "taskId") != nullptr)
        return false;
    const Value* issuer = member(source, "issuer");
    if (!origin(issuer) || !equalValue(issuer, member(*ref, "endpoint"))) return false;
    if (!matches(member(source, "associatedSubjectId"), subjectPattern()) ||
        !matches(member(source, "sourceHash"), hashPattern()) ||
        !matches(member(source, "sourceSignatureHash"), hashPattern()))
        return false;
    if (!integer(member(source, "sourceExpiresAt"), 0) || !integer(member(source, "checkedAt"), 0) ||
        readInt(member(source, "sourceExpiresAt")) <= readInt(member(source, "checkedAt")))
        return false;
    return textIs(member(source, "authority"), "ci-observation") && textIs(member(source, "sourceState"), "current") &&
           textIs(member(source, "mode"), "reference") && textIs(member(source, "signatureEvidence"), "not-provided") &&
           textIs(member(source, "referenceBasis"), "associated-subject-reference") &&
           limitations(member(source, "limitations"));
}

bool generalSource(const Value& source) {
    if (!protocol::HasMembers(source,
                              {"ref", "authorId", "sourceHash", "authority", "sourceState", "checkedAt", "mode",
                               "signatureEvidence", "referenceBasis", "limitations"},
                              {"bodyText", "permission", "originalSignature"}))
        return false;
    if (!sourceRef(member(source, "ref")) || !matches(member(source, "authorId"), subjectPattern()) ||
        !matches(member(source, "sourceHash"), hashPattern()))
        return false;
    if (!oneOf(member(source, "authority"),
               {"participant-reported", "self-asserted", "verification-record", "ci-observation"}) ||
        !oneOf(member(source, "sourceState"), {"current", "superseded", "expired", "revoked", "unavailable", "unknown"}) ||
        !integer(member(source, "checkedAt"), 0) || !oneOf(member(source, "mode"), {"reference", "copy"}) ||
        !oneOf(member(source, "signatureEvidence"), {"original-signature", "legacy-verified-record", "not-provided"}) ||
        !oneOf(member(source, "referenceBasis"),
               {"own-authored-reference", "public-reference", "explicit-trust-permission"}) ||
        !limitations(member(source, "limitations")))
        return false;
    const Value* body = member(source, "bodyText");
    const Value* permission = member(source, "permission");
    const Value* original = member(source, "originalSignature");
    return (body == nullptr || boundedText(body, 0, 48'000)) && (permission == nullptr || permissionProof(permission)) &&
           (original == nullptr || originalSignature(original));
}

bool fileEntry(const Value& entry) {
    return protocol::HasExactMembers(entry, {"path", "sha256", "bytes"}) &&
           oneOf(member(entry, "path"), {"summary.md", "objects.json", "identity.json"}) &&
           matches(member(entry, "sha256"), hashPattern()) && integer(member(entry, "bytes"), 0) &&
           readInt(member(entry, "bytes")) <= 2'000'000;
}

// A claim with its text trimmed, or none when it breaks a rule.
std::optional<Value> normalisedClaim(const Value& claim) {
    if (!protocol::HasExactMembers(claim, {"id", "text", "authority", "capabilityVerified"}) ||
        !matches(member(claim, "id"), uuidPattern()) || !textIs(member(claim, "authority"), "self-asserted"))
        return std::nullopt;
    const Value* verified = member(claim, "capabilityVerified");
    const Value* text = member(claim, "text");
    if (!verified->isBool() || verified->asBool() || !isText(text)) return std::nullopt;
    Value trimmed = textValue(jstext::String(units(text)).Trim().units());
    const std::size_t n = codePoints(trimmed);
    if (n < 1 || n > 4'000) return std::nullopt;
    Value out = claim;
    out.object().insert_or_assign("text", std::move(trimmed));
    return out;
}

}  // namespace

bool limitations(const Value* value) {
    if (value == nullptr || !value->isArray() || value->array().size() > 16) return false;
    return std::all_of(value->array().begin(), value->array().end(),
                       [](const Value& item) { return boundedText(&item, 0, 500); });
}

bool identityDocument(const Value* value) {
    if (value == nullptr ||
        !protocol::HasExactMembers(*value, {"subjectId", "genesisProof", "events", "authority", "checkedAt"}))
        return false;
    const Value* events = member(*value, "events");
    const Value* authority = member(*value, "authority");
    if (!matches(member(*value, "subjectId"), subjectPattern()) || !genesisProof(member(*value, "genesisProof")) ||
        !events->isArray() || events->array().size() > 10'000 || !(authority->isNull() || origin(authority)) ||
        !integer(member(*value, "checkedAt"), 0))
        return false;
    return std::all_of(events->array().begin(), events->array().end(),
                       [](const Value& event) { return event.isObject(); });
}

bool permissionProof(const Value* value) {
    return value != nullptr && protocol::HasExactMembers(*value, {"signed", "identity", "status", "checkedAt"}) &&
           boundedText(member(*value, "signed"), 0, 30'000) && identityDocument(member(*value, "identity")) &&
           oneOf(member(*value, "status"), {"active", "revoked", "expired", "unknown"}) &&
           integer(member(*value, "checkedAt"), 0);
}

bool sourceSnapshot(const Value* value) {
    if (value == nullptr || !value->isObject()) return false;
    if (textIs(member(*value, "profile"), "nimbra-ci-proof-v2-reference/1")) return ciReference(*value);
    if (member(*value, "profile") != nullptr) return false;
    return generalSource(*value);
}

Result<Value> ParsePortableInput(const Value& in) {
    if (!protocol::HasExactMembers(
            in, {"identity", "keyId", "epoch", "audience", "issuedAt", "expiresAt", "claims", "sources"}))
        return refuse(kInvalidInput);
    const Value* identity = member(in, "identity");
    if (!identityDocument(identity) || !matches(member(in, "keyId"), hashPattern())) return refuse(kInvalidInput);
    if (!integer(member(in, "epoch"), 0) || !audience(member(in, "audience"))) return refuse(kInvalidInput);
    const Value* issuedAt = member(in, "issuedAt");
    const Value* expiresAt = member(in, "expiresAt");
    if (!integer(issuedAt, 0) || !integer(expiresAt, 0)) return refuse(kInvalidInput);
    const int64_t issued = readInt(issuedAt), expires = readInt(expiresAt);
    if (issued >= expires || expires - issued > kMaxSpanSeconds) return refuse(kInvalidInput);
    const Value* claims = member(in, "claims");
    const Value* sources = member(in, "sources");
    if (!claims->isArray() || !sources->isArray() || claims->array().size() > 50 || sources->array().size() > 50 ||
        (claims->array().empty() && sources->array().empty()))
        return refuse(kInvalidInput);
    Array normalised;
    normalised.reserve(claims->array().size());
    for (const auto& claim : claims->array()) {
        auto out = normalisedClaim(claim);
        if (!out) return refuse(kInvalidInput);
        normalised.push_back(std::move(*out));
    }
    const Value* subject = member(*identity, "subjectId");
    for (const auto& source : sources->array()) {
        if (!sourceSnapshot(&source)) return refuse(kInvalidInput);
        if (textIs(member(source, "profile"), "nimbra-ci-proof-v2-reference/1") &&
            (!equalValue(member(source, "associatedSubjectId"), subject) ||
             readInt(member(source, "sourceExpiresAt")) < expires))
            return refuse(kInvalidInput);
    }
    Value out = in;
    out.object().insert_or_assign("claims", Value(std::move(normalised)));
    return out;
}

Result<void> parseManifest(const Value& manifest) {
    auto bad = [] { return refuse("invalid_trust_manifest"); };
    if (!protocol::HasExactMembers(manifest, {"version", "type", "packageId", "subjectId", "keyId", "epoch",
                                              "chainHead", "audience", "issuedAt", "expiresAt", "files",
                                              "integrityMeaning", "onlineCurrentState", "timestampAuthority"}))
        return bad();
    const Value* version = member(manifest, "version");
    const Value* chainHead = member(manifest, "chainHead");
    const Value* files = member(manifest, "files");
    if (!integer(version, 1) || readInt(version) != 1 || !textIs(member(manifest, "type"), "nimbra-readable-trust") ||
        !matches(member(manifest, "packageId"), hashPattern()) ||
        !matches(member(manifest, "subjectId"), subjectPattern()) || !matches(member(manifest, "keyId"), hashPattern()) ||
        !integer(member(manifest, "epoch"), 0) || !(chainHead->isNull() || matches(chainHead, hashPattern())) ||
        !audience(member(manifest, "audience")) || !integer(member(manifest, "issuedAt"), 0) ||
        !integer(member(manifest, "expiresAt"), 0) || !files->isArray() || files->array().size() != 3 ||
        !textIs(member(manifest, "integrityMeaning"), "package-signature-does-not-certify-contained-claims") ||
        !textIs(member(manifest, "onlineCurrentState"), "not-checked") ||
        !textIs(member(manifest, "timestampAuthority"), "signer-declared-time"))
        return bad();
    if (!std::all_of(files->array().begin(), files->array().end(), fileEntry)) return bad();
    return {};
}

Result<void> parseContainer(const Value& container) {
    auto bad = [] { return refuse("invalid_trust_container"); };
    if (!protocol::HasExactMembers(container, {"format", "files", "manifestJson", "signature"}) ||
        !textIs(member(container, "format"), kFormat))
        return bad();
    const Value* files = member(container, "files");
    if (!protocol::HasExactMembers(*files, {"summary.md", "objects.json", "identity.json"}) ||
        !boundedText(member(*files, "summary.md"), 0, 500'000) ||
        !boundedText(member(*files, "objects.json"), 0, 2'000'000) ||
        !boundedText(member(*files, "identity.json"), 0, 2'000'000) ||
        !boundedText(member(container, "manifestJson"), 0, 20'000) ||
        !boundedText(member(container, "signature"), 0, 40'000))
        return bad();
    return {};
}

}  // namespace nimbra::trustpackages
