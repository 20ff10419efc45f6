// nimbra_native_authorize: the person approves one exact payload and the
// device obtains the service's consent for it; a repeated request whose
// record holds the same input is settled without asking again.
#include "native/authorization/authorization.h"
#include "native/choice/choice_presentation.h"
#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "native_authorization_input_invalid";
constexpr std::string_view kDescription =
    "Authorize only the exact reviewed payload/scope using the local device. Preserve requestId and bytes after "
    "missing ACK. Existing saved authorization retries do not ask again.";

Result<mcp::CallToolResult> authorize(const std::shared_ptr<toolRuntime>& tools, const std::shared_ptr<Runtime>& runtime,
                                      mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto arguments = protocol::Decode<protocol::Object>(request.arguments.value_or("{}"));
    if (!arguments) return toolError(fault::Error::wrapCoded(std::string(kInvalid), 400, arguments.error()));
    const Value input = TRY(nativeAuthorizationNormalize(Value(std::move(*arguments))));
    if (TRY(runtime->AuthorizationExists(call.context, input))) {
        auto settled = runtime->AuthorizeReviewed(call.context, input, std::nullopt);
        if (settled) return toolResult(*settled);
        protocol::OrderedObject failure;
        failure.set("error", Value(runtimeErrorCode(settled.error())));
        failure.set("requestId", *input.find("requestId"));
        failure.set("reconcileOriginal", Value(true));
        auto result = TRY(toolResult(Value(std::move(failure))));
        result.isError = true;
        return result;
    }
    // A payload that is not one JSON object is refused before the person is asked.
    const Value payload = TRY(connectionObject(*input.findString("payloadJson")));
    const std::string message = authorizationChoiceMessage(input, payload);
    return tools->reviewOn(call, request, input, message,
                           [runtime, input](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               return runtime->AuthorizeReviewed(ctx, input, scope);
                           });
}

}  // namespace

void registerNativeAuthorizationTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                     std::shared_ptr<Runtime> runtime) {
    addNativeTool(server,
                  mcp::Tool{.name = "nimbra_native_authorize",
                            .description = std::string(kDescription),
                            .inputSchema = nativeAuthorizationSchema("input"),
                            .annotations = mcp::ToolAnnotations{.readOnlyHint = false}},
                  std::string(kInvalid),
                  [tools, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      return toolAnswer(authorize(tools, runtime, call, request));
                  });
}

}  // namespace nimbra::native
