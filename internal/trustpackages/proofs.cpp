// Portable identities, signer selection, copied sources' permission proofs and
// original CI proofs, all checked offline.
#include "signedresponses/trust_identity.h"
#include "identityformat/control_chain.h"
#include "identityformat/sign.h"
#include "identityformat/trust_signature.h"
#include "protocol/members.h"
#include "protocol/ordered.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

constexpr int64_t kClockLead = 300;

bool hasSigningScope(const Value* scopes) {
    if (scopes == nullptr || !scopes->isArray()) return false;
    for (const auto& scope : scopes->array())
        if (scope.isString() &&
            (scope.string() == "*" || scope.string() == "consent" || scope.string() == "manage-identity"))
            return true;
    return false;
}

Value device(std::string keyId, std::string publicKey, Value deviceId, Array scopes, int64_t epoch) {
    return Value(Object{{"keyId", Value(std::move(keyId))},
                        {"publicKey", Value(std::move(publicKey))},
                        {"deviceId", std::move(deviceId)},
                        {"scopes", Value(std::move(scopes))},
                        {"epoch", Value(epoch)}});
}

// The grant of the permission token that one of the author's devices signed,
// naming that same device's key.
std::optional<Value> findGrant(const Value& state, std::string_view token) {
    const Value* devices = member(state, "devices");
    if (devices == nullptr || !devices->isArray()) return std::nullopt;
    for (const auto& entry : devices->array()) {
        const Value* publicKey = member(entry, "publicKey");
        auto payload = signedresponses::VerifyTrustPermissionResponse(token, plainText(publicKey));
        if (!payload) continue;
        auto record = decodeSignedObject(*payload, kInvalidInput);
        if (!record || !ParsePermission(*record)) continue;
        auto signer = portableSigner(state, plainText(member(*record, "keyId")), readInt(member(*record, "epoch")));
        if (!signer || !equalValue(member(entry, "keyId"), member(*signer, "keyId"))) continue;
        return std::move(*record);
    }
    return std::nullopt;
}

// Whether every subject of the package's audience is one the grant names.
bool audienceCovered(const Value* grant, const Value* package) {
    if (grant != nullptr && plainText(member(*grant, "kind")) == "public") return true;
    if (package == nullptr || plainText(member(*package, "kind")) != "subjects") return false;
    const Value* wanted = member(*package, "subjectIds");
    const Value* allowed = member(*grant, "subjectIds");
    if (wanted == nullptr || !wanted->isArray()) return true;
    for (const auto& id : wanted->array()) {
        bool found = false;
        if (allowed != nullptr && allowed->isArray())
            for (const auto& a : allowed->array()) found = found || equalValue(&id, &a);
        if (!found) return false;
    }
    return true;
}

}  // namespace

Result<Value> ParseIdentity(const Value& document) {
    if (!identityDocument(&document)) return refuse(kInvalidInput);
    return document;
}

Result<Value> VerifyPortableIdentity(const Value& document) {
    auto encoded = TRY(protocol::EncodeJS(document));
    const Value* events = member(document, "events");
    Object state;
    if (events != nullptr && events->isArray() && !events->array().empty()) {
        auto chain = TRY(identityformat::VerifyControlChain(encoded));
        Array devices;
        for (const auto& d : chain.devices) {
            Array scopes;
            for (const auto& s : d.scopes) scopes.emplace_back(s);
            devices.push_back(device(d.keyId, d.publicKey, Value(d.deviceId), std::move(scopes), d.epoch));
        }
        state = Object{{"subjectId", Value(chain.subjectId)}, {"epoch", Value(chain.epoch)},
                       {"sequence", Value(chain.sequence)},   {"chainHead", chain.chainHead},
                       {"devices", Value(std::move(devices))}};
    } else {
        static const Value null;
        const Value* genesis = member(document, "genesisProof");
        auto proof = TRY(protocol::EncodeJS(genesis == nullptr ? null : *genesis));
        const std::string& subject = plainText(member(document, "subjectId"));
        if (!identityformat::VerifyPortableGenesis(subject, proof)) return refuse("trust_identity_invalid");
        const std::string pem = wireString(member(*genesis, "publicKeyPem"));
        Array devices;
        devices.push_back(device(identityformat::Digest(pem), pem, Value(), Array{Value("*")}, 0));
        state = Object{{"subjectId", Value(subject)}, {"epoch", Value(0)},       {"sequence", Value(0)},
                       {"chainHead", Value()},        {"devices", Value(std::move(devices))}};
    }
    state.insert_or_assign("historySignaturesVerified", Value(true));
    state.insert_or_assign("currentRevocationChecked", Value(false));
    return Value(std::move(state));
}

Result<Value> portableSigner(const Value& state, std::string_view keyId, int64_t epoch) {
    const Value* devices = member(state, "devices");
    if (devices != nullptr && devices->isArray()) {
        for (const auto& entry : devices->array()) {
            if (!entry.isAnyObject()) continue;
            const Value* id = member(entry, "keyId");
            if (id != nullptr && id->isString() && id->string() == keyId && readInt(member(entry, "epoch")) == epoch &&
                hasSigningScope(member(entry, "scopes")))
                return entry;
        }
    }
    return refuse("trust_signer_unavailable");
}

Result<Value> VerifyPermissionProof(const Value* proof, const Value& source, std::string_view holder,
                                   const Value* packageAudience, int64_t now, int64_t expiresAt) {
    if (proof == nullptr || !proof->isAnyObject()) return refuse("trust_identity_invalid");
    static const Value null;
    const Value* identityDoc = member(*proof, "identity");
    auto state = TRY(VerifyPortableIdentity(identityDoc == nullptr ? null : *identityDoc));
    auto grant = findGrant(state, plainText(member(*proof, "signed")));
    if (!grant) return refuse("trust_permission_signature_invalid");

    auto scope = [] { return refuse("trust_permission_scope_invalid"); };
    const Value* author = member(*grant, "subjectId");
    if (plainText(member(*grant, "kind")) != "grant" || !equalValue(member(*identityDoc, "subjectId"), author))
        return scope();
    const Value* grantee = member(*grant, "grantee");
    if (!equalValue(member(source, "authorId"), author) || grantee == nullptr || !grantee->isString() ||
        grantee->string() != holder)
        return scope();
    if (!same(member(*grant, "chainHead"), member(state, "chainHead")) ||
        !same(member(*grant, "source"), member(source, "ref")))
        return scope();
    if (!equalValue(member(source, "sourceHash"), member(*grant, "sourceHash"))) return scope();
    const Value* original = member(source, "originalSignature");
    if (original != nullptr && original->isAnyObject()) {
        const Value hash(identityformat::Digest(plainText(member(*original, "signed"))));
        if (!same(member(*grant, "originalSignatureHash"), &hash)) return scope();
    } else if (!same(member(*grant, "originalSignatureHash"), nullptr)) {
        return scope();
    }
    if (!audienceCovered(member(*grant, "audience"), packageAudience)) return scope();
    if (readInt(member(*grant, "issuedAt")) > now + kClockLead) return scope();
    const int64_t grantExpires = readInt(member(*grant, "expiresAt"));
    if (grantExpires < expiresAt || now >= grantExpires) return scope();
    if (plainText(member(*proof, "status")) == "revoked") return scope();

    const Value* status = member(*proof, "status");
    const Value* checkedAt = member(*proof, "checkedAt");
    return Value(Object{{"grant", std::move(*grant)},
                        {"signatureValid", Value(true)},
                        {"stateAtObservation", status == nullptr ? Value() : *status},
                        {"checkedAt", checkedAt == nullptr ? Value() : *checkedAt},
                        {"currentRevocationChecked", Value(false)},
                        {"onlineAccessGranted", Value(false)},
                        {"thirdPartySourceBodyPermission", Value(false)}});
}

Value originalProofStatus(const Value& source, const Value& original, const VerifyOptions& options,
                          const Value& invalid) {
    const std::string& token = plainText(member(original, "signed"));
    auto parts = identityformat::splitToken(token);
    if (!parts) return invalid;
    auto headerBytes = identityformat::DecodeBase64URL((*parts)[0]);
    if (!headerBytes) return invalid;
    auto header = decodeObject(*headerBytes);
    if (!header) return invalid;

    const IssuerPin* pin = nullptr;
    auto issuer = options.TrustedIssuers.find(plainText(member(original, "issuer")));
    if (issuer != options.TrustedIssuers.end()) {
        auto key = issuer->second.find(plainText(member(*header, "kid")));
        if (key != issuer->second.end()) pin = &key->second;
    }
    if (pin == nullptr)
        return Value(Object{{"status", Value("not-checked")}, {"reason", Value("receiver-has-no-selected-issuer-key")}});

    auto opened = identityformat::VerifyTrustProofSignature(token, pin->PublicKeyPEM);
    if (!opened || opened->kid != plainText(member(*header, "kid"))) return invalid;
    auto payload = decodeSignedObject(opened->payload, kInvalidInput);
    if (!payload) return invalid;
    const Value* body = member(source, "bodyText");
    auto bodyObject = decodeObject(wireString(body));
    if (!isText(body) || !bodyObject) return invalid;
    if (!protocol::HasExactMembers(*header, {"alg", "kid", "typ"}) || plainText(member(*header, "alg")) != "Ed25519" ||
        plainText(member(*header, "typ")) != identityformat::kTrustProofKind)
        return invalid;
    const Value* issuerText = member(original, "issuer");
    if (!equalValue(member(*payload, "iss"), issuerText) || !equalValue(member(*payload, "aud"), issuerText)) return invalid;
    const Value* data = member(*payload, "data");
    if (data == nullptr || plainText(member(*data, "type")) != "ci-execution-observation" ||
        !same(data, &*bodyObject))
        return invalid;
    const Value* iat = member(*payload, "iat");
    bool validAtSigning = false;
    if (iat != nullptr && iat->isNumber()) {
        Value magnitude = iat->number().text.starts_with('-') ? Value(Number{iat->number().text.substr(1)}) : *iat;
        if (integer(&magnitude, 0)) {
            const int64_t at = readInt(iat);
            validAtSigning = pin->NotBefore <= at && at <= pin->NotAfter;
        }
    }
    const Value* exp = member(*payload, "exp");
    return Value(Object{{"status", Value("signature-valid")},
                        {"meaning", Value("limited-ci-observation-only")},
                        {"issuerKeyRevoked", Value(pin->Revoked)},
                        {"issuerKeyValidAtReportedSigning", Value(validAtSigning)},
                        {"sourceExpiresAt", exp == nullptr ? Value() : *exp},
                        {"currentRevocationChecked", Value(false)}});
}

}  // namespace nimbra::trustpackages
