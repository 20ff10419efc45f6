// The registration of the panel Apps and the result forms of the object
// panel's tools.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "fault/fault.h"
#include "mcp/server.h"
#include "native/choice/choice_scope.h"
#include "native/panel/panel_artifact.h"
#include "native/tool/tool_families.h"
#include "protocol/json.h"

namespace nimbra::native {

// Runs the person-choice gate in the name of tool for a panel action.
using panelReviewer = std::function<Result<mcp::CallToolResult>(
    mcp::CallContext& call, const mcp::CallToolRequest& request, std::string_view tool, const protocol::Value& input,
    std::string_view message, const choiceAction& action)>;
// Saves the local settings the person chose in the panel.
using panelOperation =
    std::function<Result<protocol::Value>(const Context& ctx, std::string_view input, const ChoiceScope& scope)>;

// The local panel App. Fails with panel_runtime_required (400) without a
// runtime or reviewer and with panel_artifact_required (400) for an artifact
// that is not valid.
Result<void> RegisterInteractionApps(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                     std::shared_ptr<Runtime> runtime, const InteractionArtifact& artifact,
                                     const panelReviewer& reviewer, const panelOperation& operation);
// The object and help panel; the stop closes the panel component.
stopFunction registerNativePanelTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeHelp> help,
                                      NativeNavigation& navigation, const InteractionArtifact& artifact);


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
