// The trust-source permission response that a trust package carries.
#pragma once

#include <string>
#include <string_view>

#include "signedresponses/envelope.h"

namespace nimbra::signedresponses {

inline constexpr std::string_view kTrustSourcePermissionKind = "nimbra-trust-source-permission-v1+jws";

// The payload text of a permission record signed by the trust source's public
// key text (typ nimbra-trust-source-permission-v1+jws, payload valid UTF-8).
// Every refusal is AccessDenied; no partial payload is returned.
Result<std::string> VerifyTrustPermissionResponse(std::string_view token, std::string_view publicKey);

}  // namespace nimbra::signedresponses
