// Tool results: success and failure results of every Nimbra tool, and the
// registration path every tool goes through.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "jsonschema/schema.h"
#include "mcp/host_profiles.h"
#include "mcp/server.h"
#include "protocol/json.h"
#include "native/tool/result_continuation.h"
#include "native/tool/window_arguments.h"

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
// Checked, keptToBudget; Paged, the handler fits its pages itself
// (readWithinBudget) and keptToBudget then gives a page of one element over
// the budget in windows; Fitted, the handler keeps its whole answer to the
// budget itself (nimbra_tools_enable's schemas).
enum class ResultSize { Checked, Paged, Fitted };

// Whether a tool may change anything: every tool not marked read-only.
bool mayWrite(const mcp::Tool& tool);

// What keptToBudget knows of a call besides its tool.
struct BudgetCall {
    // Where the window asked for starts (characters of the long texts, or of
    // the JSON text with jsonText).
    std::size_t textOffset = 0;
    // The tool that reads whole what this tool's answer holds, named by a
    // write's shortened answer and by a refusal; "" when there is none.
    std::string_view wholeReader;
    bool jsonText = false;
    // The call's own arguments (without the window arguments; null for none)
    // and the tool that passed it on (CallContext::through), by which an
    // answer names its next call.
    const protocol::Value* arguments = nullptr;
    std::string_view through;
    // The tool's published properties: a page's cursor names the next page's
    // call only with an argument the tool has.
    const protocol::Value* properties = nullptr;
    // Called with the page and its digest when an answer names a window
    // after it, so that the next window is read from the kept page.
    std::function<void(const mcp::CallToolResult& page, const std::string& digest)> keep;
};

// A presented success kept to the client's result budget. A read-only tool's
// answer past the budget (or asked from a window) comes in windows: every text
// of more than kKeptTextCharacters from call.textOffset on, as far as the
// whole fits, every other value whole; or, where its shape leaves nothing
// else (or the texts would take far more windows), its JSON text in windows
// (jsonText). Each window names its next call in full at its top level
// (nextCall: the tool by the road the call came and the complete
// arguments with the continuation kTextWindow bound to the call, its position
// and the page), and the sentence shortened says so; the last window of a
// page names the next page's call by its cursor, without a window argument.
// Only one that no window can carry (its fixed part alone over the budget) is
// refused with native_result_too_large (readWith naming call.wholeReader,
// where there is one), and a window past the end with
// native_text_window_mismatch. A tool that may write is never refused: past
// the budget it is still a success, every id, state and revision kept, its
// long texts cut and its lists too where needed, with a sentence first that
// says so and where they read whole. Where the readable lines repeat the JSON,
// they give way first. Errors and input requests pass unchanged.
mcp::CallToolResult keptToBudget(const mcp::Tool& tool, mcp::CallToolResult presented, mcp::KnownClient client,
                                 BudgetCall call = {});

// Registers a tool: validates its schema (a malformed built-in schema stops the
// process), publishes the projected schema, and wraps the handler so arguments
// are validated against the tool's own schema first (failure: a tool error with
// invalidCode, status 400) and every answer is presented for the session's
// client and kept to the result budget as size says.
// A read-only tool kept by keptToBudget (Checked or Paged) is published with
// the local window arguments (windowArguments(), in every branch of its
// schema) besides its own, and the page a window was cut from is kept in the
// session for the next window (Session::keepAnswer), bound to the tool, its
// arguments and the page's digest: a window of a kept page reads no service,
// and one whose page has changed since is refused with
// native_text_window_stale; wholeReader is as in BudgetCall. Text lengths
// count in lengths; without it, UTF-16 code units for the tools whose own
// checks count them (textLimitUnit), else code points as JSON Schema does. A
// text past its limit is refused naming its member, the limit and the unit; a
// limit in UTF-16 code units is also named in the member's published
// description, since JSON Schema would count otherwise.
void addNativeTool(mcp::Server& server, mcp::Tool tool, std::string invalidCode, mcp::ToolHandler handler,
                   ResultSize size = ResultSize::Checked, std::string_view wholeReader = {},
                   std::optional<jsonschema::LengthUnit> lengths = std::nullopt);

}  // namespace nimbra::native
