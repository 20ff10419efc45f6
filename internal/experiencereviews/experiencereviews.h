// The check the service applies to a reference to one experience or review
// version. Stateless; any thread may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::experiencereviews {

inline constexpr std::string_view kInvalidReference = "invalid_experience_reference";

// Succeeds for exactly {id, version?}: id a UUID (either case; the all-f UUID
// in lower case only), version a whole number 1..2^53-1 (1.0 counts). Texts
// held as UTF-16 units are read as their text. Anything else fails with
// invalid_experience_reference (400).
Result<void> ParseRead(const protocol::Value& input);

}  // namespace nimbra::experiencereviews
