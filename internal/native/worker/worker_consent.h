// The consents the Worker host signs itself: the signed envelope over one
// exact payload, and the service's receipt of such a consent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

class NativeWorkerHost;

// The signed consent envelope {version 1, endpoint, intent, signedIntent,
// payloadJson} over payload: consentId empty takes a fresh one, expiresAt 0
// gives 30 days less 100 seconds. Fails with the consent policy's refusal,
// "A2A: invalid Worker Consent" for an intent the consent schema refuses, or
// the signer's failure.
Result<protocol::Value> workerPreparedAuthorization(const Context& ctx, const nativeIdentityLease& lease,
                                                    std::string_view endpoint, std::string_view payload,
                                                    std::string_view action, std::string_view objectId,
                                                    std::string_view visibility,
                                                    const std::vector<std::string>& viewers, int64_t expiresAt,
                                                    std::string_view consentId);

// The service's receipt of the envelope's consent: {state: "absent"}, or
// {state: "acknowledged", consentId, payloadJson}; any other answer is
// consent_receipt_not_active_or_mismatched (409).
Result<protocol::Value> workerConsentReceipt(const Context& ctx, const nativeIdentityLease& lease,
                                             std::string_view endpoint, const protocol::Value& prepared);

// The viewer ids of a JSON list of texts.
std::vector<std::string> workerTexts(const protocol::Value* list);

}  // namespace nimbra::native
