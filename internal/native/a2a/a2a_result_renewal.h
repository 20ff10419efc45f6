// The reviewed renewal of a Result import's consent request whose signed
// Consent never reached the service and may no longer be sent: a new request
// id for the same event bytes, shown to the person with what a late first
// Consent can do. The plain A2A import and the Worker import share it.
#pragma once

#include <optional>
#include <string_view>

#include "fault/cancel.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

// Why a Result import's consent request was renewed.
inline constexpr std::string_view kA2aConsentRenewalReason = "original-consent-never-received";

// What the person is told before a Result is imported under a renewed
// consent request.
inline constexpr std::string_view kA2aConsentRenewalNote =
    "The first Consent for this Result never reached the service and may no longer be sent, so this import asks "
    "for a new Consent under a new request id. The Result event keeps its id and its exact bytes and is sent once "
    "only while the service reports it absent: if the first Consent still arrives late, the event cannot apply "
    "twice.";

// The Result preview value (its authorization member the journalled consent
// request) with that request renewed, when the Consent signed for it
// (prepared: the saved envelope; none when nothing was signed yet, active
// when the service's acceptance was recorded) may no longer be sent and the
// service's Consent receipt, asked only then, shows that it never arrived:
// authorization under a new requestId and authorizationRenewal
// {replacesRequestId, reason, note}. Nothing when the saved Consent may still
// be sent, reached the service, or there is none. Fails with the envelope's
// check and the receipt's errors.
Result<std::optional<protocol::Value>> a2aRenewedResultValue(const Context& ctx, const nativeIdentityLease& lease,
                                                             std::string_view endpoint, const protocol::Value& value,
                                                             const protocol::Value* prepared, bool active);

}  // namespace nimbra::native
