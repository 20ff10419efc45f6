// The consents the Worker host signs itself: the signed envelope over one
// exact payload, and what the person is told of a PackUse's local stop.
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

// What the person is told before a PackUse is stopped on this device.
inline constexpr std::string_view kWorkerUseStopNote =
    "Stopped on this device only: this PackUse is never sent again, and the service is not asked to cancel "
    "anything. Its Consent never reached the service; if that first Consent still arrives late, it covers only "
    "these exact bytes, which are never sent under it, so nothing can apply twice. A late receipt of this PackUse "
    "is still reconciled. Another association's PackUse can then be executed; this association keeps this one.";

// The question put to the person before that stop.
inline constexpr std::string_view kWorkerUseStopMessage =
    "仅在本机停止下列从未送达服务的使用记录；不会重发，也不会通知服务，迟到的第一份同意不会使任何内容生效两次。";

// The viewer ids of a JSON list of texts.
std::vector<std::string> workerTexts(const protocol::Value* list);

}  // namespace nimbra::native
