// Small JSON checks the service connection, the configuration and the tool
// families share.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// Exactly one JSON object (white space may follow), numbers as decimal text, a
// repeated member keeps its last value; anything else is
// native_server_proof_invalid (409).
Result<protocol::Value> connectionObject(std::string_view bytes);

// Whether the value is a decimal number text of an integer in [0, 2^53).
bool connectionSafeInteger(const protocol::Value& value);

}  // namespace nimbra::native
