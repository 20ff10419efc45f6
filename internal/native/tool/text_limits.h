// Text limits of the native tools' schemas: what unit a length counts and the
// sentence that tells a model the limit and its unit.
#pragma once

#include "jsonschema/schema.h"
#include "protocol/json.h"

namespace nimbra::native {

// Adds to every text member of a published schema that has a maxLength a
// sentence naming that limit in unit (after its own description, if any).
// Walks at most a fixed depth: the schemas are built in, but kept bounded.
void describeTextLimits(protocol::Value& schema, jsonschema::LengthUnit unit);

}  // namespace nimbra::native
