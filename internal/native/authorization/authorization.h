// Signed consent: the embedded contract, the reviewed input and its stored
// form, the consent intent with its field list and policy, and the check of a
// saved prepared authorization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

struct nativeIdentityLease;
class Runtime;

// The contract's two schemas: "input" (of the tool and of AuthorizeReviewed)
// and "consent" (of an intent).
const protocol::Value& nativeAuthorizationSchema(std::string_view name);

// Checks a value against one of the two ("input" or "consent"), compiled
// once, as remoteChatValidate does.
Result<void> nativeAuthorizationValidate(std::string_view name, const protocol::Value& value);

// The input in its stored member order.
struct NativeAuthorizationInput {
    std::string requestId;
    std::string action;
    std::string objectId;
    std::string payloadJson;
    std::string visibility;
    std::vector<std::string> viewers;
    std::optional<int64_t> expiresAt;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("requestId", &NativeAuthorizationInput::requestId),
        protocol::field("action", &NativeAuthorizationInput::action),
        protocol::field("objectId", &NativeAuthorizationInput::objectId),
        protocol::field("payloadJson", &NativeAuthorizationInput::payloadJson),
        protocol::field("visibility", &NativeAuthorizationInput::visibility),
        protocol::field("viewers", &NativeAuthorizationInput::viewers),
        protocol::field("expiresAt", &NativeAuthorizationInput::expiresAt),
    };
};

// The sixteen members of a consent intent, in their signed order.
struct nativeAuthorizationIntent {
    int64_t version = 1;
    std::string id;
    std::string subjectId;
    std::string bindingId;
    std::string endpoint;
    std::string objectId;
    std::string action;
    std::string purpose;
    std::string recipient;
    std::vector<std::string> fields;
    std::string visibility;
    std::vector<std::string> viewers;
    std::string payloadHash;
    std::string policyVersion;
    int64_t issuedAt = 0;
    int64_t expiresAt = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &nativeAuthorizationIntent::version),
        protocol::field("id", &nativeAuthorizationIntent::id),
        protocol::field("subjectId", &nativeAuthorizationIntent::subjectId),
        protocol::field("bindingId", &nativeAuthorizationIntent::bindingId),
        protocol::field("endpoint", &nativeAuthorizationIntent::endpoint),
        protocol::field("objectId", &nativeAuthorizationIntent::objectId),
        protocol::field("action", &nativeAuthorizationIntent::action),
        protocol::field("purpose", &nativeAuthorizationIntent::purpose),
        protocol::field("recipient", &nativeAuthorizationIntent::recipient),
        protocol::field("fields", &nativeAuthorizationIntent::fields),
        protocol::field("visibility", &nativeAuthorizationIntent::visibility),
        protocol::field("viewers", &nativeAuthorizationIntent::viewers),
        protocol::field("payloadHash", &nativeAuthorizationIntent::payloadHash),
        protocol::field("policyVersion", &nativeAuthorizationIntent::policyVersion),
        protocol::field("issuedAt", &nativeAuthorizationIntent::issuedAt),
        protocol::field("expiresAt", &nativeAuthorizationIntent::expiresAt),
    };
};

// The signed intent's JWS type.
inline constexpr std::string_view kConsentTyp = "nimbra-consent+jws";
// Life of an intent without its own expiry: 30 days less 100 seconds.
inline constexpr int64_t kConsentDefaultLife = 2'591'900;
// How old a saved intent may be and still be sent, in seconds.
inline constexpr int64_t kConsentFreshSeconds = 300;

// Validated against the input schema, copied, with the visibility
// ("Private") and viewers ([]) defaults filled and expiresAt held as an
// integer; else native_authorization_input_invalid (400).
Result<protocol::Value> nativeAuthorizationNormalize(const protocol::Value& input);

// The stored form of a normalised input: its seven members in their fixed
// order as local-data JSON (expiresAt left out when absent); the strict
// decoder's failure for anything else.
Result<std::string> nativeAuthorizationInputJSON(const protocol::Value& normalised);

// The top-level member names of the payload text, each once in first-seen
// order. A text that does not start with an object, or has anything but
// white space after it, is invalid_consent (400); a malformed value is the
// reader's own failure.
Result<std::vector<std::string>> nativeAuthorizationFields(std::string_view payload);

// Refuses an intent that is local only, not freshly issued, expired, longer
// than 30 days, hub-scoped without an https recipient and a viewer, public
// without the public-profile purpose, or with a forbidden, repeated field or
// a repeated viewer: consent_policy_denied (403).
Result<void> nativeAuthorizationPolicy(int64_t now, const nativeAuthorizationIntent& intent);

// The intent as its JSON object.
protocol::Value nativeAuthorizationIntentValue(const nativeAuthorizationIntent& intent);

// A saved prepared authorization checked against the lease's owner and the
// endpoint: its decoded intent, or native_authorization_prepared_invalid,
// native_authorization_prepared_changed or
// native_authorization_signature_changed (all 409). The decoded intent is
// handed back through decoded even when a later check fails.
Result<void> nativeAuthorizationPrepared(const nativeIdentityLease& lease, std::string_view endpoint,
                                         const protocol::Value& prepared,
                                         std::optional<nativeAuthorizationIntent>& decoded);

// Whether a saved signed intent may still be submitted at now (Unix
// seconds): it names the lease's binding, was issued at most 300 seconds
// before now, and has not expired. submitSavedAuthorization submits nothing
// else.
bool savedAuthorizationSendable(int64_t now, const nativeIdentityLease& lease, const nativeAuthorizationIntent& intent);

// The service's receipt of the consent of a saved envelope (checked first by
// nativeAuthorizationPrepared, whose error is returned): {state: "absent"},
// or {state: "acknowledged", consentId, payloadJson} when the service holds
// exactly this signed intent as active; any other answer is
// consent_receipt_not_active_or_mismatched (409). Sends nothing else.
Result<protocol::Value> savedAuthorizationReceipt(const Context& ctx, const nativeIdentityLease& lease,
                                                  std::string_view endpoint, const protocol::Value& prepared);

// The service's consent for a saved signed intent, sent at most once: the
// receipt is read first; only when the service has none is the intent
// submitted, and then only while it is fresh and of the lease's binding
// (consent_reauthorization_required, 409). Answers {consentId, payloadJson};
// consent_signature_receipt_mismatch and
// consent_receipt_not_active_or_mismatched (409) for a receipt or an answer
// that is not this intent's.
Result<protocol::Value> submitSavedAuthorization(Runtime& runtime, const Context& ctx, const nativeIdentityLease& lease,
                                                 const protocol::Value& prepared,
                                                 const nativeAuthorizationIntent& intent);

}  // namespace nimbra::native
