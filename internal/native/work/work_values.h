// Value readings shared by the work reading, capsule work and contact work
// tools: the integer of a member as those tools read it.
#pragma once

#include <cstdint>

#include "protocol/json.h"

namespace nimbra::native {

// A member's integer: an integer number as it is (clamped to the 64-bit
// range), a decimal integer text parsed ("7" gives 7; a sign is allowed; a
// text out of range gives 0), anything else 0: absent (nullptr), null, other
// texts such as "7.0", booleans, fractions, arrays and objects.
int64_t workInteger(const protocol::Value* value);
inline int64_t workInteger(const protocol::Value& value) { return workInteger(&value); }

}  // namespace nimbra::native
