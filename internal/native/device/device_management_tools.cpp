// The identity-control tools of the full tool server: the four device tools
// (device list and receipts, revocation preview, the person's confirmation,
// the person's stop of local retrying), registered before the other identity
// families. State lives in NativeDeviceManagement.
#include "native/device/device_management_tools.h"
#include "identityformat/control_values.h"
#include "native/choice/choice_copy.h"
#include "native/identity/identity_account_tools.h"
#include "native/device/device_management.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/recovery/recovery_page.h"
#include "native/device/device_handoff_tools.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalidInput = "device_management_native_input_invalid";
constexpr std::string_view kReadTool = "nimbra_identity_device_native_read";
constexpr std::string_view kConfirmText = "移除下列设备的访问权限。该设备将无法继续使用此澄屿身份；已有资料保留。";
constexpr std::string_view kStopText = "停止等待这次设备操作。已发送到服务器的请求仍可能完成。";
constexpr std::string_view kUUIDPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|00000000-0000-"
    "0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

struct readArguments {
    std::string action;
    std::string operationId;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("action", &readArguments::action),
        protocol::field("operationId", &readArguments::operationId),
    };
};
struct deviceArguments {
    std::string deviceId;
    static constexpr auto jsonFields = std::tuple{protocol::field("deviceId", &deviceArguments::deviceId)};
};
struct previewArguments {
    std::string previewId;
    static constexpr auto jsonFields = std::tuple{protocol::field("previewId", &previewArguments::previewId)};
};
struct operationArguments {
    std::string operationId;
    static constexpr auto jsonFields = std::tuple{protocol::field("operationId", &operationArguments::operationId)};
};

Value uuidSchema() {
    return Value(protocol::Object{{"type", "string"}, {"pattern", std::string(kUUIDPattern)}});
}

Value oneMember(std::string_view name) {
    return Value(protocol::Object{{"type", "object"},
                                  {"properties", Value(protocol::Object{{std::string(name), uuidSchema()}})},
                                  {"additionalProperties", false},
                                  {"required", Value(protocol::Array{Value(name)})}});
}

Value readSchema() {
    const Value listing(protocol::Object{
        {"type", "object"},
        {"properties",
         Value(protocol::Object{{"action", Value(protocol::Object{
                                               {"type", "string"},
                                               {"enum", Value(protocol::Array{"current", "list", "pending"})},
                                           })}})},
        {"additionalProperties", false},
        {"required", Value(protocol::Array{"action"})},
    });
    const Value reconcile(protocol::Object{
        {"type", "object"},
        {"properties", Value(protocol::Object{{"action", Value(protocol::Object{{"const", "reconcile"}})},
                                              {"operationId", uuidSchema()}})},
        {"additionalProperties", false},
        {"required", Value(protocol::Array{"action", "operationId"})},
    });
    return Value(protocol::Object{{"type", "object"}, {"oneOf", Value(protocol::Array{listing, reconcile})}});
}

template <class T>
Result<T> decodeArguments(const mcp::CallToolRequest& request) {
    auto decoded = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!decoded) return fail(std::string(kInvalidInput), 400);
    return decoded;
}

}  // namespace

// A device tool's answer: the value, or an error object that names the code
// and points to the read tool, flagged as an error.
Result<mcp::CallToolResult> identityDeviceResult(const Result<Value>& value) {
    if (value) return toolResult(*value);
    auto result = TRY(toolResult(Value(protocol::Object{
        {"error", runtimeErrorCode(value.error())},
        {"originalOperationRetained", true},
        {"recoverWith", std::string(kReadTool)},
        {"privateResultWithheld", true},
    })));
    result.isError = true;
    return result;
}

void registerIdentityDeviceTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<NativeDeviceManagement> devices) {
    addNativeTool(
        server,
        mcp::annotatedTool(std::string(kReadTool),
                           "Read devices controlled by this local identity on this authority, or original "
                           "pending/receipt metadata. Reconcile only the original operation; no signing, device "
                           "approval, binding, retry, recovery or data restoration.",
                           readSchema(), true),
        std::string(kInvalidInput),
        [devices](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto arguments = decodeArguments<readArguments>(request);
            if (!arguments) return identityDeviceResult(std::unexpected(arguments.error()));
            return identityDeviceResult(devices->Read(call.context, arguments->action, arguments->operationId));
        });

    addNativeTool(
        server,
        mcp::annotatedTool("nimbra_identity_device_native_prepare_revoke",
                           "Prepare the exact target device, signer, epoch/head, original operation/challenge "
                           "hashes, expiry and revocation effects. This registers an unsigned challenge only; no "
                           "signature or device revocation. Device handoff cancellation is a separate action.",
                           oneMember("deviceId"), false),
        std::string(kInvalidInput),
        [devices](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto arguments = decodeArguments<deviceArguments>(request);
            if (!arguments) return identityDeviceResult(std::unexpected(arguments.error()));
            return identityDeviceResult(devices->PrepareRevoke(call.context, arguments->deviceId));
        });

    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_identity_device_native_confirm",
            "Show the complete saved device-revocation preview on the actual native user-choice surface. Only "
            "that current original preview may sign once. Unknown results require original receipt "
            "reconciliation; a model confirmed field is forbidden.",
            oneMember("previewId"), false),
        std::string(kInvalidInput),
        [devices, tools](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto arguments = decodeArguments<previewArguments>(request);
            if (!arguments) return identityDeviceResult(std::unexpected(arguments.error()));
            auto preview = devices->Preview(call.context, arguments->previewId);
            if (!preview) return identityDeviceResult(std::unexpected(preview.error()));
            const Value* operation = preview->find("operationId");
            const Value review(protocol::Object{{"previewId", arguments->previewId},
                                                {"preview", *preview},
                                                {"operationId", operation ? *operation : Value(nullptr)}});
            const std::string message = userChoiceMessage(request.name, review, kConfirmText);
            return toolAnswer(
                tools->reviewOn(call, request, review, message,
                                [devices, previewId = arguments->previewId](const Context& ctx, ChoiceScope& scope) {
                                    return devices->ConfirmReviewed(ctx, previewId, &scope);
                                }));
        });

    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_identity_device_native_stop_retry",
            "Ask the actual user to stop only local retry of this exact original device operation. Keep its "
            "unknown proof/locator for read-only reconciliation. This does not cancel the server operation, "
            "restore device access or revoke another device.",
            oneMember("operationId"), false),
        std::string(kInvalidInput),
        [devices, tools](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto arguments = decodeArguments<operationArguments>(request);
            if (!arguments) return identityDeviceResult(std::unexpected(arguments.error()));
            auto pending = devices->Read(call.context, "pending", "");
            if (!pending) return identityDeviceResult(std::unexpected(pending.error()));
            const Value* active = pending->find("active");
            const std::string* activeId = active ? active->findString("operationId") : nullptr;
            if (activeId == nullptr || *activeId != arguments->operationId)
                return identityDeviceResult(fail("device_management_native_operation_unavailable", 409));
            const Value original = *active;
            const Value review(protocol::Object{{"operationId", arguments->operationId}, {"original", original}});
            const std::string message = userChoiceMessage(request.name, review, kStopText);
            return toolAnswer(tools->reviewOn(call, request, review, message,
                                              [devices, original, operationId = arguments->operationId](
                                                  const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                                                  // A choice made on a view that has since changed has no effect.
                                                  auto again = TRY(devices->Read(ctx, "pending", ""));
                                                  const Value* now = again.find("active");
                                                  if (now == nullptr || !connectionEqual(*now, original))
                                                      return fail("device_management_native_pending_changed", 409);
                                                  return devices->StopRetryReviewed(ctx, operationId, &scope);
                                              }));
        });
}

void registerIdentityControlTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                  std::shared_ptr<Runtime> runtime) {
    auto devices = std::make_shared<NativeDeviceManagement>(runtime.get());
    tools->pending.push_back([devices] { return devices->pendingInteractions(); });
    registerIdentityDeviceTools(server, tools, devices);
    registerNativeRecoveryTools(server, tools, runtime);
    registerNativeIdentityAccountTools(server, tools, runtime);
    registerNativeHandoffTools(server, tools, std::move(runtime));
}

}  // namespace nimbra::native
