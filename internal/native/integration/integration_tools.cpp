// The integration pack on the local-only tool server: one tool per contract
// entry, each call normalised, its scope read for writing tools, the
// privacy, settings and worker tools asked through the person-choice gate.
#include "jstext/jstext.h"
#include "native/choice/choice_scope.h"
#include "native/integration/integration_pack.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalidInput = "local_integration_input_invalid";
constexpr std::string_view kReviewMessage = "保存所选本机设置。";
constexpr std::string_view kDraftsListing = "nimbra_history_list_local_drafts";

mcp::Tool toolOf(const std::string& name, const Value& entry) {
    mcp::Tool tool{.name = name, .inputSchema = integrationRegistrationSchema(name)};
    if (const std::string* title = entry.findString("title")) tool.title = *title;
    if (const std::string* description = entry.findString("description")) tool.description = *description;
    mcp::ToolAnnotations annotations;
    const Value* hints = entry.find("annotations");
    auto hint = [&](std::string_view name) -> const Value* {
        const Value* value = hints != nullptr && hints->isObject() ? hints->find(name) : nullptr;
        return value != nullptr && value->isBool() ? value : nullptr;
    };
    const Value* readOnly = hint("readOnlyHint");
    annotations.readOnlyHint = readOnly != nullptr && readOnly->asBool();
    if (const Value* open = hint("openWorldHint")) annotations.openWorldHint = open->asBool();
    if (const Value* destructive = hint("destructiveHint")) annotations.destructiveHint = destructive->asBool();
    tool.annotations = annotations;
    return tool;
}

Result<mcp::CallToolResult> call(std::shared_ptr<toolRuntime> tools, const std::string& name, mcp::CallContext& context,
                                 const mcp::CallToolRequest& request) {
    Value arguments = TRY(jstext::DecodeJSON(request.arguments.value_or("{}")));
    if (!arguments.isObject()) return fail(std::string(kInvalidInput), 409);
    Value input = TRY(integrationInput(name, arguments));
    const Store& store = tools->store;
    std::optional<ChoiceScope> scope;
    if (integrationWritingTool(name)) {
        auto read = choiceScope(context.context, store);
        if (read) {
            scope = std::move(*read);
        } else if (name != "nimbra_integration_initialize" ||
                   read.error().code() != "local_work_identity_recovery_required") {
            return std::unexpected(std::move(read).error());
        }
    }
    if (integrationReviewedTool(name)) {
        Store owned = store;
        return tools->reviewOn(context, request, input, kReviewMessage,
                               [owned, name, input, scope](const Context& ctx, ChoiceScope& chosen) -> Result<Value> {
                                   if (!scope || !(chosen == *scope)) return fail("local_identity_changed", 409);
                                   return integrationCall(ctx, owned, name, input, chosen);
                               });
    }
    if (name == kDraftsListing) {
        // The newest drafts of each list, as many as the client's model reads
        // whole: exactly what a smaller limit lists.
        return toolResult(TRY(readWithinBudget(mcp::RecognizeClient(context.session), "cases", [&](int64_t limit) {
            Value page = input;
            if (limit != 0) page.object().insert_or_assign("limit", Value(limit));
            return integrationCall(context.context, store, name, page, scope);
        })));
    }
    return toolResult(TRY(integrationCall(context.context, store, name, input, scope)));
}

}  // namespace

void registerIntegrationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    const Value contract = integrationContract();
    for (const std::string& name : integrationToolNames()) {
        const Value* entry = contract.find(name);
        addNativeTool(server, toolOf(name, *entry), std::string(kInvalidInput),
                      [tools, name](mcp::CallContext& context, mcp::CallToolRequest& request) {
                          return toolAnswer(call(tools, name, context, request));
                      },
                      name == kDraftsListing ? ResultSize::Paged : ResultSize::Checked,
                      // A draft written whole reads whole in the drafts listing.
                      name == "nimbra_case_create_escalation_draft" || name == "nimbra_case_confirm_local_proof_draft"
                          ? kDraftsListing
                          : std::string_view());
    }
}

}  // namespace nimbra::native
