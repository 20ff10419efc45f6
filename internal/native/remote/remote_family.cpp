// The frame of the remote tool families: registration, handlers, the generic
// input check and the service call.
#include "native/remote/remote_family.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "jstext/jstext.h"
#include "native/tool/mcp.h"
#include "native/remote/remote_pages.h"
#include "native/remote/remote_reputation.h"
#include "native/contract/contract_schema.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";

}  // namespace

Result<Value> remoteScriptArguments(std::string_view arguments) { return jstext::DecodeJSON(arguments); }

remoteArgumentDecoder remoteJSONArguments(std::string code, bool objectOnly) {
    return [code = std::move(code), objectOnly](std::string_view arguments) -> Result<Value> {
        auto input = protocol::Decode<Value>(arguments);
        if (!input || (objectOnly && !input->isObject())) return fail(code, 400);
        return std::move(*input);
    };
}

mcp::CallToolResult remoteFailureResult(const fault::Error& error, bool write) {
    Value answer(protocol::Object{{"error", runtimeErrorCode(error)},
                                  {"mayNeedReceiptReconciliation", write && nativeOutcomeUnknown(error)}});
    auto result = toolAnswer(toolResult(answer));
    result.isError = true;
    return result;
}

void registerRemoteFamily(mcp::Server& server, const remoteContract& contract, std::string_view invalidCode,
                          remoteArgumentDecoder decode, remoteCallOperation call, remoteFamilyHooks hooks) {
    for (const auto& [name, entry] : contract.entries()) {
        if (hooks.selected && !hooks.selected(name)) continue;
        mcp::Tool tool{
            .name = name,
            .description = entry.description,
            .inputSchema = entry.schema,
            .annotations = mcp::ToolAnnotations{.readOnlyHint = !entry.write},
        };
        const bool reviewed = hooks.reviewed && hooks.review && hooks.reviewed(name);
        std::optional<remotePaging> paging;
        if (!entry.write && !reviewed) paging = remotePagingOf(entry.schema);
        jsonschema::Schema compiled = entry.compiled;
        auto handler = [name, write = entry.write, decode, call, hooks, reviewed, paging, compiled](
                           mcp::CallContext& context, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decode(request.arguments.value_or("{}"));
            if (!input) return toolError(input.error());
            if (hooks.prepare) {
                auto prepared = hooks.prepare(name, *input);
                if (!prepared) return toolError(prepared.error());
                input = std::move(prepared);
            }
            if (reviewed) return hooks.review(context, request, name, *input);
            auto answer =
                paging ? remoteReadWithinBudget(
                             context.session, name, *paging, *input,
                             [&](const Value& in) { return call(context.context, name, in); },
                             [&](const Value& in) {
                                 return compiled.validate(in).has_value() &&
                                        (!hooks.prepare || hooks.prepare(name, in).has_value());
                             })
                       : call(context.context, name, *input);
            if (!answer) return hooks.plainFailures ? toolError(answer.error()) : remoteFailureResult(answer.error(), write);
            return toolAnswer(toolResult(*answer));
        };
        addNativeTool(server, std::move(tool), std::string(invalidCode), std::move(handler));
    }
}

Result<Value> remoteReputationInput(const remoteContract& contract, std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = contract.find(tool);
    if (!entry) return fail(std::string(kRemoteInputInvalid), 400);
    auto text = TRY(jstext::EncodeJSON(input));
    auto copy = jstext::DecodeJSON(text);
    if (!copy || !copy->isObject()) return fail(std::string(kRemoteInputInvalid), 400);
    remoteDefaults(entry->schema, *copy);
    TRY(remoteValidate(entry->compiled, *copy, kRemoteInputInvalid));
    TRY(remoteReputationPackageCheck(tool, *copy));
    return std::move(*copy);
}

Result<Value> remoteSend(const Context& ctx, Runtime& runtime, std::string_view path, const std::optional<Value>& body,
                         std::string method, const ChoiceScope& scope) {
    return runtime.Call(ctx, path, body, ConnectionCallOptions{.Method = std::move(method), .ExpectedScope = scope});
}

}  // namespace nimbra::native
