// Equality of JSON values as the schema keywords define it (const, enum,
// uniqueItems): numbers by value, objects regardless of member order.
#pragma once

#include <string>

#include "protocol/json.h"

namespace nimbra::jsonschema {

// Appends a text that is equal for exactly the equal JSON values. False when
// the value holds an invalid number or nests deeper than the JSON reader allows.
bool AppendValueKey(std::string& out, const protocol::Value& value);

}  // namespace nimbra::jsonschema
