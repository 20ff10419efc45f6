// The input normalisers shared by the trust, help and panel families: any
// JSON-like value as a plain object through the UTF-16-preserving codec, and
// JSON carried as text read as one object.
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

// The JSON object a text holds, read with jstext::DecodeJSON (white space
// around it allowed; a text with unpaired surrogates is read with each as
// U+FFFD). Nothing, and no error, for another JSON value; invalid_trust_input
// (409) when the value is absent or no text; the reader's errors pass through.
Result<std::optional<protocol::Value>> trustParseText(const protocol::Value* value);

}  // namespace nimbra::native
