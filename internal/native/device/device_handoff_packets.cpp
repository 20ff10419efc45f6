#include "native/device/device_handoff_packets.h"

#include <re2/re2.h>

#include <set>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/connection/connection_handshake.h"
#include "native/connection/connection_proofs.h"
#include "native/runtime/runtime_identity_checks.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error refusal(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

const Value* member(const Value& object, std::string_view name) {
    return object.isObject() ? object.find(name) : nullptr;
}

bool textIs(const Value& object, std::string_view name, std::string_view expected) {
    const Value* found = member(object, name);
    return found != nullptr && found->isString() && found->string() == expected;
}

bool integerIs(const Value* value, int64_t n) {
    return value != nullptr && value->isNumber() && identityformat::numberEqual(*value, n);
}

bool equalMember(const Value& a, const Value& b, std::string_view name) {
    const Value* left = member(a, name);
    const Value* right = member(b, name);
    return left != nullptr && right != nullptr && connectionEqual(*left, *right);
}

}  // namespace

Result<Value> handoffObject(std::string_view text) {
    if (protocol::TextLength(text) > kHandoffPacketLimit || text.find("PRIVATE KEY") != std::string_view::npos ||
        text.find("nimbra-recovery-v1:") != std::string_view::npos)
        return std::unexpected(refusal("device_handoff_private_material"));
    auto parsed = connectionObject(text);
    if (!parsed || !parsed->isObject()) return std::unexpected(refusal("device_handoff_invalid"));
    return std::move(*parsed);
}

Result<std::vector<std::string>> handoffScopes(const Value& scopes) {
    auto invalid = [] { return std::unexpected(refusal("device_scopes_invalid")); };
    if (!scopes.isArray() || scopes.array().empty() || scopes.array().size() > 64) return invalid();
    std::vector<std::string> out;
    std::set<std::string> seen;
    bool binding = false;
    for (const Value& entry : scopes.array()) {
        if (!entry.isString()) return invalid();
        const std::string& scope = entry.string();
        const bool known = scope == "manage-identity" ||
                           std::find(connectionBrowserScopes.begin(), connectionBrowserScopes.end(), scope) !=
                               connectionBrowserScopes.end();
        if (!known || !seen.insert(scope).second) return invalid();
        binding = binding || scope == "binding";
        out.push_back(scope);
    }
    if (!binding) return invalid();
    return out;
}

std::vector<std::string> handoffRequestedScopes() {
    std::vector<std::string> out{"manage-identity"};
    out.insert(out.end(), connectionBrowserScopes.begin(), connectionBrowserScopes.end());
    return out;
}

Result<void> handoffVerify(std::string_view signature, std::string_view payload, std::string_view publicKeyPem) {
    auto invalid = [] { return std::unexpected(refusal("device_approval_signature_invalid")); };
    auto token = connectionSigned(signature);
    if (!token) return invalid();
    if (!protocol::HasExactMembers(token->header, {"alg", "typ"}) || !textIs(token->header, "alg", "Ed25519") ||
        !textIs(token->header, "typ", kHandoffControlTyp))
        return invalid();
    const std::string_view input = token->signingInput;
    auto decoded = identityformat::DecodeBase64URL(input.substr(input.find('.') + 1));
    if (!decoded || *decoded != payload) return invalid();
    auto key = connectionPublicPEM(publicKeyPem);
    if (!key || !identityformat::VerifyEd25519(*key, token->signingInput, token->signature)) return invalid();
    return {};
}

Result<void> handoffOriginal(const Value& approval, const Value& journal) {
    auto changed = [] { return std::unexpected(refusal("device_handoff_original_changed")); };
    if (!equalMember(journal, approval, "request")) return changed();
    const Value* challenge = member(journal, "challenge");
    const Value* carried = member(approval, "challenge");
    if (challenge == nullptr || carried == nullptr || !challenge->isString() || !carried->isString() ||
        challenge->string() != carried->string())
        return changed();
    if (const Value* commit = member(journal, "commit")) {
        const Value* request = member(approval, "request");
        const Value* proof = member(*commit, "newDeviceProof");
        if (request == nullptr || !equalMember(*commit, *request, "operationId") ||
            !equalMember(*commit, approval, "controllerSignature") || proof == nullptr || !proof->isString() ||
            proof->string().empty())
            return changed();
    }
    return {};
}

Result<void> handoffCheckOffer(const Value& offer, std::string_view endpoint) {
    auto invalid = [] { return std::unexpected(refusal("device_request_invalid")); };
    if (!protocol::HasExactMembers(
            offer, {"version", "type", "endpoint", "subjectId", "operationId", "deviceId", "publicKeyPem", "scopes"}) ||
        !integerIs(offer.find("version"), 1) || !textIs(offer, "type", "nimbra-device-request"))
        return invalid();
    if (!textIs(offer, "endpoint", endpoint)) return invalid();
    const Value* subject = offer.find("subjectId");
    if (!subject->isString() || !re2::RE2::FullMatch(subject->string(), identityformat::connectionSubject()))
        return invalid();
    if (!handoffUUID(*offer.find("operationId")) || !handoffUUID(*offer.find("deviceId"))) return invalid();
    const Value* pem = offer.find("publicKeyPem");
    if (!pem->isString() || protocol::TextLength(pem->string()) > 256 ||
        !identityformat::connectionCanonicalPublic(pem->string()))
        return invalid();
    TRY(handoffScopes(*offer.find("scopes")));
    return {};
}

Result<void> handoffCheckApproval(const Value& approval, std::string_view endpoint) {
    if (!protocol::HasExactMembers(
            approval, {"version", "type", "endpoint", "offer", "request", "challenge", "controllerSignature"}) ||
        !integerIs(approval.find("version"), 1) || !textIs(approval, "type", "nimbra-device-approval") ||
        !textIs(approval, "endpoint", endpoint))
        return std::unexpected(refusal("device_approval_invalid"));
    const Value& offer = *approval.find("offer");
    TRY(handoffCheckOffer(offer, endpoint));

    auto changedRequest = [] { return std::unexpected(refusal("device_approval_changed_request")); };
    const Value& request = *approval.find("request");
    if (!protocol::HasExactMembers(request, {"version", "kind", "operationId", "subjectId", "expectedEpoch",
                                             "previousEventHash", "signerKeyId", "newDevice"}) ||
        !integerIs(request.find("version"), 2) || !textIs(request, "kind", "authorize-device") ||
        !equalMember(request, offer, "operationId") || !equalMember(request, offer, "subjectId"))
        return changedRequest();
    const Value& device = *request.find("newDevice");
    if (!protocol::HasExactMembers(device, {"deviceId", "publicKeyPem", "scopes"}) ||
        !connectionEqual(*device.find("deviceId"), *offer.find("deviceId")) ||
        !connectionEqual(*device.find("publicKeyPem"), *offer.find("publicKeyPem")))
        return changedRequest();
    const auto granted = TRY(handoffScopes(*device.find("scopes")));
    const auto asked = TRY(handoffScopes(*offer.find("scopes")));
    for (const std::string& scope : granted)
        if (std::find(asked.begin(), asked.end(), scope) == asked.end()) return changedRequest();

    const Value& text = *approval.find("challenge");
    auto challenge = text.isString() ? connectionObject(text.string()) : Result<Value>(std::unexpected(refusal("")));
    if (!challenge || !challenge->isObject()) return std::unexpected(refusal("device_challenge_invalid"));
    const Value* nonce = challenge->find("nonce");
    auto nonceBytes =
        nonce != nullptr && nonce->isString() ? identityformat::DecodeBase64URL(nonce->string()) : Result<std::string>("");
    const Value* expires = challenge->find("expiresAt");
    if (!protocol::HasExactMembers(*challenge, {"version", "type", "audience", "request", "nonce", "expiresAt"}) ||
        !integerIs(challenge->find("version"), 2) || !textIs(*challenge, "type", "identity-control") ||
        !textIs(*challenge, "audience", endpoint) || !connectionEqual(*challenge->find("request"), request) ||
        !nonceBytes || nonceBytes->size() != 32 || !expires->isNumber() || !connectionSafeInteger(*expires))
        return std::unexpected(refusal("device_challenge_changed"));
    return {};
}

Value handoffOfferPreview(const Value& offer) {
    Value preview = offer;
    const std::string* pem = offer.findString("publicKeyPem");
    preview.object().insert_or_assign("fingerprint", Value(identityformat::Digest(pem != nullptr ? *pem : std::string())));
    return preview;
}

}  // namespace nimbra::native
