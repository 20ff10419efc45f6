#include "native/device/device_handoff_tools.h"

#include "native/tool/material.h"
#include "native/tool/mcp.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalidInput = "device_handoff_input_invalid";
constexpr std::string_view kOperationPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|00000000-0000-"
    "0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

struct noInput {
    static constexpr auto jsonFields = std::tuple{};
};
struct subjectInput {
    std::string subjectId;
    static constexpr auto jsonFields = std::tuple{protocol::field("subjectId", &subjectInput::subjectId)};
};
struct offerInput {
    std::string offer;
    static constexpr auto jsonFields = std::tuple{protocol::field("offer", &offerInput::offer)};
};
struct approvalInput {
    std::string approval;
    static constexpr auto jsonFields = std::tuple{protocol::field("approval", &approvalInput::approval)};
};
struct operationInput {
    std::string operationId;
    static constexpr auto jsonFields = std::tuple{protocol::field("operationId", &operationInput::operationId)};
};

Value objectSchema(protocol::Object properties, protocol::Array required) {
    return Value(protocol::Object{{"type", "object"},
                                  {"properties", Value(std::move(properties))},
                                  {"additionalProperties", false},
                                  {"required", Value(std::move(required))}});
}

Value packetSchema(std::string_view name) {
    return objectSchema(
        {{std::string(name), Value(protocol::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 24000}})}},
        {Value(name)});
}

Value operationSchema() {
    return objectSchema(
        {{"operationId", Value(protocol::Object{{"type", "string"}, {"pattern", std::string(kOperationPattern)}})}},
        {Value("operationId")});
}

// Strictly decoded arguments; a failure carries the tools' invalid-input code.
template <class T>
Result<T> decoded(const mcp::CallToolRequest& request) {
    auto input = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!input) return std::unexpected(fault::Error::wrapCoded(std::string(kInvalidInput), 400, input.error()));
    return input;
}

Result<mcp::CallToolResult> offerTool(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime,
                                      mcp::CallContext& call, const mcp::CallToolRequest& request) {
    const auto input = TRY(decoded<subjectInput>(request));
    if (auto recorded = tools->recordedOutcome(call, request)) return std::move(*recorded);
    const ChoiceScope started = TRY(choiceScope(call.context, tools->store));
    const std::string message =
        "为现有澄屿身份 " + input.subjectId +
        " 在本机创建一个新的设备公钥请求。\n原身份ID不变，原控制设备必须另行批准；不通过邮件登录，"
        "不连接服务，不恢复或上传资料。私钥只保存在本机，不出现在转移包中。";
    const Value shown(protocol::Object{{"subjectId", input.subjectId}});
    return tools->reviewOn(
        call, request, shown, message,
        [runtime, started, subject = input.subjectId](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
            // The scope of the handler's start must still hold when the person said yes.
            if (scope != started) return fail("device_handoff_owner_changed", 409);
            return runtime->deviceHandoff().OfferReviewed(ctx, subject, scope);
        });
}

Result<mcp::CallToolResult> approveTool(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime,
                                        mcp::CallContext& call, const mcp::CallToolRequest& request) {
    const auto input = TRY(decoded<offerInput>(request));
    if (auto recorded = tools->recordedOutcome(call, request)) return std::move(*recorded);
    auto previewed = runtime->deviceHandoff().PreviewOffer(call.context, input.offer);
    if (!previewed) return toolError(previewed.error());
    auto [preview, previewScope] = std::move(*previewed);
    const Value shown(protocol::Object{{"offer", input.offer}, {"preview", std::move(preview)}});
    return tools->reviewOn(
        call, request, shown, "允许下列新设备使用此澄屿身份。当前设备和资料保留。",
        [runtime, previewScope, text = input.offer](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
            if (scope != previewScope) return fail("device_handoff_owner_changed", 409);
            return runtime->deviceHandoff().ApproveReviewed(ctx, text, scope);
        });
}

Result<mcp::CallToolResult> acceptTool(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime,
                                       mcp::CallContext& call, const mcp::CallToolRequest& request) {
    const auto input = TRY(decoded<approvalInput>(request));
    // A retry of an allowed accept answers its outcome: the preview below would
    // read the state the accept itself changed.
    if (auto recorded = tools->recordedOutcome(call, request)) return std::move(*recorded);
    auto previewed = runtime->deviceHandoff().PreviewApproval(call.context, input.approval);
    if (!previewed) return toolError(previewed.error());
    auto [preview, previewScope] = std::move(*previewed);
    const Value shown(protocol::Object{{"approval", input.approval}, {"preview", std::move(preview)}});
    return tools->reviewOn(
        call, request, shown, "在这台设备上接续下列澄屿身份。",
        [runtime, previewScope, text = input.approval](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
            if (scope != previewScope) return fail("device_handoff_owner_changed", 409);
            return runtime->deviceHandoff().AcceptReviewed(ctx, text, scope);
        });
}

}  // namespace

void registerNativeHandoffTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                std::shared_ptr<Runtime> runtime) {
    const std::string invalid(kInvalidInput);
    addNativeTool(server,
                  mcp::annotatedTool("nimbra_device_pending",
                                     "Read public pending device handoff packets, not private keys or recovery codes.",
                                     objectSchema({}, {}), true),
                  invalid,
                  [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      if (auto input = decoded<noInput>(request); !input) return toolError(input.error());
                      return materialToolResult(runtime->deviceHandoff().Pending(call.context));
                  });
    addNativeTool(server,
                  mcp::annotatedTool(
                      "nimbra_device_offer",
                      "Prepare a public device request for an existing identity. The old device must approve; this "
                      "does not sign in by email.",
                      objectSchema({{"subjectId",
                                     Value(protocol::Object{{"type", "string"}, {"pattern", "^XQID[0-9A-Z]{28}$"}})}},
                                   {Value("subjectId")}),
                      false),
                  invalid, [tools, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) {
                      return toolAnswer(offerTool(tools, runtime, call, request));
                  });
    addNativeTool(
        server,
        mcp::annotatedTool("nimbra_device_approve",
                           "Approve this exact public new-device offer on a currently controlling device. Never paste "
                           "private key or recovery seed.",
                           packetSchema("offer"), false),
        invalid, [tools, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) {
            return toolAnswer(approveTool(tools, runtime, call, request));
        });
    addNativeTool(server,
                  mcp::annotatedTool(
                      "nimbra_device_accept",
                      "On the requesting device, verify public old-device approval and prove possession. Connect is "
                      "a separate choice.",
                      packetSchema("approval"), false),
                  invalid, [tools, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) {
                      return toolAnswer(acceptTool(tools, runtime, call, request));
                  });
    // Published as a read: it asks the service what became of this device's
    // own handoff and settles local state to that answer, sending nothing new.
    addNativeTool(
        server,
        mcp::annotatedTool("nimbra_device_reconcile", "Check the original device handoff after unknown delivery.",
                           operationSchema(), true),
        invalid, [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decoded<operationInput>(request);
            if (!input) return toolError(input.error());
            return materialToolResult(runtime->deviceHandoff().Reconcile(call.context, input->operationId));
        });
    addNativeTool(
        server,
        mcp::annotatedTool("nimbra_device_cancel",
                           "Cancel this device’s original pending handoff. A committed receipt remains committed; "
                           "stopping locally is not server revocation.",
                           operationSchema(), false),
        invalid, [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decoded<operationInput>(request);
            if (!input) return toolError(input.error());
            return materialToolResult(runtime->deviceHandoff().Cancel(call.context, input->operationId));
        });
}

}  // namespace nimbra::native
