// What a help tool answers: the trimmed value of a successful call, and the
// one failure result of every help tool with its recovery hint and message.
#pragma once

#include <optional>
#include <string_view>

#include "fault/fault.h"
#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

// The failure result: {"error", "recovery", "automaticRetryAuthorized": false,
// "remoteOperationsCanceled": false, "message" when the code has one}, the
// error flag set. internal_error and uncoded failures read
// native_connection_unavailable.
mcp::CallToolResult helpToolError(const fault::Error& error);

// The Chinese message of a help code; empty for a code without one.
std::string_view helpErrorMessage(std::string_view code);

// The value of a successful call as the host sees it: members the tool has no
// use for (the session view's bulky lists, draft payload bytes) left out of a
// copy; a value that is not an object is returned unchanged.
protocol::Value helpMCPView(std::string_view tool, const protocol::Value& value);

// A result of the person-choice gate as a help result: a failure that names
// an error becomes helpToolError of that code (409); every other text item is
// replaced by the JSON of helpMCPView of its value. Fails when a text item is
// not JSON.
Result<std::optional<mcp::CallToolResult>> helpProjectReviewResult(std::string_view tool,
                                                                   std::optional<mcp::CallToolResult> result);

}  // namespace nimbra::native
