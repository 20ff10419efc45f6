// The help tool family: registration of the sixteen nimbra_help_* tools from
// the help contract, their handler and the dispatcher over the help records.
#include "native/help/help_tools.h"

#include <memory>
#include <string>

#include "jstext/jstext.h"
#include "native/help/help_contract.h"
#include "native/help/help_input.h"
#include "native/help/help_result_view.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/help_view.h"
#include "native/mcp/mcp.h"
#include "native/mcp/tool_families.h"
#include "native/personal/personal_summary_store.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kQueryTool = "nimbra_help_query";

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

mcp::ToolHandler helpHandler(std::shared_ptr<NativeHelp> help, std::string name) {
    return [help, name](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        auto arguments = jstext::DecodeJSON(request.arguments.value_or("{}"));
        if (!arguments) return helpToolError(arguments.error());
        auto input = helpInput(name, *arguments);
        if (!input) return helpToolError(input.error());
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
    if (tool == "nimbra_help_pause") {
        const Value state = *checked.find("state");
        auto record = TRY(lease.update(ctx, sessionId, psInt(checked.find("expectedRevision")),
                                       [&state](Value& session) -> Result<void> {
                                           session.object().insert_or_assign("pauseState", state);
                                           return {};
                                       }));
        return helpView(record);
    }
    return fail("help_operation_failed", 409);
}

stopFunction registerNativeHelpTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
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
                      helpHandler(help, name));
    }
    return [help] { help->Close(); };
}

}  // namespace nimbra::native
