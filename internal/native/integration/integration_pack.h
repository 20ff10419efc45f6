// The integration pack's contract document (carried in the executable), the
// normalisation of a tool's input and the dispatch of one call to the
// operation that serves it. No MCP types here: the registration lives in
// integration_tools.cpp.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The contract document {tool: {title, description, annotations, schema}},
// decoded afresh on each call.
protocol::Value integrationContract();

// The tools the pack registers, in ascending byte order: every contract
// entry except the local work and archive tools the server carries through
// their own families.
std::vector<std::string> integrationToolNames();

// The tools whose calls change files and so read the person's scope first.
bool integrationWritingTool(std::string_view tool);
// The writing tools that ask the person through the choice gate.
bool integrationReviewedTool(std::string_view tool);

// The schema published and checked at registration: the contract's schema
// without maxLength on the texts that are judged again after trimming.
protocol::Value integrationRegistrationSchema(std::string_view tool);

// The normalised input of a call: unknown members dropped where the schema
// allows them, defaults filled, the free texts trimmed, a text-preserving
// round trip, then the full schema (local_integration_input_invalid, 409).
Result<protocol::Value> integrationInput(std::string_view tool, const protocol::Value& arguments);

// Runs one pack tool on the normalised input with the scope read at the
// call's start (none for reading tools, or while a journal is left over for
// the initialize tool).
Result<protocol::Value> integrationCall(const Context& ctx, const Store& store, std::string_view tool,
                                        const protocol::Value& input, const std::optional<ChoiceScope>& scope);

}  // namespace nimbra::native
