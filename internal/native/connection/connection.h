// Small JSON checks shared by the service connection and the tool families.
#pragma once

#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// Exactly one JSON object (white space may follow), numbers as decimal text, a
// repeated member keeps its last value; anything else is
// native_server_proof_invalid (409).
Result<protocol::Value> connectionObject(std::string_view bytes);

// Whether the value is a decimal number text of an integer in [0, 2^53).
bool connectionSafeInteger(const protocol::Value& value);

// Whether two values are equal as JSON (numbers by value, objects by members).
bool connectionEqual(const protocol::Value& a, const protocol::Value& b);

// A 409 failure with the code.
fault::Error connectionFailure(std::string code);

}  // namespace nimbra::native
