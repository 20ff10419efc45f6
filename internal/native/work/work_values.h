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

// Whether two members are the same JSON value of the same JSON type (either
// text form is text, either object form an object); an absent member (nullptr)
// equals only another absent one.
bool workEqual(const protocol::Value* a, const protocol::Value* b);

}  // namespace nimbra::native
