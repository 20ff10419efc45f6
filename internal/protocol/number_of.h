// The number a JSON value holds, read leniently: the readers of stored
// documents that take any value where a number belongs.
#pragma once

#include <cstdint>

#include "protocol/json.h"

namespace nimbra::protocol {

// A signed 64-bit integer of any JSON-like value: integers as they are,
// fractions truncated toward zero, decimal text parsed as a double (text that
// does not parse gives 0); anything else 0; a double that is not finite or
// beyond 64 bits gives -2^63.
int64_t TruncatedInteger(const Value* value);
inline int64_t TruncatedInteger(const Value& value) {
    return TruncatedInteger(&value);
}
// A double of any JSON-like value (decimal text out of range gives an
// infinity of its sign; anything but a number gives 0).
double DoubleOrZero(const Value* value);

}  // namespace nimbra::protocol
