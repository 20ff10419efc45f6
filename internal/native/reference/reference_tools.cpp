// The reference tools: nimbra_profile_names, a read-only lookup of the display
// names of identities the host already holds references to, and
// nimbra_native_receipt_status, the signed receipt of one of the person's own
// choice snapshots.
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kProfileNamesInvalid = "profile_names_input_invalid";

constexpr std::string_view kProfileNamesDescription =
    "Read only current permitted self-declared display names for already known subject references. Missing or "
    "withdrawn names stay null; no provider identity or old profile fallback.";

constexpr std::string_view kReceiptStatusInvalid = "receipt_status_input_invalid";

constexpr std::string_view kReceiptStatusDescription =
    "Read only this current local device owner's exact original Choice receipt, including after the ordinary "
    "session expires. Creates no binding or writable session, uploads no original body and never resends the "
    "operation.";

// A UUID as tool schemas accept it: versions 1 to 8 with the standard variant,
// the nil UUID and the max UUID.
constexpr std::string_view kToolUUIDPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|"
    "00000000-0000-0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

struct receiptStatusInput {
    std::string kind;
    std::string snapshotId;
    std::string versionId;
    std::string requestHash;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("kind", &receiptStatusInput::kind),
        protocol::field("snapshotId", &receiptStatusInput::snapshotId),
        protocol::field("versionId", &receiptStatusInput::versionId),
        protocol::field("requestHash", &receiptStatusInput::requestHash),
    };
};

struct profileNamesInput {
    std::vector<std::string> subjectIds;
    static constexpr auto jsonFields = std::tuple{protocol::field("subjectIds", &profileNamesInput::subjectIds)};
};

Value textPattern(std::string_view pattern) {
    return Value(protocol::Object{{"type", "string"}, {"pattern", std::string(pattern)}});
}

Value objectSchema(protocol::Object properties, protocol::Array required) {
    return Value(protocol::Object{{"type", "object"},
                                  {"properties", Value(std::move(properties))},
                                  {"additionalProperties", false},
                                  {"required", Value(std::move(required))}});
}

mcp::Tool profileNamesTool() {
    Value subjects(protocol::Object{{"type", "array"}, {"maxItems", 20}, {"items", textPattern("^XQID[0-9A-Z]{28}$")}});
    return mcp::Tool{
        .name = "nimbra_profile_names",
        .description = std::string(kProfileNamesDescription),
        .inputSchema = objectSchema({{"subjectIds", std::move(subjects)}}, {Value("subjectIds")}),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
    };
}

mcp::Tool receiptStatusTool() {
    return mcp::Tool{
        .name = "nimbra_native_receipt_status",
        .description = std::string(kReceiptStatusDescription),
        .inputSchema = objectSchema({{"kind", Value(protocol::Object{{"const", "choice-snapshot"}})},
                                     {"snapshotId", textPattern(kToolUUIDPattern)},
                                     {"versionId", textPattern(kToolUUIDPattern)},
                                     {"requestHash", textPattern("^[a-f0-9]{64}$")}},
                                    {Value("kind"), Value("snapshotId"), Value("versionId"), Value("requestHash")}),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
    };
}

// Strictly decoded arguments; a failure carries the tool's invalid-input code.
template <class T>
Result<T> decodeArguments(const mcp::CallToolRequest& request, std::string_view invalid) {
    auto decoded = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!decoded) return std::unexpected(fault::Error::wrapCoded(std::string(invalid), 400, decoded.error()));
    return decoded;
}

template <class F>
mcp::ToolHandler answering(F f) {
    return [f = std::move(f)](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        auto value = f(call.context, request);
        if (!value) return toolError(value.error());
        return toolAnswer(toolResult(*value));
    };
}

}  // namespace

void registerNativeReferenceTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                  std::shared_ptr<Runtime> runtime) {
    addNativeTool(server, profileNamesTool(), std::string(kProfileNamesInvalid),
                  answering([runtime](const Context& ctx, const mcp::CallToolRequest& request) -> Result<Value> {
                      auto input = TRY(decodeArguments<profileNamesInput>(request, kProfileNamesInvalid));
                      return runtime->ReadProfileNames(ctx, input.subjectIds);
                  }));
    addNativeTool(server, receiptStatusTool(), std::string(kReceiptStatusInvalid),
                  answering([runtime](const Context& ctx, const mcp::CallToolRequest& request) -> Result<Value> {
                      auto input = TRY(decodeArguments<receiptStatusInput>(request, kReceiptStatusInvalid));
                      return runtime->QueryReceipt(ctx, ReceiptOperation{.Kind = input.kind,
                                                                         .SnapshotID = input.snapshotId,
                                                                         .VersionID = input.versionId,
                                                                         .RequestHash = input.requestHash});
                  }));
}

}  // namespace nimbra::native
