// The renewal of a Result import's consent request, settled from the
// service's Consent receipt: never proposed while the signed Consent may
// still be sent or once it reached the service.
#include "native/a2a/a2a_result_renewal.h"

#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/authorization/authorization.h"
#include "native/runtime/runtime.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

Result<std::optional<Value>> a2aRenewedResultValue(const Context& ctx, const nativeIdentityLease& lease,
                                                   std::string_view endpoint, const Value& value,
                                                   const Value* prepared, bool active) {
    const Value* authorization = value.isAnyObject() ? value.find("authorization") : nullptr;
    const std::string* requestId = authorization != nullptr ? authorization->findString("requestId") : nullptr;
    if (requestId == nullptr || active || prepared == nullptr || !prepared->isAnyObject()) return std::nullopt;
    std::optional<nativeAuthorizationIntent> intent;
    TRY(nativeAuthorizationPrepared(lease, endpoint, *prepared, intent));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(lease.runtime->connection().now().time_since_epoch())
            .count();
    // One that still may be sent is left to the execution, which reads its
    // receipt first.
    if (savedAuthorizationSendable(now, lease, *intent)) return std::nullopt;
    const Value receipt = TRY(savedAuthorizationReceipt(ctx, lease, endpoint, *prepared));
    const std::string* received = receipt.findString("state");
    if (received == nullptr || *received != "absent") return std::nullopt;

    Value renewed = *a2aObject(*authorization);
    renewed.object()["requestId"] = TRY(identityformat::RandomUUID());
    protocol::OrderedObject renewal;
    renewal.set("replacesRequestId", Value(*requestId));
    renewal.set("reason", Value(std::string(kA2aConsentRenewalReason)));
    renewal.set("note", Value(std::string(kA2aConsentRenewalNote)));
    Value out = *a2aObject(value);
    out.object()["authorization"] = std::move(renewed);
    out.object()["authorizationRenewal"] = Value(std::move(renewal));
    return std::optional<Value>(std::move(out));
}

}  // namespace nimbra::native
