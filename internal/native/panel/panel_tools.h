// The result forms of the object panel's tools. Registration is
// registerNativePanelTools (native/mcp/tool_families.h).
#pragma once

#include <optional>

#include "fault/fault.h"
#include "mcp/server.h"
#include "protocol/json.h"

namespace nimbra::native {

// The panel result of an operation's object: draft, reply draft, preview and
// choice replaced by summaries in the structured content and kept whole in
// _meta.nimbraPanel; _meta.nimbraUi tells what the host advertised (empty
// without a call). An object that cannot be encoded gives the error-flagged
// text "当前内容暂不可用。" alone.
mcp::CallToolResult panelToolResult(const protocol::Value& result, const mcp::CallContext* call);
// A failure as {error, businessMutation:false} with the error flag; for the
// host view tool without content.
mcp::CallToolResult panelToolError(const fault::Error& error, bool hostView);
// The outcome object of a person's choice, or nothing when the result asks
// the host for input; panel_action_review_failed for a failed choice.
Result<std::optional<protocol::Value>> panelOutcome(const Result<mcp::CallToolResult>& result);

}  // namespace nimbra::native
