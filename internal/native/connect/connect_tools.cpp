// The runtime tools: each takes an empty object and answers the runtime's
// result object, or its failure as a tool error.
#include "native/connect/connect_tools.h"

#include "native/interaction/interaction_browser.h"
#include "native/tool/mcp.h"
#include "native/identity/identity_account_connect.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalidInput = "native_input_invalid";

struct NoArguments {
    static constexpr auto jsonFields = std::tuple{};
};

mcp::Tool runtimeTool(std::string name, std::string description, std::optional<mcp::ToolAnnotations> annotations) {
    return mcp::Tool{
        .name = std::move(name),
        .description = std::move(description),
        .inputSchema = Value(protocol::Object{{"type", "object"},
                                              {"properties", Value(protocol::Object{})},
                                              {"additionalProperties", false},
                                              {"required", Value(protocol::Array{})}}),
        .annotations = std::move(annotations),
    };
}

// Runs a handler on strictly decoded empty arguments and answers its value,
// or its failure as a tool error.
template <class F>
mcp::ToolHandler answering(F f) {
    return [f = std::move(f)](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        if (!protocol::Decode<NoArguments>(request.arguments.value_or("{}")))
            return toolError(fault::Error(std::string(kInvalidInput), 400));
        auto value = f(call);
        if (!value) return toolError(value.error());
        return toolAnswer(toolResult(*value));
    };
}

// The account-login progress of the review pages for the current scope, when
// there is one.
std::optional<Value> accountProgress(const Context& ctx, toolRuntime& tools) {
    auto scope = choiceScope(ctx, tools.store);
    if (!scope || !tools.browser) return std::nullopt;
    return tools.browser->accountProgress(ctx, *scope);
}

Result<Value> accountConnect(const Context& ctx, toolRuntime& tools, Runtime& runtime, nativeAccountConnect& connect) {
    if (!isOfficialNativeAuthority(runtime.config().endpoint))
        return fail("native_account_link_official_service_required", 409);
    if (auto progress = accountProgress(ctx, tools)) {
        const std::string* state = progress->findString("state");
        if (state && (*state == "awaiting-account" || *state == "processing" || *state == "unconfirmed"))
            return std::move(*progress);
    }
    TRY(runtime.ConnectService(ctx));
    auto status = TRY(runtime.Status(ctx, RuntimeStatusOptions{.RestoreSelected = false, .SkipAccount = false}));
    const Value* account = status.find("officialAccount");
    const std::string* state = account ? account->findString("state") : nullptr;
    if (state && *state == "linked") return status;
    if (state && *state == "unavailable") return fail("native_account_link_status_unavailable", 409);
    auto plan = TRY(runtime.PrepareConnect(ctx));
    if (!tools.browser) return fail("native_review_store_required", 500);
    return connect.review(ctx, *tools.browser, plan);
}

}  // namespace

void registerRuntimeTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
    auto accounts = std::make_shared<NativeIdentityAccounts>(runtime.get());
    auto connect = std::make_shared<nativeAccountConnect>(runtime, accounts);

    addNativeTool(server,
                  runtimeTool("nimbra_native_discovery",
                              "Explicitly read and verify the selected service's public Manifest and root-managed "
                              "keyring, persisting its public trust state. This does not connect or grant "
                              "authorization.",
                              mcp::ToolAnnotations{}),
                  std::string(kInvalidInput),
                  answering([runtime](mcp::CallContext& call) { return runtime->Discover(call.context); }));

    addNativeTool(server,
                  runtimeTool("nimbra_native_status",
                              "Read current local identity and restore only its existing saved connection choice. "
                              "Does not initialize, upload or start a model.",
                              mcp::ToolAnnotations{.readOnlyHint = true}),
                  std::string(kInvalidInput), answering([runtime, tools](mcp::CallContext& call) -> Result<Value> {
                      auto status = TRY(runtime->Status(call.context, RuntimeStatusOptions{.RestoreSelected = true}));
                      if (isOfficialNativeAuthority(runtime->config().endpoint))
                          if (auto progress = accountProgress(call.context, *tools))
                              status.object().insert_or_assign("connectionOperation", std::move(*progress));
                      return status;
                  }));

    addNativeTool(server,
                  runtimeTool("nimbra_native_connect",
                              "Connect the current local identity and device to the selected service. This does not "
                              "link an account or change upload choices.",
                              std::nullopt),
                  std::string(kInvalidInput), answering([runtime](mcp::CallContext& call) -> Result<Value> {
                      TRY(runtime->ConnectService(call.context));
                      return runtime->Status(call.context, RuntimeStatusOptions{.SkipAccount = true});
                  }));

    addNativeTool(server,
                  runtimeTool("nimbra_native_account_connect",
                              "Link the current local identity to an official Nimbra account through website login "
                              "and confirmation.",
                              std::nullopt),
                  std::string(kInvalidInput), answering([runtime, tools, connect](mcp::CallContext& call) {
                      return accountConnect(call.context, *tools, *runtime, *connect);
                  }));

    addNativeTool(server,
                  runtimeTool("nimbra_native_disconnect",
                              "Stop this runtime's connection and saved automatic reconnection. This does not revoke "
                              "the remote device.",
                              std::nullopt),
                  std::string(kInvalidInput),
                  answering([runtime](mcp::CallContext& call) { return runtime->Disconnect(call.context); }));
}

}  // namespace nimbra::native
