// The checks the service applies to context grants and context events in
// their second version: exact member sets, and a grant's labelled plain-text
// materials screened like any selected text. Pure and stateless; any thread
// may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::context {

// The one failure of the package (status 400); it never names the member
// that failed.
inline constexpr std::string_view kInvalidPayload = "invalid_context_v2_payload";
// The largest payload text, in bytes, checked before decoding.
inline constexpr std::size_t kMaxPayloadBytes = 40000;

// A new object holding exactly the members of a "context-grant" payload
// (its material labels trimmed), or for any other kind of a context event.
Result<protocol::Value> ParseHelpPayload(std::string_view kind, std::string_view payload);

}  // namespace nimbra::context
