// The help tool family: registration of the sixteen nimbra_help_* tools from
// the help contract, their handler and the dispatcher over the help records.
#include "native/help/help_tools.h"

#include <memory>
#include <string>

#include "jstext/jstext.h"
#include "native/choice/tool_runtime.h"
#include "native/help/help_actions.h"
#include "native/help/help_contract.h"
#include "native/help/help_input.h"
#include "native/help/help_result_view.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/help_view.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/runtime/runtime.h"
#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kQueryTool = "nimbra_help_query";
constexpr std::string_view kExecuteTool = "nimbra_help_execute_action";

std::string sessionIdOf(const Value& input) {
    const std::string* id = input.findString("sessionId");
    return id != nullptr ? *id : std::string();
}

std::string operationIdOf(const Value& input) {
    const std::string* id = input.findString("operationId");
    return id != nullptr ? *id : std::string();
}

bool hint(const Value& entry, std::string_view name) {
    const Value* flag = entry.find(name);
    return flag != nullptr && flag->isBool() && flag->asBool();
}

// The published input schema of a tool: the contract's, and for the query
// tool also a keyword query that takes the place of explicit requests.
Value publishedSchema(std::string_view tool, const Value& entry) {
    Value schema = *entry.find("schema");
    if (tool != kQueryTool) return schema;
    Object& root = schema.object();
    root.find("properties")->second.object().insert_or_assign(
        "query", Value(Object{{"type", Value("string")},
                              {"minLength", Value(1)},
                              {"maxLength", Value(200)},
                              {"description", Value("Keywords describing the current blocker. Finds published "
                                                    "methods and relevant participants.")}}));
    root.erase("required");
    root.insert_or_assign("oneOf", Value(Array{Value(Object{{"required", Value(Array{Value("query")})}}),
                                               Value(Object{{"required", Value(Array{Value("requests")})}})}));
    return schema;
}

std::string publishedDescription(std::string_view tool, const Value& entry) {
    if (tool == kQueryTool)
        return "Find published methods and relevant participants for blocked work. Pass {\"query\":\"problem "
               "keywords\"} for a read-only lookup. Use requests for specific sources; no help session is required.";
    const std::string* description = entry.findString("description");
    return description != nullptr ? *description : std::string();
}

// The task title and the recipients' names a task event shows the person.
Result<void> showTaskEvent(helpLease& lease, const Context& ctx, Value& preview) {
    const Value task = TRY(lease.task(ctx, *preview.findString("taskId")));
    const Value* request = task.find("request");
    const std::string* title = request != nullptr && request->isAnyObject() ? request->findString("title") : nullptr;
    preview.object().insert_or_assign("title", title != nullptr ? Value(helpShownTitle(*title)) : Value());
    Array names;
    const Value* ids = preview.find("recipientIds");
    for (const Value& id : ids != nullptr && ids->isArray() ? ids->array() : Array{}) {
        const std::string subject = id.isString() ? id.string() : std::string();
        auto answer = lease.call(ctx, "/v1/history/query",
                                 Value(Object{{"subjectId", Value(subject)}, {"limit", Value(1)}}));
        std::string name;
        if (!answer) {
            TRY(lease.check(ctx));
        } else if (const Value* declared = answer->answer.find("selfDeclared");
                   declared != nullptr && declared->isAnyObject()) {
            const Value trimmed = helpTrim(declared->find("displayName") ? *declared->find("displayName") : Value());
            if (trimmed.isString()) name = trimmed.string();
        }
        names.push_back(Value(name.empty() ? subject : helpShownName(name, subject)));
    }
    preview.object().insert_or_assign("recipientNames", Value(std::move(names)));
    return {};
}

// The execute tool: the person reviews the exact preview before the action
// is sent under the scope they confirmed.
Result<mcp::CallToolResult> executeTool(std::shared_ptr<NativeHelp> help, std::shared_ptr<toolRuntime> tools,
                                        mcp::CallContext& call, const mcp::CallToolRequest& request, const Value& input) {
    const Context& ctx = call.context;
    const std::string sessionId = sessionIdOf(input);
    const std::string operationId = operationIdOf(input);
    auto lease = TRY(beginQuery(*help, ctx, false));
    auto record = TRY(lease.operation(ctx, sessionId, operationId, nullptr));
    if (!record) return fail("help_action_unavailable", 409);
    Value preview = TRY(helpActionPreview(*record));
    const Value* hash = input.find("payloadHash");
    if (hash == nullptr || !connectionEqual(*hash, *preview.find("payloadHash")))
        return fail("help_action_preview_changed", 409);
    const std::string state = *preview.findString("state");
    if (state != "prepared" && state != "absent") {
        auto value = TRY(lease.executeAction(ctx, sessionId, input, std::nullopt));
        return toolResult(helpMCPView(kExecuteTool, value));
    }
    const Value expected = input.find("authorizationRequestId") ? *input.find("authorizationRequestId")
                                                                : Value(operationId);
    if (const Value* shown = preview.find("authorizationRequestId"); shown != nullptr && !connectionEqual(*shown, expected))
        return fail("help_authorization_preview_changed", 409);
    if (*preview.findString("kind") == "task-event") TRY(showTaskEvent(lease, ctx, preview));
    if (!tools) return fail("help_exact_authorization_unavailable", 409);

    Value review = jstext::ScriptCopy(input);
    review.object().insert_or_assign("preview", preview);
    const std::string* message = helpContract().find("contracts")->find(kExecuteTool)->findString("description");
    const Value arguments = input;
    auto answered = TRY(tools->reviewOn(
        call, request, review, *message,
        [help, sessionId, arguments](const Context& inner, ChoiceScope& confirmed) -> Result<Value> {
            auto own = TRY(beginQuery(*help, inner, false));
            return helpMCPView(kExecuteTool, TRY(own.executeAction(inner, sessionId, arguments, confirmed)));
        }));
    auto projected = TRY(helpProjectReviewResult(kExecuteTool, std::move(answered)));
    return std::move(*projected);
}

mcp::ToolHandler helpHandler(std::shared_ptr<NativeHelp> help, std::shared_ptr<toolRuntime> tools, std::string name) {
    return [help, tools, name](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        auto arguments = jstext::DecodeJSON(request.arguments.value_or("{}"));
        if (!arguments) return helpToolError(arguments.error());
        auto input = helpInput(name, *arguments);
        if (!input) return helpToolError(input.error());
        if (name == kExecuteTool) {
            auto executed = executeTool(help, tools, call, request, *input);
            if (!executed) return helpToolError(executed.error());
            return executed;
        }
        auto value = helpCall(*help, call.context, name, *input);
        if (!value) return helpToolError(value.error());
        auto result = toolResult(helpMCPView(name, *value));
        if (!result) return helpToolError(result.error());
        return result;
    };
}

}  // namespace

Result<Value> helpCall(NativeHelp& host, const Context& ctx, std::string_view tool, const Value& input) {
    const Value checked = TRY(helpInput(tool, input));
    const std::string sessionId = sessionIdOf(checked);
    auto lease = TRY(beginQuery(host, ctx, tool == kQueryTool && sessionId.empty()));

    if (tool == kQueryTool) return lease.query(ctx, sessionId, checked);
    if (tool == "nimbra_help_compose") return lease.compose(ctx, sessionId, checked);
    if (tool == "nimbra_help_select") return lease.selectOffers(ctx, sessionId, checked);
    if (tool == "nimbra_help_review") return lease.review(ctx, sessionId);
    if (tool == "nimbra_help_get") return helpView(TRY(lease.get(ctx, sessionId)));
    if (tool == "nimbra_help_start") return helpView(TRY(lease.create(ctx, checked)));
    if (tool == "nimbra_help_forget") return lease.forget(ctx, sessionId);
    if (tool == "nimbra_help_publish") {
        Object given;
        for (const char* name : {"consentId", "payloadJson"})
            if (const Value* value = checked.find(name)) given.insert_or_assign(name, *value);
        return lease.publish(ctx, sessionId, Value(std::move(given)));
    }
    if (tool == "nimbra_help_reconcile") return lease.reconcile(ctx, sessionId, operationIdOf(checked));
    if (tool == "nimbra_help_prepare_action") return lease.prepareAction(ctx, sessionId, checked);
    if (tool == "nimbra_help_action_preview") return lease.actionPreview(ctx, sessionId, operationIdOf(checked));
    if (tool == kExecuteTool) return lease.executeAction(ctx, sessionId, checked, std::nullopt);
    if (tool == "nimbra_help_reconcile_action") return lease.reconcileAction(ctx, sessionId, operationIdOf(checked));
    if (tool == "nimbra_help_refresh") return lease.refresh(ctx, sessionId);
    if (tool == "nimbra_help_return")
        return lease.returnToConversation(ctx, sessionId, protocol::TruncatedInteger(checked.find("expectedRevision")));
    if (tool == "nimbra_help_pause") {
        const Value state = *checked.find("state");
        auto record = TRY(lease.update(ctx, sessionId, protocol::TruncatedInteger(checked.find("expectedRevision")),
                                       [&state](Value& session) -> Result<void> {
                                           session.object().insert_or_assign("pauseState", state);
                                           return {};
                                       }));
        return helpView(record);
    }
    return fail("help_operation_failed", 409);
}

stopFunction registerNativeHelpTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                     std::shared_ptr<Runtime> runtime) {
    std::shared_ptr<NativeHelp> help = runtime->help();
    // The contract's object keeps its members in byte order of their names,
    // the order the tools are registered in.
    for (const auto& [name, entry] : helpContract().find("contracts")->object()) {
        mcp::Tool tool{
            .name = name,
            .description = publishedDescription(name, entry),
            .inputSchema = publishedSchema(name, entry),
            .annotations =
                mcp::ToolAnnotations{
                    .readOnlyHint = hint(entry, "readOnlyHint"),
                    .destructiveHint = hint(entry, "destructiveHint"),
                    .openWorldHint = hint(entry, "openWorldHint"),
                },
        };
        addNativeTool(server, std::move(tool),
                      name == kQueryTool ? "help_query_input_invalid" : "help_operation_failed",
                      helpHandler(help, tools, name));
    }
    return [help] { help->Close(); };
}

}  // namespace nimbra::native
