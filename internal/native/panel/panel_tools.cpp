// The object panel's fourteen tools: their registration, the result form
// that keeps draft texts and exact previews in component-only _meta, and the
// execution of a prepared help action after the person's choice.
#include <utility>

#include "jstext/jstext.h"
#include "native/choice/choice_copy.h"
#include "native/help/help_store.h"
#include "native/help/trust_json.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/panel/panel_component.h"
#include "native/panel/panel_controller.h"
#include "native/panel/panel_tools.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kHostViewTool = "nimbra_host_view_state";
constexpr std::string_view kExecuteTool = "nimbra_panel_action_execute";
constexpr std::string_view kUnavailableText = "当前内容暂不可用。";

struct panelToolRow {
    std::string_view name;
    std::string_view description;
    bool readOnly;
    bool appOnly;
};

// In ascending byte order of the names, the order they are registered in.
constexpr panelToolRow kPanelTools[] = {
    {"nimbra_host_view_state",
     "Read or save only device-local host display preferences for the current principal and endpoint. No cloud or "
     "business effects.",
     false, true},
    {"nimbra_panel",
     "Show concrete user-model help explanations only after current source review, actual responses separately, "
     "and matching/publishing/participation entries. Device-local unsent notes are component-only metadata. "
     "Text-only hosts retain object references and use ordinary help/task tools.",
     true, false},
    {"nimbra_panel_action_execute", "Execute the selected action after confirmation of its content and recipients.",
     false, false},
    {"nimbra_panel_action_prepare",
     "Prepare a precise existing help-flow action for component review. Includes exact material, recipients and "
     "visibility. No business submission or automatic authorization.",
     false, false},
    {"nimbra_panel_action_preview",
     "Recover the exact pending action preview by its original operation ID. Never reconstructs a new operation.",
     true, false},
    {"nimbra_panel_action_reconcile",
     "Query the original operation receipt without resending or changing IDs, recipients or material.", true, false},
    {"nimbra_panel_draft_save",
     "Save only this view’s device-local draft with revision conflict protection. No sharing or cloud "
     "synchronization.",
     false, false},
    {"nimbra_panel_finish",
     "Refresh actual task state and return minimal references to the original work. Does not cancel remote work, "
     "claim resolution or automatically invoke a model.",
     false, false},
    {"nimbra_panel_message_send",
     "Send the panel user’s exact reply within an existing current respond grant. Preserve the original "
     "clientMessageId after unknown delivery; reconcile automatically before another send.",
     false, true},
    {"nimbra_panel_open",
     "Open this exact object or one of three active entries in the configured browser. Does not publish or join.",
     false, false},
    {"nimbra_panel_refresh",
     "Re-read only this view’s current object through existing permissions. Does not mark human read.", true, false},
    {"nimbra_panel_reply_draft_save",
     "Keep this current conversation’s unsent reply on this device only. Text stays in component metadata and is "
     "never model context or a shared message.",
     false, true},
    {"nimbra_panel_return",
     "Refresh this view’s own original browser navigation. Does not cancel or complete work.", true, false},
    {"nimbra_panel_select",
     "Save this exact set of help IDs as a device-local choice after source review. Does not contact, publish, "
     "apply or pay.",
     false, false},
};

// Every member of an object, keeping the order of an ordered one.
template <class F>
void eachMember(const Value& value, F&& f) {
    if (value.isOrdered()) {
        for (const auto& key : value.ordered().insertionOrder()) f(key, *value.ordered().find(key));
    } else if (value.isObject()) {
        for (const auto& [key, item] : value.object()) f(key, item);
    }
}

Value draftSummary(const Value& draft) {
    OrderedObject out;
    if (const Value* revision = panelMember(&draft, "revision")) out.set("revision", *revision);
    if (const Value* scope = panelMember(&draft, "scope")) out.set("scope", *scope);
    const Value* text = panelMember(&draft, "text");
    out.set("hasContent", text && ((text->isString() && !text->string().empty()) ||
                                   (text->isUnits() && !text->units().empty())));
    return Value(std::move(out));
}

Value previewSummary(const Value& preview) {
    OrderedObject out;
    for (std::string_view key : {"operationId", "payloadHash", "authorizationRequestId", "authorizationExpiresAt",
                                 "kind", "taskId", "recipientIds", "visibility", "state"})
        if (const Value* value = panelMember(&preview, key)) out.set(std::string(key), *value);
    out.set("exactContentInComponent", true);
    return Value(std::move(out));
}

Value choiceSummary(const Value& choice) {
    OrderedObject out;
    if (const Value* state = panelMember(&choice, "state")) out.set("state", *state);
    if (const Value* operation = panelMember(&choice, "operation")) out.set("operation", *operation);
    out.set("sideEffect", false);
    return Value(std::move(out));
}

}  // namespace

mcp::CallToolResult panelToolResult(const Value& result, const mcp::CallContext* call) {
    OrderedObject shown;
    OrderedObject hidden;
    eachMember(result, [&](const std::string& key, const Value& value) {
        const bool replaced = !value.isNull() && (key == "draft" || key == "replyDraft" || key == "preview" ||
                                                  key == "choice");
        if (!replaced) {
            shown.set(key, value);
            return;
        }
        hidden.set(key, value);
        if (key == "preview")
            shown.set(key, previewSummary(value));
        else if (key == "choice")
            shown.set(key, choiceSummary(value));
        else
            shown.set(key, draftSummary(value));
    });
    Value structured(std::move(shown));
    auto text = jstext::EncodeJSON(structured);
    mcp::CallToolResult out;
    if (!text) {
        out.content.push_back(mcp::Content{.text = std::string(kUnavailableText)});
        out.isError = true;
        return out;
    }
    OrderedObject ui;
    if (call) {
        ui.set("advertisedByHost", nativeCompactUIAdvertised(*call));
        ui.set("actualRendering", "not-confirmed");
    }
    OrderedObject meta;
    meta.set("nimbraUi", std::move(ui));
    if (!hidden.empty()) meta.set("nimbraPanel", std::move(hidden));
    out.content.push_back(mcp::Content{.text = std::move(*text)});
    out.structuredContent = std::move(structured);
    out.meta = Value(std::move(meta));
    return out;
}

mcp::CallToolResult panelToolError(const fault::Error& error, bool hostView) {
    std::string code = panelCode(error);
    if (code == "panel_source_unavailable") code = "panel_operation_failed";
    if (hostView && code == "panel_operation_failed") code = "host_view_unavailable";
    OrderedObject object;
    object.set("error", code);
    object.set("businessMutation", false);
    if (hostView) {
        mcp::CallToolResult out;
        out.isError = true;
        out.structuredContent = Value(std::move(object));
        return out;
    }
    mcp::CallToolResult out = panelToolResult(Value(std::move(object)), nullptr);
    out.isError = true;
    return out;
}

Result<std::optional<Value>> panelOutcome(const Result<mcp::CallToolResult>& result) {
    if (!result) return fail("panel_action_review_failed", 409);
    if (result->inputRequired()) return std::optional<Value>();
    if (result->isError || result->content.size() != 1) return fail("panel_action_review_failed", 409);
    if (result->structuredContent) {
        auto plain = TRY(trustJSON(*result->structuredContent));
        if (!plain) return fail("panel_action_review_failed", 409);
        return plain;
    }
    auto decoded = TRY(jstext::DecodeJSON(result->content.front().text));
    if (!decoded.isObject()) return fail("panel_action_review_failed", 409);
    return std::optional<Value>(std::move(decoded));
}

namespace {

struct panelTools {
    std::shared_ptr<NativePanel> panel;
    std::shared_ptr<toolRuntime> tools;
};

// Executes a prepared help action: the preview's hash is checked before the
// person is asked, and an action past its preparation is never asked again.
Result<mcp::CallToolResult> executeTool(const panelTools& p, mcp::CallContext& call,
                                        const mcp::CallToolRequest& request, const Value& input) {
    auto begun = TRY(p.panel->begin(call.context));
    const Context& ctx = begun.operation.context();
    const panelLease& lease = begun.lease;
    auto view = TRY(lease.required(ctx, panelString(input.find("viewId"))));
    const std::string session = TRY(lease.helpView(*view));
    const Value operationId = input.find("operationId") ? *input.find("operationId") : Value(nullptr);
    const Value preview = TRY(lease.helpCall(
        ctx, "nimbra_help_action_preview", Value(Object{{"sessionId", Value(session)}, {"operationId", operationId}})));
    if (!jstext::SameJSON(input.find("payloadHash") ? *input.find("payloadHash") : Value(nullptr),
                    panelMember(&preview, "payloadHash") ? *panelMember(&preview, "payloadHash") : Value(nullptr)))
        return fail("help_action_preview_changed", 409);
    const Value* authorization = input.find("authorizationRequestId");
    if (authorization && !jstext::SameJSON(*authorization, panelMember(&preview, "authorizationRequestId")
                                                         ? *panelMember(&preview, "authorizationRequestId")
                                                         : Value(nullptr)))
        return fail("help_authorization_preview_changed", 409);
    Object execution{{"operationId", operationId}, {"payloadHash", *input.find("payloadHash")}};
    if (authorization) execution.insert_or_assign("authorizationRequestId", *authorization);

    NativeHelp* help = p.panel->help();
    if (!help) return fail("help_operation_failed", 409);
    // One help lease under the panel's scope, then the action.
    auto run = [help, lease, session, execution](const Context& runCtx,
                                                 const std::optional<ChoiceScope>& confirmed) -> Result<Value> {
        TRY(lease.check(runCtx));
        auto helpLease = TRY(beginQuery(*help, runCtx, false));
        if (helpLease.scope != lease.scope) return fail("panel_connection_changed", 409);
        auto answer = helpLease.executeAction(runCtx, session, Value(execution), confirmed);
        TRY(lease.check(runCtx));
        return answer;
    };

    const std::string state = panelString(panelMember(&preview, "state"));
    Value readable;
    Value outcome;
    if (state == "prepared" || state == "absent") {
        if (!p.tools) return fail("panel_action_review_required", 409);
        readable = TRY(lease.readablePreview(ctx, *view, preview));
        Value shown = input;
        panelSet(shown, "preview", readable);
        const std::string message =
            userChoiceMessage(request.name, readable, "确认下列操作内容和接收人。");
        auto chosen = p.tools->reviewOn(call, request, shown, message,
                                        [run, lease](const Context& runCtx, ChoiceScope& scope) -> Result<Value> {
                                            if (scope != lease.scope) return fail("panel_identity_changed", 409);
                                            return run(runCtx, scope);
                                        });
        auto decided = TRY(panelOutcome(chosen));
        if (!decided) return std::move(*chosen);
        outcome = std::move(*decided);
    } else {
        outcome = TRY(run(ctx, std::nullopt));
    }

    const std::string settled = panelString(panelMember(&outcome, "state"));
    Value document = TRY(lease.render(ctx, *view));
    if (settled == "declined" || settled == "user-choice-needs-browser") {
        if (settled == "user-choice-needs-browser") panelSet(document, "preview", readable);
        Value choice = outcome;
        if (choice.isObject()) choice.object().erase("preview");
        panelSet(document, "choice", choice);
        OrderedObject result;
        result.set("receipt", nullptr);
        result.set("operationId", operationId);
        result.set("state", settled);
        result.set("successFactsCreated", false);
        panelSet(document, "actionResult", Value(std::move(result)));
    } else {
        Value result = panelActionResult(outcome, panelString(&operationId));
        if (const Value* actions = panelMember(panelMember(&document, "help"), "actionOperations"); actions && actions->isArray())
            for (const Value& action : actions->array())
                if (jstext::SameJSON(panelMember(&action, "operationId") ? *panelMember(&action, "operationId") : Value(nullptr),
                               operationId))
                    if (const Value* current = panelMember(&action, "state")) panelSet(result, "state", *current);
        panelSet(document, "actionResult", std::move(result));
    }
    return panelToolResult(document, &call);
}

mcp::CallToolResult handle(const panelTools& p, std::string_view tool, mcp::CallContext& call,
                           mcp::CallToolRequest& request) {
    const bool hostView = tool == kHostViewTool;
    auto decoded = jstext::DecodeJSON(request.arguments.value_or("{}"));
    if (!decoded) return panelToolError(decoded.error(), hostView);
    auto input = panelInput(tool, *decoded);
    if (!input) return panelToolError(input.error(), hostView);
    if (tool == kExecuteTool) {
        auto executed = executeTool(p, call, request, *input);
        return executed ? std::move(*executed) : panelToolError(executed.error(), false);
    }
    auto answer = p.panel->Call(call.context, tool, *decoded);
    if (!answer) return panelToolError(answer.error(), hostView);
    if (hostView) {
        mcp::CallToolResult out;
        out.structuredContent = std::move(*answer);
        return out;
    }
    return panelToolResult(*answer, &call);
}

}  // namespace

stopFunction registerNativePanelTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeHelp> help,
                                      NativeNavigation& navigation, const InteractionArtifact& artifact) {
    if (!artifact.valid()) return [] {};
    auto p = std::make_shared<panelTools>(
        panelTools{std::make_shared<NativePanel>(std::move(runtime), std::move(help), &navigation), std::move(tools)});
    const auto& contracts = panelContracts();
    for (const panelToolRow& row : kPanelTools) {
        auto schema = contracts.find(row.name);
        if (schema == contracts.end()) continue;
        mcp::Tool tool{.name = std::string(row.name),
                       .description = std::string(row.description),
                       .inputSchema = schema->second,
                       .annotations = mcp::ToolAnnotations{.readOnlyHint = row.readOnly, .destructiveHint = false},
                       .meta = interactionToolMeta(artifact.URI, row.appOnly)};
        addNativeTool(server, std::move(tool), "panel_operation_failed",
                      [p, name = std::string(row.name)](mcp::CallContext& call,
                                                        mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          return handle(*p, name, call, request);
                      });
    }
    return [panel = p->panel] { panel->Close(); };
}

}  // namespace nimbra::native
