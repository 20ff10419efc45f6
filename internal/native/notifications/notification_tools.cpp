// The six reminder tools over the runtime's reminder component: status,
// permission and enable after the person's choice, disable, one check and
// reconcile. None takes an argument.
#include <cstdio>
#include <cstdlib>

#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/notifications/notification_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::embedded {
extern const std::string_view hostNotificationContractDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "notification_runtime_unavailable";

mcp::CallToolResult answer(Result<Value> result) {
    if (!result) return toolError(result.error());
    return toolAnswer(toolResult(*result));
}

// A lease without restoring a session; a lease without a device binding is
// notification_binding_required (409).
Result<identityLeaseHandle> bindingLease(Runtime& runtime, const Context& ctx) {
    auto held = TRY(runtime.identityLease(ctx, false));
    if (held.lease.connection.bindingID.empty()) return fail("notification_binding_required", 409);
    return held;
}

Result<mcp::CallToolResult> reviewed(const std::shared_ptr<toolRuntime>& tools,
                                     const std::shared_ptr<NativeHostNotifications>& component, Runtime& runtime,
                                     mcp::CallContext& call, const mcp::CallToolRequest& request, bool enable) {
    auto held = bindingLease(runtime, call.context);
    if (!held) return toolError(held.error());
    if (!tools) return toolError(fault::Error("native_choice_unavailable", 503));
    const nativeIdentityLease lease = held->lease;
    const auto seen = component->current();
    const Value input(Object{
        {"activationSession", Value(seen.activation)},
        {"choiceEpoch", Value(static_cast<unsigned long long>(seen.generation))},
        {"permissionRevision", Value(static_cast<unsigned long long>(seen.permissionRevision))},
        {"authorizationContext",
         Value(Object{{"subjectId", Value(lease.scope.Owner)},
                      {"endpoint", Value(lease.scope.Endpoint)},
                      {"bindingId", Value(lease.connection.bindingID)},
                      {"generation", Value(static_cast<unsigned long long>(lease.connection.generation))}})}});
    const std::string_view message = enable ? "开启澄屿消息的系统提醒。" : "在系统中允许澄屿显示消息提醒。";
    mcp::CallContext underLease{held->operation.context(), call.session, call.requestId, call.protocolVersion,
                                call.clientCapabilities};
    return tools->reviewOn(underLease, request, input, message,
                           [component, lease, seen, enable](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               if (enable) return component->EnableReviewed(ctx, lease, scope, seen.generation);
                               if (!component->takePermissionRevision(seen.permissionRevision))
                                   return fail("notification_choice_changed", 409);
                               return component->PermissionReviewed(ctx, lease, scope, seen.generation);
                           });
}

mcp::ToolHandler handler(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime,
                         std::shared_ptr<NativeHostNotifications> component, std::string tool) {
    return [tools, runtime, component, tool](mcp::CallContext& call,
                                             mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        if (tool == "nimbra_host_notifications_status") return answer(component->Status(call.context));
        if (tool == "nimbra_host_notifications_check") return answer(component->Check(call.context));
        if (tool == "nimbra_host_notifications_disable") return answer(component->DisableResult(call.context));
        if (tool == "nimbra_host_notifications_reconcile") {
            auto held = bindingLease(*runtime, call.context);
            if (!held) return toolError(held.error());
            return answer(component->Reconcile(held->operation.context(), held->lease));
        }
        return reviewed(tools, component, *runtime, call, request, tool == "nimbra_host_notifications_enable");
    };
}

}  // namespace

Result<stopFunction> registerNativeHostNotificationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                                         std::shared_ptr<Runtime> runtime) {
    auto component = TRY(NativeHostNotifications::New(runtime.get(), HostNotificationOptions{}));
    TRY(runtime->AttachNotifications(component));
    auto document = protocol::Decode<Value>(embedded::hostNotificationContractDocument);
    if (!document || !document->isObject()) {
        std::fprintf(stderr, "invalid Native tool schema: host notifications contract\n");
        std::abort();
    }
    for (const auto& [name, entry] : document->object()) {
        const Value* schema = entry.find("schema");
        const std::string* description = entry.findString("description");
        const Value* write = entry.find("write");
        if (!schema || !description) {
            std::fprintf(stderr, "invalid Native tool schema: %s\n", name.c_str());
            std::abort();
        }
        mcp::Tool tool{
            .name = name,
            .description = *description,
            .inputSchema = *schema,
            .annotations = mcp::ToolAnnotations{.readOnlyHint = !(write && *write == Value(true))},
        };
        addNativeTool(server, std::move(tool), std::string(kInvalid), handler(tools, runtime, component, name));
    }
    return stopFunction([component] { component->Close(); });
}

}  // namespace nimbra::native
