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

// The object carried as JSON text by a text value (UTF-16 text first becomes
// UTF-8, each unpaired surrogate U+FFFD), read by jstext::DecodeJSON; nothing,
// and no error, when the text holds another JSON value. A value that is not
// text fails with invalid_trust_input (409); the decoder's errors pass through.
Result<std::optional<protocol::Value>> trustParseText(const protocol::Value& value);

}  // namespace nimbra::native
