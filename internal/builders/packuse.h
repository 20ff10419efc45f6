// The builder family's request and event checks as far as this client uses
// them: the PackUse event, validated against the embedded builder schemas and
// written as its exact bytes in a fixed member order.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::builders {

// The member orders of the two PackUse event kinds.
inline constexpr std::string_view kPackUseRecordOrder[] = {
    "schemaVersion", "operationId", "id",           "expectedVersion",  "kind",   "pack",  "caseId",
    "attempt",       "configuration", "result",     "evidenceRefs",     "verificationRefs", "follows"};
inline constexpr std::string_view kPackUseRevokeOrder[] = {"schemaVersion", "operationId", "id",
                                                           "expectedVersion", "kind",       "reason"};

// The raw JSON text checked against the named schema of the builder document:
// defaults filled, trimmed texts trimmed, numbers kept as their decimal text.
// Every refusal is invalid_builder_query (400), without detail.
Result<protocol::Value> Parse(std::string_view schema, std::string_view raw);

// The exact bytes of a PackUse event: the input validated as a PackUse
// event, its members in the fixed order of its kind, written the way a
// script engine writes JSON. The same input always gives the same bytes.
Result<std::string> PackUseWire(const protocol::Value& input);

}  // namespace nimbra::builders
