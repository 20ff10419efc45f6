// Base64url decoding for texts whose writers may leave the unused trailing
// bits of the last character set (the strict form is DecodeBase64URL).
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"

namespace nimbra::identityformat {

// As DecodeBase64URL (URL alphabet, no padding, a length of 4n+1 refused), but
// the unused trailing bits may hold anything; fails with "invalid base64url".
Result<std::string> DecodeBase64URLAnyTrailingBits(std::string_view text);

}  // namespace nimbra::identityformat
