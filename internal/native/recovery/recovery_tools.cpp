// nimbra_identity_recovery: opens the temporary local recovery page with the
// tool server's own recovery service; never takes or returns a code.
#include "native/choice/tool_runtime.h"
#include "native/interaction/interaction_browser.h"
#include "native/tool/mcp.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_page.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalidInput = "identity_recovery_input_invalid";

struct recoveryToolInput {
    std::string action;
    std::optional<std::string> operationId;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("action", &recoveryToolInput::action),
        protocol::field("operationId", &recoveryToolInput::operationId, protocol::kOmitEmpty),
    };
};

mcp::Tool recoveryTool() {
    constexpr std::string_view kOperationPattern =
        "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|"
        "00000000-0000-0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";
    protocol::Object properties{
        {"action", Value(protocol::Object{{"type", "string"},
                                          {"enum", Value(protocol::Array{Value("set"), Value("recover"),
                                                                         Value("resume")})}})},
        {"operationId",
         Value(protocol::Object{{"type", "string"}, {"pattern", std::string(kOperationPattern)}})},
    };
    return mcp::Tool{
        .name = "nimbra_identity_recovery",
        .description = "Open the temporary local identity recovery page. Recovery codes are entered and displayed "
                       "only to the person there; never supply a code in tool input. Recovery changes device control "
                       "only and does not restore local data or connect automatically.",
        .inputSchema = Value(protocol::Object{{"type", "object"},
                                              {"properties", Value(std::move(properties))},
                                              {"additionalProperties", false},
                                              {"required", Value(protocol::Array{Value("action")})}}),
        .annotations = mcp::ToolAnnotations{},
    };
}

}  // namespace

void registerNativeRecoveryTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime) {
    auto service = std::make_shared<NativeRecovery>(runtime.get());
    addNativeTool(server, recoveryTool(), std::string(kInvalidInput),
                  [tools, service, runtime](mcp::CallContext& call,
                                            mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto input = protocol::Decode<recoveryToolInput>(request.arguments.value_or("{}"));
                      if (!input) return toolError(fault::Error(std::string(kInvalidInput), 400));
                      if (!tools->browser) return toolError(fault::Error("native_review_store_required", 500));
                      auto page = recoveryPage(call.context, *tools->browser, service, input->action,
                                               input->operationId);
                      if (!page) return toolError(page.error());
                      return toolAnswer(toolResult(*page));
                  });
}

}  // namespace nimbra::native
