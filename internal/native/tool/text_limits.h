// Text limits of the native tools' schemas: what unit a length counts and the
// sentence that tells a model the limit and its unit.
#pragma once

#include <string_view>

#include "jsonschema/schema.h"
#include "protocol/json.h"

namespace nimbra::native {

// The unit the text limits of a tool answering invalidCode count: UTF-16
// code units for the local work history and archives, whose own checks count
// them, else code points (as JSON Schema counts them).
jsonschema::LengthUnit textLimitUnit(std::string_view invalidCode);

// Adds to every text member of a published schema that has a maxLength a
// sentence naming that limit in unit (after its own description, if any).
// Walks at most a fixed depth: the schemas are built in, but kept bounded.
void describeTextLimits(protocol::Value& schema, jsonschema::LengthUnit unit);

}  // namespace nimbra::native
