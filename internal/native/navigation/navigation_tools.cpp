// nimbra_open and nimbra_return: a website page of one stable object opened
// in the person's browser, and the way back to the same object.
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/navigation/navigation.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "navigation_reference_invalid";

constexpr std::string_view kOpenDescription =
    "Open a stable object or one active entry in the browser. Local workRef stays on this device; the URL contains "
    "no original prompt or credentials.";
constexpr std::string_view kReturnDescription =
    "Refresh the same stable object and recover the local origin. Closing the browser does not cancel "
    "collaboration.";

constexpr std::string_view kReturnIdPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|"
    "00000000-0000-0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

struct returnInput {
    std::string navigationId;
    static constexpr auto jsonFields = std::tuple{protocol::field("navigationId", &returnInput::navigationId)};
};

mcp::Tool openTool() {
    return mcp::Tool{
        .name = "nimbra_open",
        .description = std::string(kOpenDescription),
        .inputSchema = navigationPublishedSchema(),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = false},
    };
}

mcp::Tool returnTool() {
    Value id(protocol::Object{{"type", "string"}, {"pattern", std::string(kReturnIdPattern)}});
    return mcp::Tool{
        .name = "nimbra_return",
        .description = std::string(kReturnDescription),
        .inputSchema = Value(protocol::Object{{"type", "object"},
                                              {"properties", Value(protocol::Object{{"navigationId", std::move(id)}})},
                                              {"additionalProperties", false},
                                              {"required", Value(protocol::Array{Value("navigationId")})}}),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
    };
}

Result<mcp::CallToolResult> answered(const Result<Value>& value) {
    if (!value) return toolError(value.error());
    return toolAnswer(toolResult(*value));
}

}  // namespace

void registerNavigationTools(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    addNativeTool(server, openTool(), std::string(kInvalid),
                  [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto input = protocol::Decode<protocol::Object>(request.arguments.value_or("{}"));
                      if (!input) return answered(std::unexpected(fault::Error(std::string(kInvalid), 400)));
                      return answered(runtime->navigation().Open(call.context, Value(std::move(*input))));
                  });
    addNativeTool(server, returnTool(), std::string(kInvalid),
                  [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto input = protocol::Decode<returnInput>(request.arguments.value_or("{}"));
                      if (!input) return answered(std::unexpected(fault::Error(std::string(kInvalid), 400)));
                      return answered(runtime->navigation().Resume(call.context, input->navigationId));
                  });
}

}  // namespace nimbra::native
