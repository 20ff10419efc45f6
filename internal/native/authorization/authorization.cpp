// Signed consent's building blocks: the contract, the input's normal and
// stored forms, the field list, the policy and the prepared check.
#include "native/authorization/authorization.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "identityformat/sign.h"
#include "localdata/redaction.h"
#include "native/connection/connection.h"
#include "native/connection/connection_proofs.h"
#include "native/contract/contract_schema.h"
#include "native/runtime/runtime_identity_lease.h"

namespace nimbra::embedded {
extern const std::string_view authorizationContract;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error inputInvalid() { return fault::Error("native_authorization_input_invalid", 400); }
fault::Error invalidConsent() { return fault::Error("invalid_consent", 400); }

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const Value& nativeAuthorizationSchema(std::string_view name) {
    static const Value contract = *protocol::Parse(embedded::authorizationContract);
    return *contract.find(name);
}

Result<void> nativeAuthorizationValidate(std::string_view name, const Value& value) {
    // Compiled once: every consent checks its input and its intent, and the
    // compile (the schemas' patterns above all) costs far more than the check.
    static const Result<jsonschema::Schema> input = jsonschema::Compile(nativeAuthorizationSchema("input"));
    static const Result<jsonschema::Schema> consent = jsonschema::Compile(nativeAuthorizationSchema("consent"));
    const Result<jsonschema::Schema>& schema = name == "input" ? input : consent;
    if (!schema) return std::unexpected(schema.error());
    return remoteValidate(*schema, value, "native_chat_input_invalid");
}

Result<Value> nativeAuthorizationNormalize(const Value& input) {
    if (!nativeAuthorizationValidate("input", input)) return std::unexpected(inputInvalid());
    auto text = protocol::Encode(input);
    auto copy = text ? protocol::Parse(*text) : Result<Value>(std::unexpected(text.error()));
    if (!copy || !copy->isObject()) return std::unexpected(inputInvalid());
    protocol::Object& members = copy->object();
    if (!members.contains("visibility")) members.emplace("visibility", Value("Private"));
    if (!members.contains("viewers")) members.emplace("viewers", Value(protocol::Array{}));
    if (Value* expires = copy->find("expiresAt")) {
        if (!expires->isNumber()) return std::unexpected(inputInvalid());
        const double seconds = std::strtod(expires->number().text.c_str(), nullptr);
        *expires = Value(static_cast<long long>(std::trunc(seconds)));
    }
    return copy;
}

Result<std::string> nativeAuthorizationInputJSON(const Value& normalised) {
    NativeAuthorizationInput input;
    TRY(protocol::FromValue(normalised, input));
    return localdata::Encode(input);
}

Result<std::vector<std::string>> nativeAuthorizationFields(std::string_view payload) {
    std::size_t start = 0;
    while (start < payload.size() && jsonSpace(payload[start])) ++start;
    if (start == payload.size() || payload[start] != '{') return std::unexpected(invalidConsent());
    std::size_t end = 0;
    auto object = TRY(protocol::ParseFirst(payload, end, protocol::ParseOptions{.ordered = true}));
    for (std::size_t i = end; i < payload.size(); ++i)
        if (!jsonSpace(payload[i])) return std::unexpected(invalidConsent());
    if (!object.isOrdered()) return std::unexpected(invalidConsent());
    // A repeated name keeps its first position: each name once, first seen first.
    return object.ordered().insertionOrder();
}

Result<void> nativeAuthorizationPolicy(int64_t now, const nativeAuthorizationIntent& intent) {
    static constexpr std::array<std::string_view, 8> forbidden = {
        "privateKey", "privateKeyPem", "token", "password", "credentials", "rawContext", "cookie", "authorization"};
    auto repeats = [](std::vector<std::string> items) {
        std::sort(items.begin(), items.end());
        return std::adjacent_find(items.begin(), items.end()) != items.end();
    };
    const bool denied =
        intent.visibility == "Local" || intent.issuedAt > now || intent.issuedAt < now - kConsentFreshSeconds ||
        intent.expiresAt <= now || intent.expiresAt - intent.issuedAt > 2'592'000 ||
        (intent.visibility == "Hub-scoped" && (!intent.recipient.starts_with("https://") || intent.viewers.empty())) ||
        (intent.visibility == "Public" && intent.purpose != "public-profile") ||
        std::any_of(intent.fields.begin(), intent.fields.end(),
                    [](const std::string& field) {
                        return std::find(forbidden.begin(), forbidden.end(), field) != forbidden.end();
                    }) ||
        repeats(intent.fields) || repeats(intent.viewers);
    if (denied) return fail("consent_policy_denied", 403);
    return {};
}

Value nativeAuthorizationIntentValue(const nativeAuthorizationIntent& intent) {
    return *protocol::Parse(*protocol::Encode(intent));
}

Result<void> nativeAuthorizationPrepared(const nativeIdentityLease& lease, std::string_view endpoint,
                                         const Value& prepared, std::optional<nativeAuthorizationIntent>& decoded) {
    decoded.reset();
    const Value* intent = prepared.isAnyObject() ? prepared.find("intent") : nullptr;
    nativeAuthorizationIntent read;
    if (intent == nullptr || !protocol::FromValue(*intent, read) ||
        !nativeAuthorizationValidate("consent", *intent))
        return fail("native_authorization_prepared_invalid", 409);
    decoded = read;

    const Value* version = prepared.find("version");
    const std::string* payload = prepared.findString("payloadJson");
    const std::string* preparedEndpoint = prepared.findString("endpoint");
    if (version == nullptr || !connectionEqual(*version, Value(1)) || preparedEndpoint == nullptr ||
        *preparedEndpoint != endpoint || read.subjectId != lease.scope.Owner || read.endpoint != endpoint ||
        payload == nullptr || identityformat::Digest(*payload) != read.payloadHash)
        return fail("native_authorization_prepared_changed", 409);

    const std::string* signedIntent = prepared.findString("signedIntent");
    if (signedIntent == nullptr) return fail("native_authorization_signature_changed", 409);
    std::vector<std::string_view> parts;
    std::string_view rest = *signedIntent;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
        parts.push_back(rest.substr(0, dot));
    parts.push_back(rest);
    if (parts.size() != 3) return fail("native_authorization_signature_changed", 409);
    const std::string header = TRY(identityformat::DecodeBase64URL(parts[0]));
    const std::string claims = TRY(identityformat::DecodeBase64URL(parts[1]));
    auto headerValue = connectionObject(header);
    auto claimsValue = connectionObject(claims);
    if (!headerValue || !claimsValue ||
        !connectionEqual(*headerValue, Value(protocol::Object{{"alg", "Ed25519"}, {"typ", std::string(kConsentTyp)}})) ||
        !connectionEqual(*claimsValue, *intent))
        return fail("native_authorization_signature_changed", 409);
    return {};
}

}  // namespace nimbra::native
