// The help contract document compiled into the program: the sixteen tools'
// schemas, descriptions and hints, the record schemas and the recovery hints.
#pragma once

#include <string_view>

#include "jsonschema/schema.h"
#include "protocol/json.h"

namespace nimbra::native {

// The document decoded strictly (numbers as decimal text), once per process.
const protocol::Value& helpContract();

// The entry of a tool under "contracts"; nullptr for an unknown name.
const protocol::Value* helpContractEntry(std::string_view tool);

// The named member of "schemas" as an object; nullptr for an unknown name.
const protocol::Value* helpSchema(std::string_view name);

// The compiled input schema of a tool or record schema of "schemas" (names
// of tools begin with nimbra_help_); nullptr for an unknown name.
const jsonschema::Schema* helpCompiledSchema(std::string_view name);

// The recovery hint of a code; the default hint for a code without an entry.
std::string_view helpRecovery(std::string_view code);

}  // namespace nimbra::native
