// The input normaliser shared by the trust, help and panel families: any
// JSON-like value as a plain object through the UTF-16-preserving codec.
#pragma once

#include <optional>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// A deep copy of value written by jstext::EncodeJSON and read back by
// jstext::DecodeJSON: objects as maps, every number as the text of its double,
// a text with an unpaired surrogate as UTF-16 units. Nothing, and no error,
// when the copy is not an object; the codec's errors pass through.
Result<std::optional<protocol::Value>> trustJSON(const protocol::Value& value);

}  // namespace nimbra::native
