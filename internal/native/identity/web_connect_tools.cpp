// nimbra_identity_web_connect and nimbra_identity_web_connect_status: the
// website connect service's tools; the service keeps its requests' records
// and bridges, and closes them when the tool server stops.
#include "native/identity/web_connect.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "web_identity_operation_failed";

mcp::CallToolResult webFailure(const fault::Error& error) {
    auto result = toolAnswer(
        toolResult(Value(protocol::Object{{"error", webCode(error)}, {"originalOperationPreserved", true}})));
    result.isError = true;
    return result;
}

mcp::Tool webTool(const std::string& name) {
    const Value& entry = *webConnectDocument().find("contracts")->find(name);
    const Value* readOnly = entry.find("readOnlyHint");
    return mcp::Tool{
        .name = name,
        .description = entry.findString("description") ? *entry.findString("description") : std::string(),
        .inputSchema = *entry.find("schema"),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = readOnly && readOnly->isBool() && readOnly->asBool()},
    };
}

}  // namespace

stopFunction registerNativeWebHandoffTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                           std::shared_ptr<Runtime> runtime) {
    auto service = std::make_shared<NativeWebHandoff>(runtime.get());
    tools->pending.push_back([service] { return service->pendingInteractions(); });
    addNativeTool(server, webTool("nimbra_identity_web_connect"), std::string(kInvalid),
                  [service](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto input = protocol::Decode<protocol::Object>(request.arguments.value_or("{}"));
                      if (!input) return webFailure(fault::Error("invalid_request", 400));
                      auto view = service->Prepare(call.context, Value(std::move(*input)));
                      if (!view) return webFailure(view.error());
                      return toolResult(*view);
                  });
    addNativeTool(server, webTool("nimbra_identity_web_connect_status"), std::string(kInvalid),
                  [service](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto input = protocol::Decode<protocol::Object>(request.arguments.value_or("{}"));
                      if (!input) return webFailure(fault::Error("invalid_request", 400));
                      auto id = input->find("handoffId");
                      const bool named = id != input->end() && id->second.isString();
                      auto view = service->Status(call.context, named ? id->second.string() : std::string());
                      if (!view) return webFailure(view.error());
                      return toolResult(*view);
                  });
    return [service] { (void)service->Close(); };
}

}  // namespace nimbra::native
