// The extended tools' registration: the common frame, plus the three writes
// that run only after the person's choice. Each of these is checked in full
// (validator, then schema) before the question, asked under an identity
// lease taken first, and run only under the lease's scope.
#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/remote/remote_extended.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kDiscoverySave = "nimbra_discovery_preferences_save";
constexpr std::string_view kChoiceSave = "nimbra_choice_preferences_save";
constexpr std::string_view kChoiceDelete = "nimbra_choice_delete";

bool reviewed(std::string_view tool) {
    return tool == kDiscoverySave || tool == kChoiceSave || tool == kChoiceDelete;
}

Result<mcp::CallToolResult> reviewExtendedWrite(const std::shared_ptr<const NativeExtendedServices>& component,
                                                const std::shared_ptr<toolRuntime>& tools, mcp::CallContext& context,
                                                const mcp::CallToolRequest& request, std::string_view tool,
                                                const Value& input) {
    if (!tools) return toolError(fault::Error("native_choice_unavailable", 503));
    if (!component->runtime) return toolError(fault::Error("native_runtime_unavailable", 503));
    auto handle = component->runtime->identityLease(context.context, true);
    if (!handle) return toolError(handle.error());
    const nativeIdentityLease lease = handle->lease;
    const Value review(Object{
        {"input", input},
        {"authorizationContext",
         Value(Object{{"subjectId", Value(lease.scope.Owner)},
                      {"endpoint", Value(lease.scope.Endpoint)},
                      {"bindingId", Value(lease.connection.bindingID)},
                      {"generation", Value(static_cast<unsigned long long>(lease.connection.generation))}})},
    });
    const std::string message = tool == kDiscoverySave  ? discoveryPreferencesMessage(input, lease.scope)
                                : tool == kChoiceDelete ? "删除所选的选择记录。"
                                                        : "保存所选设置。";
    mcp::CallContext leased = context;
    leased.context = handle->operation.context();
    auto answer = tools->reviewOn(
        leased, request, review, message,
        [component, lease, name = std::string(tool), input](const Context& ctx, ChoiceScope& chosen) -> Result<Value> {
            // The person's answer stands for the scope the lease holds: one
            // that moved while the question was open is refused as such.
            auto current = choiceScope(ctx, component->runtime->store());
            if (chosen != lease.scope || !current || *current != lease.scope)
                return fail("native_choice_binding_changed", 409);
            TRY(lease.check(ctx));
            return component->call(ctx, name, input, lease.scope);
        });
    handle->operation.release();
    return answer;
}

}  // namespace

void registerExtendedRemoteTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeExtendedServices>(NativeExtendedServices{std::move(runtime)});
    remoteFamilyHooks hooks{
        // The reviewed writes are shown as they will be sent; the others are
        // checked by the call itself.
        .prepare = [](std::string_view tool, const Value& input) -> Result<Value> {
            if (!reviewed(tool)) return input;
            return remoteExtendedNormalize(tool, input);
        },
        .reviewed = reviewed,
        .review =
            [component, tools](mcp::CallContext& context, const mcp::CallToolRequest& request, std::string_view tool,
                               const Value& input) {
                return reviewExtendedWrite(component, tools, context, request, tool, input);
            },
    };
    registerRemoteFamily(
        server, remoteExtendedContract(), "native_remote_input_invalid", remoteScriptArguments,
        [component](const Context& ctx, std::string_view tool, const Value& input) {
            return component->Call(ctx, tool, input);
        },
        std::move(hooks));
}

}  // namespace nimbra::native
