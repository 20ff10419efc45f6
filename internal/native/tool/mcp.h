// Tool results: success and failure results of every Nimbra tool, and the
// registration path every tool goes through.
#pragma once

#include <functional>
#include <string>

#include "mcp/host_profiles.h"
#include "mcp/server.h"
#include "protocol/json.h"

namespace nimbra::native {

// A success result: one text item holding the value's compact JSON. Fails only
// when the value cannot be encoded.
template <class T>
Result<mcp::CallToolResult> toolResult(const T& value) {
    auto text = protocol::Encode(value);
    if (!text) return std::unexpected(std::move(text).error());
    mcp::CallToolResult result;
    result.content.push_back(mcp::Content{.text = std::move(*text)});
    return result;
}

// A failure result: {"error": <code of the first coded error in the chain, else
// internal_error>} with the error flag. Never fails.
mcp::CallToolResult toolError(const fault::Error& error);

// A handler's answer as a result: its value, or its error as a failure result.
mcp::CallToolResult toolAnswer(Result<mcp::CallToolResult> answer);

// Moves the JSON text of a result into structured content and replaces the text
// by readable lines (none when no line applies), then adds the structured
// content serialised as JSON where the client needs it to reach its model
// (clientPresentation; an unknown client gets it as a last text item).
// Input-required answers pass unchanged; other results that are not exactly
// one JSON text item keep their content and gain only that copy.
mcp::CallToolResult presentNativeToolResult(mcp::CallToolResult result,
                                            mcp::KnownClient client = mcp::KnownClient::Unknown);

// How a tool's results keep to the client's result budget (result_budget.h):
// Checked, keptToBudget; Paged, the handler fits its pages itself (readWithinBudget) and a page
// of one element over the budget still goes out, so that its reader moves on.
enum class ResultSize { Checked, Paged };

// Whether a tool may change anything: every tool not marked read-only.
bool mayWrite(const mcp::Tool& tool);

// A presented success kept to the client's result budget as a Checked tool's
// is: past the budget it is still a success, every id, state and revision kept
// and its long texts cut, with a sentence first that says so and where they
// read whole; a tool that may write keeps fewer list elements too where that
// is needed, so that it is never refused. A read-only tool's success that does
// not fit with its texts cut is refused with native_result_too_large (readWith
// naming the tool that pages it, where there is one). Errors and input
// requests pass unchanged.
mcp::CallToolResult keptToBudget(const mcp::Tool& tool, mcp::CallToolResult presented, mcp::KnownClient client);

// Registers a tool: validates its schema (a malformed built-in schema stops the
// process), publishes the projected schema, and wraps the handler so arguments
// are validated against the tool's own schema first (failure: a tool error with
// invalidCode, status 400) and every answer is presented for the session's
// client and kept to the result budget as size says.
void addNativeTool(mcp::Server& server, mcp::Tool tool, std::string invalidCode, mcp::ToolHandler handler,
                   ResultSize size = ResultSize::Checked);

}  // namespace nimbra::native
