// The frame of the remote tool families: contract documents, registration,
// handlers, the generic input check and the service call.
#include "native/remote/remote_family.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "jstext/jstext.h"
#include "native/tool/mcp.h"
#include "native/remote/remote_reputation.h"
#include "native/remote/remote_schema.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";

Result<remoteContractEntry> contractEntry(const std::string& tool, const Value& entry, bool fillPatterns,
                                          bool isTool = true) {
    if (isTool && !tool.starts_with("nimbra_")) return std::unexpected(fault::Error::plain("tool name outside nimbra_"));
    if (!entry.isObject()) return std::unexpected(fault::Error::plain("entry is not an object"));
    const Value* schemaMember = entry.find("schema");
    if (!schemaMember || !schemaMember->isObject()) return std::unexpected(fault::Error::plain("no schema object"));
    Value schema = *schemaMember;
    if (fillPatterns) TRY(remoteSchemaPatterns(schema));
    auto compiled = TRY(jsonschema::Compile(schema));
    const Value* description = entry.find("description");
    const Value* write = entry.find("write");
    const Value* needsChoice = entry.find("needsChoice");
    return remoteContractEntry{
        .entry = entry,
        .schema = std::move(schema),
        .description = description && description->isString() ? description->string() : std::string(),
        .write = write && write->isBool() && write->asBool(),
        .needsChoice = needsChoice && needsChoice->isBool() && needsChoice->asBool(),
        .compiled = std::move(compiled),
    };
}

}  // namespace

Result<remoteContract> remoteContract::parse(std::string_view text, std::initializer_list<std::string_view> schemas) {
    auto document = TRY(protocol::Decode<Value>(text));
    if (!document.isObject()) return std::unexpected(fault::Error::plain("contract is not a JSON object"));
    remoteContract contract;
    for (const auto& [tool, entry] : document.object()) {
        const bool named = std::find(schemas.begin(), schemas.end(), tool) != schemas.end();
        auto made = contractEntry(tool, entry, true, !named);
        if (!made) return std::unexpected(fault::Error::wrap(tool, std::move(made).error()));
        (named ? contract.schemas_ : contract.entries_).emplace(tool, std::move(*made));
    }
    return contract;
}

remoteContract remoteContract::load(std::string_view family, std::string_view text,
                                    std::initializer_list<std::string_view> schemas) {
    auto contract = parse(text, schemas);
    if (!contract) {
        std::fprintf(stderr, "invalid Native tool schema: %.*s contract: %s\n", static_cast<int>(family.size()),
                     family.data(), contract.error().text().c_str());
        std::abort();
    }
    return std::move(*contract);
}

remoteContract remoteContract::with(std::string_view family, const std::string& tool, const Value& entry) const {
    auto made = contractEntry(tool, entry, false);
    if (!made) {
        std::fprintf(stderr, "invalid Native tool schema: %.*s contract: %s: %s\n", static_cast<int>(family.size()),
                     family.data(), tool.c_str(), made.error().text().c_str());
        std::abort();
    }
    remoteContract out = *this;
    out.entries_.insert_or_assign(tool, std::move(*made));
    return out;
}

const remoteContractEntry* remoteContract::find(std::string_view tool) const {
    auto it = entries_.find(tool);
    return it == entries_.end() ? nullptr : &it->second;
}

const remoteContractEntry* remoteContract::schema(std::string_view name) const {
    auto it = schemas_.find(name);
    return it == schemas_.end() ? nullptr : &it->second;
}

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
        auto handler = [name, write = entry.write, decode, call, hooks, reviewed](
                           mcp::CallContext& context, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decode(request.arguments.value_or("{}"));
            if (!input) return toolError(input.error());
            if (hooks.prepare) {
                auto prepared = hooks.prepare(name, *input);
                if (!prepared) return toolError(prepared.error());
                input = std::move(prepared);
            }
            if (reviewed) return hooks.review(context, request, name, *input);
            auto answer = call(context.context, name, *input);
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
