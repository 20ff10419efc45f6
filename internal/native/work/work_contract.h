// The work contract document: the capsule work tools, the work reading tools
// and the continuation request schema, and the normalisation of a work tool's
// input against it.
#pragma once

#include <string_view>

#include "native/contract/contract_document.h"
#include "protocol/json.h"

namespace nimbra::native {

// The document, decoded strictly and compiled once; "continuationRequest" is
// its one schema that is not a tool (remoteContract::schema).
const remoteContract& workContract();

// The tool's input as its handler uses it: a copy (written and read back as
// one object), for nimbra_capsule_work_prepare with the person-written texts
// trimmed of ECMAScript white space and only the chosen action's defaults,
// otherwise with the whole schema's defaults, then checked against the tool's
// schema. Fails with native_remote_input_invalid (400) for a tool without
// entry and any schema violation, native_server_proof_invalid (409) for an
// input that is not an object.
Result<protocol::Value> workPurposeNormalize(std::string_view tool, const protocol::Value& input);

// The text trimmed of ECMAScript white space at both ends (U+0085 stays);
// a text holding a lone surrogate is trimmed unit by unit. Other values are
// returned as they are.
protocol::Value workTrimmed(const protocol::Value& value);

}  // namespace nimbra::native
