// Opening a trust-source permission response.
#include "signedresponses/trust_identity.h"

#include "identityformat/control_values.h"

namespace nimbra::signedresponses {

Result<std::string> VerifyTrustPermissionResponse(std::string_view token, std::string_view publicKey) {
    auto parts = splitCompact(token);
    if (!parts || !protocol::ValidUtf8(parts->payload)) return std::unexpected(AccessDenied());
    TRY(verifyTypedResponse(token, parts->payload, publicKey, kTrustSourcePermissionKind));
    return std::move(parts->payload);
}

}  // namespace nimbra::signedresponses
