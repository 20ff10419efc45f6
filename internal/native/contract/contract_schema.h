// Schema helpers every tool family shares: the text forms written once,
// defaults filled from a schema, and the per-call check of a tool's input.
#pragma once

#include <string_view>

#include "jsonschema/schema.h"
#include "protocol/json.h"

namespace nimbra::native {

// A UUID in the 8-4-4-4-12 form: hexadecimal digits of either case, version
// 1 to 8, variant 8, 9, a or b; or the all-zero UUID; or the all-f UUID in
// lower case only.
inline constexpr std::string_view kRemoteUUIDPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}"
    "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$";

// A UTC date-time with seconds, an optional fraction and a final "Z", on a
// calendar day that exists (29 February only in Gregorian leap years).
inline constexpr std::string_view kRemoteDateTimePattern =
    "^(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|"
    "02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)"
    "-02-29)T(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](?:\\.[0-9]+)?Z$";

// Sets beside every "format" of a schema the pattern of its text form, so a
// contract writes each form once and `format` stays an annotation. The uri
// format stays a bare annotation. A schema that already pairs the format with
// another pattern, or names another format without a known pattern, fails
// with a plain text naming it.
Result<void> remoteSchemaPatterns(protocol::Value& schema);

// Fills the schema's defaults into the value in place: members missing from an
// object take their property's default (a present null counts as present);
// anyOf then oneOf object branches are applied first, then the properties;
// list elements follow the schema's items. $ref, allOf and if/then/else are not
// followed.
void remoteDefaults(const protocol::Value& schema, protocol::Value& value);

// Checks the value against a compiled schema as a script-language reader sees
// it (numbers as doubles; lengths in code points): the error (code, 400) for a
// violation or a value that does not survive the round trip.
Result<void> remoteValidate(const jsonschema::Schema& schema, const protocol::Value& value, std::string_view code);

// Validates the value against the schema, compiled for this call:
// native_chat_input_invalid (400) for a violation or a value that does not
// survive the round trip; a schema that does not compile gives its own error.
Result<void> remoteChatValidate(const protocol::Value& schema, const protocol::Value& value);

}  // namespace nimbra::native
