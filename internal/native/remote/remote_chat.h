// Schema defaults and validation for tool arguments of the remote families.
#pragma once

#include "protocol/json.h"

namespace nimbra::native {

// Fills the schema's defaults into the value in place: members missing from an
// object take their property's default (a present null counts as present);
// anyOf then oneOf object branches are applied first, then the properties;
// list elements follow the schema's items. $ref, allOf and if/then/else are not
// followed.
void remoteDefaults(const protocol::Value& schema, protocol::Value& value);

// Validates the value, read as JSON with its numbers as doubles, against the
// schema: native_chat_input_invalid (400) for a violation or a value that does
// not survive the round trip; a schema that does not compile gives its own error.
Result<void> remoteChatValidate(const protocol::Value& schema, const protocol::Value& value);

}  // namespace nimbra::native
