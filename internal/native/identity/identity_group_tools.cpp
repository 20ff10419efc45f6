// The identity group tools: eight remote tools that read groups, sources,
// proposals and receipts and submit a proof the agent holds, and four native
// tools that prepare, execute after the person's choice, cancel and recover
// this device's own signed decisions.
#include "jstext/jstext.h"
#include "native/connection/connection_scope.h"
#include "native/identity/identity_groups.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/contract/contract_document.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view identityGroupRemoteDocument;
extern const std::string_view identityGroupNativeDocument;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kRemoteInvalid = "native_remote_input_invalid";
constexpr std::string_view kReviewMessage = "调整下列身份的显示关系。各身份的资料归属和权限保持独立。";

const remoteContract& identityGroupContracts() {
    static const remoteContract contract = remoteContract::load("identity-group", embedded::identityGroupRemoteDocument);
    return contract;
}

const remoteContract& identityGroupNativeContracts() {
    static const remoteContract contract =
        remoteContract::load("identity-group-native", embedded::identityGroupNativeDocument);
    return contract;
}

Result<Value> remoteInvalid() {
    return fail(std::string(kRemoteInvalid), 400);
}

std::string text(const Value& object, std::string_view name) {
    const std::string* found = object.isObject() ? object.findString(name) : nullptr;
    return found ? *found : std::string();
}

// A text the agent hands over to be submitted is refused when it names a
// member twice, before it is validated.
Result<Value> documentOf(std::string_view schema, const std::string& text) {
    if (jstext::HasRepeatedMember(text)) return fail("invalid_identity_group", 400);
    return identitygroups::parse(schema, text);
}

}  // namespace

// The normalised input of one remote tool call.
Result<Value> identityGroupNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = identityGroupContracts().find(tool);
    if (entry == nullptr) return remoteInvalid();
    const std::string written = TRY(jstext::EncodeJSON(input));
    auto copy = jstext::DecodeJSON(written);
    if (!copy || !copy->isObject()) return remoteInvalid();
    Value body = std::move(*copy);
    remoteDefaults(entry->schema, body);
    TRY(remoteValidate(entry->compiled, body, kRemoteInvalid));
    if (tool == "nimbra_identity_group_source") TRY(documentOf("identityGroupSourceSelectionSchema", written));
    if (tool == "nimbra_identity_group_submit") {
        TRY(documentOf("identityGroupIntentSchema", text(body, "payloadJson")));
        TRY(documentOf("identityGroupProofSchema", text(body, "proofJson")));
    }
    return body;
}

// The service's answer to one remote tool call under the current choice scope.
Result<Value> identityGroupCall(const Context& ctx, Runtime* runtime, std::string_view tool, const Value& input) {
    if (runtime == nullptr) return fail("native_runtime_unavailable", 503);
    const Value body = TRY(identityGroupNormalize(tool, input));
    const ChoiceScope scope = TRY(choiceScope(ctx, runtime->store()));
    std::string path;
    bool get = false;
    if (tool == "nimbra_identity_group_current") {
        path = "/v2/identity-groups/current", get = true;
    } else if (tool == "nimbra_identity_group_proposal") {
        path = "/v2/identity-groups/operations/" + text(body, "operationId"), get = true;
    } else if (tool == "nimbra_identity_group_read") {
        path = "/v2/identity-groups/" + text(body, "groupId"), get = true;
    } else if (tool == "nimbra_identity_group_query") {
        path = "/v2/identity-groups/query";
    } else if (tool == "nimbra_identity_group_receipt") {
        path = "/v2/identity-groups/receipt";
    } else if (tool == "nimbra_identity_group_resolve") {
        path = "/v2/identity-groups/resolve";
    } else if (tool == "nimbra_identity_group_source") {
        path = "/v2/identity-groups/source";
    } else if (tool == "nimbra_identity_group_submit") {
        path = "/v2/identity-groups/submit";
    } else {
        return remoteInvalid();
    }
    return runtime->Call(ctx, path, get ? std::nullopt : std::optional<Value>(body),
                         ConnectionCallOptions{.Method = get ? "GET" : "", .ExpectedScope = scope});
}

void registerRemoteIdentityGroupTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                      std::shared_ptr<Runtime> runtime) {
    for (const auto& [name, entry] : identityGroupContracts().entries()) {
        const bool write = entry.write;
        addNativeTool(server, mcp::annotatedTool(name, entry.description, entry.schema, !write),
                      std::string(kRemoteInvalid),
                      [runtime, name, write](mcp::CallContext& call,
                                             mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          auto input = jstext::DecodeJSON(request.arguments.value_or("{}"));
                          if (!input || !input->isObject()) return toolError(fault::Error(std::string(kRemoteInvalid), 400));
                          auto answer = identityGroupCall(call.context, runtime.get(), name, *input);
                          if (answer) return toolResult(*answer);
                          auto result = toolAnswer(toolResult(Value(Object{
                              {"error", runtimeErrorCode(answer.error())}, {"mayNeedReceiptReconciliation", write}})));
                          result.isError = true;
                          return result;
                      });
    }
}

stopFunction registerNativeIdentityGroupTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                              std::shared_ptr<Runtime> runtime) {
    auto groups = std::make_shared<NativeIdentityGroupOperations>(runtime.get());
    tools->pending.push_back([groups] { return groups->pendingInteractions(); });
    for (const auto& [name, entry] : identityGroupNativeContracts().entries()) {
        mcp::Tool tool{.name = name, .description = entry.description, .inputSchema = entry.schema};
        addNativeTool(
            server, std::move(tool), "invalid_identity_group",
            [groups, tools, runtime, name](mcp::CallContext& call,
                                           mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                auto input = jstext::DecodeJSON(request.arguments.value_or("{}"));
                if (!input || !input->isObject()) return toolError(fault::Error(std::string(kRemoteInvalid), 400));
                auto answer = [&]() -> Result<Value> {
                    if (name == "nimbra_identity_group_native_prepare") return groups->Prepare(call.context, *input);
                    if (name == "nimbra_identity_group_native_recover")
                        return groups->Recover(call.context, text(*input, "action"), text(*input, "proofId"));
                    if (name == "nimbra_identity_group_native_cancel_preview")
                        return groups->CancelPreview(call.context, text(*input, "previewId"));
                    return remoteInvalid();
                };
                Result<Value> value = Value();
                if (name == "nimbra_identity_group_native_execute") {
                    const std::string previewId = text(*input, "previewId");
                    value = groups->Preview(call.context, previewId);
                    if (value && (value->find("state") == nullptr || value->find("state")->isNull()))
                        return toolAnswer(tools->review(call, request, *value, kReviewMessage,
                                                        [groups, previewId](const Context& ctx, ChoiceScope& scope) {
                                                            return groups->ExecuteReviewed(ctx, previewId, scope);
                                                        }));
                } else {
                    value = answer();
                }
                if (value) return toolResult(*value);
                auto result = toolAnswer(toolResult(
                    Value(Object{{"error", runtimeErrorCode(value.error())}, {"originalOperationRetained", true}})));
                result.isError = true;
                return result;
            });
    }
    return [groups] { groups->Close(); };
}

}  // namespace nimbra::native
